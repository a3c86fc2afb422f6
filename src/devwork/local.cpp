/*
 * Proves with git, against the bench's own clone, that a brief is the regular file committed at a
 * revision on origin's main, unchanged on main since, and naming this repository; then prepares an
 * execution from it. CheckBrief finds the clone through repoFor, fetches main and makes sure the
 * revision is present and an ancestor of main. It then reads the blob with blobAt at both the
 * revision and main, compares SHA-256 digests and reads the header. Prepare runs CheckBrief,
 * refuses places already taken, and writes the brief copy and prompt durably; Recheck repeats the
 * digest checks before begin. What the bench cannot meet is a refusal; git failures that may pass
 * later are plain errors.
 */
#include "devwork/local.hpp"

#include <re2/re2.h>

#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "devwork/canonical.hpp"
#include "nativecall/nativecall.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::devwork {

namespace {

// The first 12 characters of a revision or digest, for messages.
std::string Short(std::string_view s) { return std::string(s.substr(0, 12)); }

bool Ok(const nativecall::Result& r) { return r.Code == 0; }

}  // namespace

// Refusals carry kRefusal, which IsRefusal tests to tell them from failures that may pass.
trelvik::Error refuse(std::string reason) { return trelvik::Error(kRefusal, std::move(reason)); }
bool IsRefusal(const trelvik::Error& e) { return e.Is(kRefusal); }

// A row without a slug falls back to SlugForPath of its path; rows with neither are skipped, and
// the comparison ignores case.
std::optional<benchfile::Repo> Local::repoFor(std::string_view repository) const {
  if (!Bench) return std::nullopt;
  for (const auto& row : Bench->Repos) {
    if (!row) continue;
    const std::string slug = !row->Slug.empty() ? row->Slug : benchfile::SlugForPath(row->AbsPath);
    if (slug.empty()) continue;
    if (core::EqualFold(slug, repository)) return *row;
  }
  return std::nullopt;
}

trelvik::Result<std::string> blobAt(const std::string& clone, const std::string& revision, const std::string& path) {
  // One ls-tree line: a six-digit mode, the object type, a 40-hex object id, a tab and the path.
  static const re2::RE2 ls_tree(R"(^(\d{6}) (\w+) ([0-9a-f]{40})\t(.+)$)");
  // "--" keeps the path from being read as an option; --full-tree takes it from the top of the
  // tree.
  const auto listed = nativecall::Git(clone, {"ls-tree", "--full-tree", revision, "--", path});
  // Exactly one listed entry is required; a missing path or failed command is refused.
  if (!Ok(listed) || listed.Lines.size() != 1) {
    return std::unexpected(refuse(path + " is not in " + core::Base(clone) + " at " + Short(revision)));
  }
  std::string mode, kind, object, listed_path;
  // The listed path must equal the requested one exactly.
  if (!re2::RE2::FullMatch(listed.Lines[0], ls_tree, &mode, &kind, &object, &listed_path) || listed_path != path) {
    return std::unexpected(refuse(path + " does not read as one tree entry at " + Short(revision)));
  }
  // Only a non-executable regular file passes; mode 100755 is refused, as the executable brief in
  // the tests shows.
  if (mode != "100644" || kind != "blob") {
    return std::unexpected(
        refuse(path + " is not a regular file at " + Short(revision) + " (mode " + mode + " " + kind + ")"));
  }
  const auto blob = nativecall::Git(clone, {"cat-file", "blob", object});
  // Once the entry is found, a failed read is a plain error, not a refusal.
  if (!Ok(blob)) return Fail("could not read " + path + " at " + Short(revision) + ": " + blob.Err);
  return blob.Stdout;
}

