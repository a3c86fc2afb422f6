/*
 * Tests the brief proof and execution preparation against real git repositories that GitFixture
 * builds: a bare origin, an author checkout that commits and pushes, and the bench clone under
 * dev. SetUp pushes one brief, clones, and gives Local a Repos row for that clone. Each case
 * commits further briefs through the author and pushes them, so the clone lags origin until
 * CheckBrief fetches. The tests cover a verified brief, every refusal with its exact text,
 * preparing and rechecking, places taken by a worktree, a branch, a journal or a writer, a failing
 * fetch as an error, and the prompt text.
 */
#include "devwork/local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "devwork/canonical.hpp"
#include "devwork/test_records.hpp"
#include "effects/git_fixture.hpp"
#include "testing/procs.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::devwork {
namespace {

// Its header names `acme/widget.git` and a Codex tool, so it matches acme/widget and Prepare picks
// codex.
constexpr const char* kBrief = "# Fix the widget\n\nRepo: `acme/widget.git`\nTool: Codex CLI\n\n## Launcher\nGo.\n";

class LocalTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOrigin();
    AddBrief("docs/briefs/s1.md", kBrief);
    // Cloned after the first brief is pushed, so later commits reach the clone only through a
    // fetch.
    clone_ = Clone("dev/widget");
    auto bench = std::make_shared<benchfile::Config>();
    bench->Repos.push_back(std::make_shared<benchfile::Repo>(benchfile::Repo{"Widget", "widget", "widget", clone_, "Acme/Widget"}));
    local_.DevRoot = Path("dev");
    local_.Bench = bench;
  }

  // Commits `text` as `path` on the origin's main; returns the commit.
  std::string AddBrief(const std::string& path, const std::string& text, bool executable = false) {
    Write("author/" + path, text);
    // Mode 0755 makes git record 100755, which blobAt refuses.
    if (executable) ::chmod(Path("author/" + path).c_str(), 0755);
    Git({"-C", Path("author"), "add", path});
    Git({"-C", Path("author"), "commit", "--quiet", "-m", "brief " + path});
    Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "main"});
    return Rev(Path("author"), "HEAD");
  }

  // One commit on the checked-out `branch`, pushed to origin; returns it.
  std::string AddBriefOnBranch(const std::string& branch) {
    Write("author/feature.txt", "f\n");
    Git({"-C", Path("author"), "add", "feature.txt"});
    Git({"-C", Path("author"), "commit", "--quiet", "-m", "feature"});
    Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), branch});
    return Rev(Path("author"), "HEAD");
  }

  // Work naming the brief at `revision` with the digest of `text` as its approved digest.
  Work WorkFor(const std::string& path, const std::string& revision, const std::string& text) {
    Work w = testing::ValidWork();
    w.BriefPath = path;
    w.SourceRevision = revision;
    w.BriefSHA256 = hexSHA256(text);
    return w;
  }

  std::string clone_;
  Local local_;
};

TEST_F(LocalTest, VerifiedBriefIsTheCommittedFileWithOriginMainAsBase) {
  // Main has one commit, so origin/main equals rev and becomes the base.
  const std::string rev = Rev(Path("author"), "HEAD");
  auto got = local_.CheckBrief("acme/widget", rev, "docs/briefs/s1.md", hexSHA256(kBrief));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Base, rev);
  EXPECT_EQ(got->Bytes, kBrief);
  EXPECT_EQ(got->Repo.AbsPath, clone_);
}

struct RefusalCase {
  std::string what;
  std::string repository;
  std::string revision;
  std::string path;
  std::string approved;
  std::string error;
  // Every case below keeps the default: each failure here is a refusal.
  bool refusal = true;
};

