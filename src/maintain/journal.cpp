// The removal journal: one record naming the removal under way, written
// before the first deletion and removed when the removal returns. A pass
// that finds one left behind finishes the removal when the remains are
// still safe and unchanged, or leaves them for the person.
//
// A journal may be torn or stale, so recovery trusts its path only where it
// has the shape of what maintenance removes: a worktree folder "wt-..." of
// the coding folder, or a direct child of the scratch or recovery folder.

#include <sys/stat.h>

#include <cerrno>

#include "benchfile/find.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "maintain/fs.hpp"
#include "maintain/maintain.hpp"
#include "nativecall/nativecall.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::maintain::detail {
namespace {

void prune(const std::string& repo) {
  if (!repo.empty()) (void)nativecall::Run("", {}, "git", {"-C", repo, "worktree", "prune"});
}

// The folder the remains of a kind must lie directly in, and whether `path`
// has the shape of such remains; empty root for a kind maintenance does not
// journal.
std::string rootOf(const std::string& coding_folder, const std::string& kind) {
  if (kind == "worktree") return coding_folder;
  if (kind == "scratch") return scratchRoot(coding_folder);
  if (kind == "recovery") return recoveryDir(coding_folder);
  return "";
}

bool shaped(const std::string& root, const std::string& kind, const std::string& path) {
  const std::string abs = benchfile::ComparablePath(path);
  if (core::Dir(abs) != benchfile::ComparablePath(root)) return false;
  return kind != "worktree" || core::Base(abs).starts_with("wt-");
}

}  // namespace

std::string journalFile(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "journal.md"); }

Status writeJournal(const std::string& coding_folder, std::string_view kind, const std::string& path,
                    const std::string& repo, core::Time started) {
  TRY(core::MakeDirs(Dir(coding_folder)));
  const std::string text = "Started: " + benchfile::Stamp(started) + "\nKind: " + std::string(kind) +
                           "\nPath: " + path + "\nRepo: " + repo + "\n";
  // The journal exists for a crash: it reaches the disk, file and folder,
  // before the first deletion, and is never seen half written.
  return core::ReplaceFile(journalFile(coding_folder), text, {.sync = true});
}

void clearJournal(const std::string& coding_folder) { (void)::unlink(journalFile(coding_folder).c_str()); }

std::optional<std::map<std::string, std::string>> readJournal(const std::string& coding_folder) {
  const auto data = core::ReadFile(journalFile(coding_folder));
  if (!data) return std::nullopt;
  std::map<std::string, std::string> keys;
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    keys[std::string(core::TrimSpace(line.substr(0, colon)))] = std::string(core::TrimSpace(line.substr(colon + 1)));
  }
  if (keys["Path"].empty()) return std::nullopt;
  return keys;
}

void recoverJournal(const Bench& b, Report& report, const std::function<void(const std::string&)>& line) {
  auto journal = readJournal(b.DevRoot);
  if (!journal) return;
  struct Clear {
    const std::string& folder;
    ~Clear() { clearJournal(folder); }
  } clear{b.DevRoot};

  const std::string path = (*journal)["Path"];
  const std::string kind = (*journal)["Kind"];
  const std::string repo = (*journal)["Repo"];
  const core::Time started = benchfile::ParseStamp((*journal)["Started"]).value_or(core::Time{});
  const std::string root = rootOf(b.DevRoot, kind);

  auto leave = [&](const std::string& reason) {
    report.Recovered.push_back("an interrupted cleanup left " + path + "; " + reason);
    line("interrupted cleanup left " + path + ": " + reason);
  };

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    prune(repo);
    report.Recovered.push_back("an interrupted cleanup had finished removing " + path);
    return;
  }
  if (root.empty()) return leave("maintenance does not remove a " + kind + ", so it is left for you");
  if (!shaped(root, kind, path))
    return leave("it is not where maintenance keeps a " + kind + ", so it is left for you");
  if (std::string refused = safeChild(path, root); !refused.empty()) return leave(refused + ", so it is left for you");

  budget unbounded{.Entries = kUnboundedEntries};
  const tally t = walk(path, unbounded, b.BeforeOpen);
  if (!t.Outside.empty()) return leave("a link inside points outside it, so it is left for you");
  if (started == core::Time{} || t.Newest > started + std::chrono::seconds(60))
    return leave("something changed in it since, so it is left for you");

  std::optional<writerlock::Lock> lock;
  if (kind == "worktree") {
    auto taken = writerlock::Acquire(b.DevRoot, path, "maintenance");
    if (!taken) return leave("a writer holds it now, so it is left");
    lock = std::move(*taken);
  }
  if (Status removed = removeTree(path, b.BeforeOpen); !removed)
    return leave("it could not be finished: " + removed.error().message);
  if (kind == "worktree") prune(repo);
  report.Recovered.push_back("finished removing " + path + ", which an interrupted cleanup had started");
  line("finished the interrupted removal of " + path);
}

}  // namespace trelvik::maintain::detail