trelvik::Result<Brief> Local::CheckBrief(std::string_view repository_view, std::string_view revision_view,
                                         std::string_view brief_path_view, std::string_view approved) {
  const std::string repository(repository_view), revision(revision_view), path(brief_path_view);
  auto row = repoFor(repository);
  if (!row) return std::unexpected(refuse(repository + " is not a repository this bench has (BENCH.md's repos table)"));
  const std::string& clone = row->AbsPath;
  if (!benchfile::IsClone(clone)) return std::unexpected(refuse(repository + " is not cloned at " + clone));

  // Fetching first keeps origin/main current; a failed fetch is an error, so the offer can be
  // tried again.
  if (auto fetched = nativecall::Git(clone, {"fetch", "--quiet", "origin", "main"}); !Ok(fetched)) {
    return Fail("could not fetch origin/main for " + repository + ": " + fetched.Err);
  }
  const std::string commit = revision + "^{commit}";
  // With "^{commit}", cat-file -e succeeds only if the revision names a commit in the clone; if
  // not, the revision alone is fetched, its result ignored, and checked again.
  if (!Ok(nativecall::Git(clone, {"cat-file", "-e", commit}))) {
    (void)nativecall::Git(clone, {"fetch", "--quiet", "origin", revision});
    if (!Ok(nativecall::Git(clone, {"cat-file", "-e", commit}))) {
      return std::unexpected(refuse("the source revision " + Short(revision) + " is not in " + repository));
    }
  }
  // The base is origin/main's commit after the fetch; anything but a 40-character id is an error.
  const auto main = nativecall::Git(clone, {"rev-parse", "--verify", "refs/remotes/origin/main^{commit}"});
  const std::string base(core::TrimSpace(main.Stdout));
  if (base.size() != 40) return Fail("origin/main does not resolve in " + clone);
  // --is-ancestor exits 0 only if the revision is in main's history, so a feature-branch commit is
  // refused.
  if (!Ok(nativecall::Git(clone, {"merge-base", "--is-ancestor", revision, base}))) {
    return std::unexpected(refuse("the source revision " + Short(revision) + " is not on " + repository + "'s main"));
  }

  const std::string bytes = TRY(blobAt(clone, revision, path));
  const std::string sha = hexSHA256(bytes);
  // An empty approved digest means a check without approval, and this comparison is skipped.
  if (!approved.empty() && sha != approved) {
    return std::unexpected(refuse("the brief at the approved revision is not the approved bytes (SHA-256 " +
                                  Short(sha) + ", approved " + Short(approved) + ")"));
  }
  const std::string changed = !approved.empty()
                                  ? "the brief changed on main after approval; the owner must approve the new revision"
                                  : "the brief changed on main after that revision";
  // Deleted on main reports blobAt's reason after the prefix; other bytes on main are refused
  // plainly.
  auto on_main = blobAt(clone, base, path);
  if (!on_main) return std::unexpected(refuse(changed + ": " + on_main.error().message));
  if (hexSHA256(*on_main) != sha) return std::unexpected(refuse(changed));

  brief::Fields header = brief::ReadHeader(bytes);
  if (header.empty()) return std::unexpected(refuse("the brief has no header"));
  // "repo" or else "repos"; with `acme/widget.git` in the header, RepoToken gives a word that
  // matches widget.
  const std::string repo_field = header.Get("repo", "repos");
  const std::string word = repo_field.empty() ? std::string() : brief::RepoToken(repo_field);
  // Only the part after the first slash is compared: "acme/widget" gives "widget".
  const size_t slash = repository.find('/');
  const std::string name = slash == std::string::npos ? repository : repository.substr(slash + 1);
  if (!core::EqualFold(word, name)) {
    return std::unexpected(refuse("the brief names repo " + core::Quote(word) + ", not " + core::Quote(name)));
  }
  return Brief{*row, base, bytes, sha, std::move(header)};
}