TEST_F(LocalTest, EveryProofThatFailsSaysWhy) {
  const std::string good = Rev(Path("author"), "HEAD");
  // A feature branch that main never got.
  Git({"-C", Path("author"), "checkout", "--quiet", "-b", "feature"});
  const std::string feature = AddBriefOnBranch("feature");
  Git({"-C", Path("author"), "checkout", "--quiet", "main"});
  // An executable copy of kBrief for the mode check.
  const std::string exec_rev = AddBrief("docs/briefs/exec.md", kBrief, true);
  const std::string other_rev = AddBrief("docs/briefs/other.md", "Repo: gadget\n\nText\n");
  const std::string bare_rev = AddBrief("docs/briefs/bare.md", "no header here\n");
  // Version v1 is committed at changed_rev, but main moves on to v2.
  const std::string changed_rev = AddBrief("docs/briefs/changed.md", "Repo: widget\n\nv1\n");
  AddBrief("docs/briefs/changed.md", "Repo: widget\n\nv2\n");
  // Added and then removed on main, so main no longer has the path.
  const std::string gone_rev = AddBrief("docs/briefs/gone.md", "Repo: widget\n\nx\n");
  Git({"-C", Path("author"), "rm", "--quiet", "docs/briefs/gone.md"});
  Git({"-C", Path("author"), "commit", "--quiet", "-m", "drop"});
  Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "main"});
  const std::string sha = hexSHA256(kBrief);
  const std::vector<RefusalCase> cases = {
      {"unknown repository", "acme/gadget", good, "docs/briefs/s1.md", sha,
       "acme/gadget is not a repository this bench has (BENCH.md's repos table)"},
      {"revision origin does not have", "acme/widget", std::string(40, 'e'), "docs/briefs/s1.md", sha,
       "the source revision eeeeeeeeeeee is not in acme/widget"},
      {"feature branch", "acme/widget", feature, "docs/briefs/s1.md", "",
       "the source revision " + feature.substr(0, 12) + " is not on acme/widget's main"},
      {"other bytes approved", "acme/widget", good, "docs/briefs/s1.md", std::string(64, 'a'),
       "the brief at the approved revision is not the approved bytes (SHA-256 " + sha.substr(0, 12) +
           ", approved aaaaaaaaaaaa)"},
      {"executable brief", "acme/widget", exec_rev, "docs/briefs/exec.md", "",
       "docs/briefs/exec.md is not a regular file at " + exec_rev.substr(0, 12) + " (mode 100755 blob)"},
      {"brief naming another repo", "acme/widget", other_rev, "docs/briefs/other.md", "",
       "the brief names repo \"gadget\", not \"widget\""},
      {"brief without header", "acme/widget", bare_rev, "docs/briefs/bare.md", "", "the brief has no header"},
      {"work whose brief changed on main", "acme/widget", changed_rev, "docs/briefs/changed.md",
       hexSHA256("Repo: widget\n\nv1\n"),
       "the brief changed on main after approval; the owner must approve the new revision"},
      {"check whose brief changed on main", "acme/widget", changed_rev, "docs/briefs/changed.md", "",
       "the brief changed on main after that revision"},
      {"brief deleted on main", "acme/widget", gone_rev, "docs/briefs/gone.md", "",
       "the brief changed on main after that revision: docs/briefs/gone.md is not in widget at " +
           Rev(Path("author"), "HEAD").substr(0, 12)},
  };
  for (const RefusalCase& c : cases) {
    auto got = local_.CheckBrief(c.repository, c.revision, c.path, c.approved);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message, c.error) << c.what;
    EXPECT_EQ(IsRefusal(got.error()), c.refusal) << c.what;
  }
  // A revision the clone lacks but origin has passes after fetching it.
  const std::string later = AddBrief("docs/briefs/late.md", "Repo: widget\n\nlate\n");
  // Upper-case owner and name still find the Acme/Widget row.
  EXPECT_TRUE(local_.CheckBrief("ACME/WIDGET", later, "docs/briefs/late.md", "").has_value());
}

TEST_F(LocalTest, PrepareWritesTheBriefCopyAndPromptAndRefusesTakenPlaces) {
  const std::string rev = Rev(Path("author"), "HEAD");
  Work w = WorkFor("docs/briefs/s1.md", rev, kBrief);
  auto p = local_.Prepare(w, "ex-1", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->Session, "s1");
  EXPECT_EQ(p->Tool, "codex");
  EXPECT_EQ(p->Worktree, Path("dev/wt-s1"));
  EXPECT_EQ(p->StatePath, Path("dev/.bench/development/sessions/s1.state.md"));
  EXPECT_EQ(*core::ReadFile(p->BriefFile), kBrief);
  EXPECT_EQ(*core::ReadFile(p->PromptFile), Prompt(w, "ex-1", "s1"));
  // The intact copy passes; after editing it, only the copy's digest fails.
  EXPECT_TRUE(local_.Recheck(*p, w).has_value());
  ASSERT_TRUE(core::ReplaceFile(p->BriefFile, "edited").has_value());
  EXPECT_EQ(local_.Recheck(*p, w).error().message, "the verified brief copy changed before begin");

  // Another open execution on the same worktree.
  Journal other;
  // An open journal of another execution naming the same worktree.
  other.ExecutionID = "ex-0";
  other.Phase = "running";
  other.Worktree = p->Worktree;
  ASSERT_TRUE(other.Save(Path("dev"), Time{std::chrono::seconds(1)}).has_value());
  auto held = local_.Prepare(w, "ex-1", std::nullopt);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message, "execution ex-0 still holds " + p->Worktree + " until it is reconciled");
  // Closed at "done", ex-0 no longer holds it, so the next refusal comes from the existing folder.
  other.Phase = "done";
  ASSERT_TRUE(other.Save(Path("dev"), Time{std::chrono::seconds(1)}).has_value());

  // A worktree that exists belongs to another session, unless it is this
  // execution's own.
  ASSERT_TRUE(core::MakeDirs(p->Worktree).has_value());
  auto exists = local_.Prepare(w, "ex-1", std::nullopt);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message,
            "the worktree " + p->Worktree + " already exists; another session may be writing there");
  Journal own;
  own.ExecutionID = "ex-1";
  own.Worktree = p->Worktree;
  // With its own journal naming the folder, the same execution is prepared again.
  EXPECT_TRUE(local_.Prepare(w, "ex-1", own).has_value());
  ::rmdir(p->Worktree.c_str());

  // A local branch named s1 in the clone.
  Git({"-C", clone_, "branch", "s1"});
  auto branch = local_.Prepare(w, "ex-1", std::nullopt);
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().message, "a branch named s1 already exists; it is another session's work");
}