trelvik::Result<Prepared> Local::Prepare(const Work& work, const std::string& execution_id,
                                         const std::optional<Journal>& journal) {
  const std::string session = work.Session();
  if (session.empty()) {
    return std::unexpected(refuse("the brief path " + core::Quote(work.BriefPath) + " names no session"));
  }
  // A name that begins with "-" would read as a switch to git and to the
  // runner's command line.
  if (session.starts_with("-")) {
    return std::unexpected(refuse("the session name " + core::Quote(session) + " begins with \"-\""));
  }
  const Brief verified = TRY(CheckBrief(work.Repository, work.SourceRevision, work.BriefPath, work.BriefSHA256));

  Prepared p;
  p.Session = session;
  // Lowered tool text containing "codex", such as "Codex CLI", gives codex; anything else, or no
  // tool field, gives claude.
  p.Tool = core::AsciiLower(verified.Header.Get("tool")).find("codex") != std::string::npos ? "codex" : "claude";
  p.Repo = verified.Repo.Repo;
  p.RepoPath = verified.Repo.AbsPath;
  p.Base = verified.Base;
  p.Worktree = core::Join(DevRoot, "wt-" + session);
  // own means this execution's journal already names the worktree; the exists and branch checks
  // are then skipped, but the writer and journal checks below still run.
  const bool own = journal && !journal->Worktree.empty() && benchfile::SamePath(journal->Worktree, p.Worktree);
  if (!own) {
    if (core::Exists(p.Worktree)) {
      return std::unexpected(
          refuse("the worktree " + p.Worktree + " already exists; another session may be writing there"));
    }
    // A branch named for the session, local or on origin, belongs to other work.
    const bool branch =
        Ok(nativecall::Git(p.RepoPath, {"show-ref", "--verify", "--quiet", "refs/heads/" + session})) ||
        Ok(nativecall::Git(p.RepoPath, {"ls-remote", "--exit-code", "--heads", "origin", session}));
    if (branch) {
      return std::unexpected(refuse("a branch named " + session + " already exists; it is another session's work"));
    }
  }
  // Runs for an own worktree too: any live writer refuses it.
  const auto probe = writerlock::Probe(DevRoot, p.Worktree);
  if (!probe.free) {
    return std::unexpected(refuse("the worktree " + p.Worktree + " has a writer: " + writerlock::Describe(probe.holder)));
  }
  // Another open journal on the same path holds it until reconciled; this execution and closed
  // journals are skipped.
  for (const Journal& other : Journals(DevRoot)) {
    if (other.ExecutionID == execution_id || !other.Open() || other.Worktree.empty()) continue;
    if (benchfile::SamePath(other.Worktree, p.Worktree)) {
      return std::unexpected(
          refuse("execution " + other.ExecutionID + " still holds " + p.Worktree + " until it is reconciled"));
    }
  }

  const std::string sessions = core::Join(Dir(DevRoot), "sessions");
  TRY(core::MakeDirs(sessions, 0755));
  p.StatePath = core::Join(sessions, session + ".state.md");
  const std::string folder = ExecutionDir(DevRoot, execution_id);
  p.BriefFile = core::Join(folder, "brief.md");
  p.PromptFile = core::Join(folder, "prompt.md");
  p.BriefSHA256 = work.BriefSHA256;
  // The copy holds exactly the verified bytes, so Recheck can compare its digest with the approved
  // one.
  TRY(WriteDurable(p.BriefFile, verified.Bytes));
  TRY(WriteDurable(p.PromptFile, Prompt(work, execution_id, session)));
  return p;
}

trelvik::Status Local::Recheck(const Prepared& p, const Work& work) {
  // Reads at p.Base, the main commit from Prepare, so a brief changed on main since then is
  // caught.
  const std::string bytes = TRY(blobAt(p.RepoPath, p.Base, work.BriefPath));
  if (hexSHA256(bytes) != work.BriefSHA256) return std::unexpected(refuse("the brief changed before begin"));
  auto copy = core::ReadFile(p.BriefFile);
  if (!copy || hexSHA256(*copy) != work.BriefSHA256) {
    return std::unexpected(refuse("the verified brief copy changed before begin"));
  }
  return {};
}

std::string Prompt(const Work& w, std::string_view execution_id, std::string_view session) {
  // MergeSource picks one of two sentences placed between the permitted and forbidden parts.
  const std::string merge = w.permissions.MergeSource
                                ? "Merge the pull request with a merge commit after its required checks pass."
                                : "Do not merge: open the pull request and stop there.";
  return "Read `" + w.BriefPath +
         "` in this worktree and do what it says, following `/Shared/Dev/_Method/CODE-SESSION-PROMPTING.md`.\n\n"
         "This is remote work " +
         std::string(execution_id) + ", approved by its owner at digest-checked revision " +
         std::to_string(w.Revision) + " of work " + w.WorkID + ". The brief is the committed file at `" +
         w.BriefPath + "`, SHA-256 " + w.BriefSHA256 +
         "; do not read a copy of it from a planning folder. Permitted: edit source and run tests in this "
         "repository. " +
         merge + " Not permitted: deploy, grant access, or read or change secrets. Stop within " +
         std::to_string(w.permissions.MaxRuntimeSeconds) + " seconds.\nSession id: " + std::string(session) + "\n";
}

}  // namespace trelvik::devwork