// A runner of another execution still writes in the worktree: refused, also
// when this execution's own journal names the worktree; once it has gone the
// execution is prepared.
TEST_F(LocalTest, AWriterInTheWorktreeRefusesItUntilItHasGone) {
  const std::string rev = Rev(Path("author"), "HEAD");
  const Work w = WorkFor("docs/briefs/s1.md", rev, kBrief);
  const std::string worktree = Path("dev/wt-s1");
  // A child process holds the writer lock with a label; the refusal names that label and its pid.
  trelvik::testing::Child writer([&] { return writerlock::Acquire(Path("dev"), worktree, "s1 (remote ex-0)"); });
  ASSERT_TRUE(writer.ok());
  Journal own;
  own.ExecutionID = "ex-1";
  own.Worktree = worktree;
  // Refused both without a journal and with this execution's own.
  for (const std::optional<Journal>& journal : {std::optional<Journal>(), std::optional<Journal>(own)}) {
    auto got = local_.Prepare(w, "ex-1", journal);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsRefusal(got.error()));
    EXPECT_EQ(got.error().message, "the worktree " + worktree + " has a writer: s1 (remote ex-0) (pid " +
                                       std::to_string(writer.pid()) + ")");
  }
  // Killing the holder frees the lock.
  writer.End(SIGKILL);
  EXPECT_TRUE(local_.Prepare(w, "ex-1", std::nullopt).has_value());
}

// A fetch that does not reach origin may pass later: it is an error, not a
// refusal, so the dispatcher tries the offer again instead of passing it over.
TEST_F(LocalTest, AFetchThatFailsIsAnErrorNotARefusal) {
  const std::string rev = Rev(Path("author"), "HEAD");
  // Pointing origin at a path that does not exist makes the fetch fail.
  Git({"-C", clone_, "remote", "set-url", "origin", Path("gone.git")});
  auto checked = local_.CheckBrief("acme/widget", rev, "docs/briefs/s1.md", hexSHA256(kBrief));
  ASSERT_FALSE(checked.has_value());
  EXPECT_FALSE(IsRefusal(checked.error()));
  EXPECT_TRUE(checked.error().message.starts_with("could not fetch origin/main for acme/widget: "))
      << checked.error().message;
  auto prepared = local_.Prepare(WorkFor("docs/briefs/s1.md", rev, kBrief), "ex-1", std::nullopt);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_FALSE(IsRefusal(prepared.error()));
  // Prepare passes CheckBrief's error through unchanged.
  EXPECT_EQ(prepared.error().message, checked.error().message);
}

TEST_F(LocalTest, SessionNamesThatReadAsSwitchesAreRefused) {
  // The brief file "-rf.md" yields the session name "-rf".
  const std::string rev = AddBrief("docs/briefs/-rf.md", kBrief);
  auto got = local_.Prepare(WorkFor("docs/briefs/-rf.md", rev, kBrief), "ex-2", std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsRefusal(got.error()));
  EXPECT_EQ(got.error().message, "the session name \"-rf\" begins with \"-\"");
}

TEST(Prompt, NamesTheWorkAndWhatIsPermitted) {
  Work w = testing::ValidWork();
  const std::string text = Prompt(w, "ex-9", "250131_ab_fix");
  EXPECT_EQ(text,
            "Read `docs/briefs/250131_ab_fix.md` in this worktree and do what it says, following "
            "`/Shared/Dev/_Method/CODE-SESSION-PROMPTING.md`.\n\nThis is remote work ex-9, approved by its owner at "
            "digest-checked revision 5 of work work-1. The brief is the committed file at "
            "`docs/briefs/250131_ab_fix.md`, SHA-256 " +
                std::string(64, 'c') +
                "; do not read a copy of it from a planning folder. Permitted: edit source and run tests in this "
                "repository. Do not merge: open the pull request and stop there. Not permitted: deploy, grant "
                "access, or read or change secrets. Stop within 3600 seconds.\nSession id: 250131_ab_fix\n");
  // Merging permitted swaps in the merge sentence in the same place.
  w.permissions.MergeSource = true;
  EXPECT_NE(Prompt(w, "ex-9", "s").find("repository. Merge the pull request with a merge commit after its required "
                                          "checks pass. Not permitted:"),
            std::string::npos);
}

}  // namespace
}  // namespace trelvik::devwork
