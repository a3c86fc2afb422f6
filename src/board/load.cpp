// Loading a board: the sessions folders of the bench's projects, their
// session files and the state records beside them.

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "board/board.hpp"
#include "board/fanout.hpp"
#include "brief/brief.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "projects/context.hpp"
#include "state/ending.hpp"

namespace trelvik::board {
namespace {

// A UTF-8 byte-order mark that was once decoded as Latin-1 and stored again
// as UTF-8; editors on other benches have left it at the start of briefs.
constexpr std::string_view kMangledBom = "\xC3\xAF\xC2\xBB\xC2\xBF";

bool EndsWithLower(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && core::AsciiLower(name.substr(name.size() - suffix.size())) == suffix;
}

// State records and their history files, which are never session files.
bool IsStateFile(std::string_view path) {
  static const RE2 re(R"((?i)\.state(?:-history[^/\\]*)?\.md$)");
  return RE2::PartialMatch(path, re);
}

// The session name: the file name without its extension.
std::string SessionName(std::string_view file) {
  const size_t dot = file.rfind('.');
  return std::string(dot == std::string_view::npos ? file : file.substr(0, dot));
}

// One sessions folder of the load, with the project it belongs to.
struct FolderJob {
  std::string project;
  std::string path;
  bool listed = false;             // the folder could be listed
  std::vector<std::string> files;  // ".md" entries, byte order
  size_t first = 0;                    // index of its first file slot
};

// What one file task made of its file.
struct FileSlot {
  std::string path;
  bool read = false;        // the file could be read
  bool state_file = false;  // a state record or history file
  // A parsed state record, held apart: a record is large and most slots
  // have none, so that the slots of a large bench stay a small array.
  std::unique_ptr<state::Record> record;
  SessionPtr row;  // a session row, when the file gives one
};

std::string SessionsFolder(const benchfile::Config& bench, const std::string& folder) {
  if (folder.starts_with("/") || folder.starts_with("\\\\")) return folder;
  return core::Join(bench.PlanningFolder, folder);
}

// Reads one file of a folder and works out what it is, so that the caller
// only has to put the results together in load order.
void ReadSlot(const benchfile::Config& bench, const projects::Context* ctx, const fit::Facts& here,
              const FolderJob& job, const std::string& name, FileSlot& slot) {
  slot.path = core::Join(job.path, name);
  slot.state_file = IsStateFile(slot.path);
  const bool record_file = EndsWithLower(name, ".state.md");
  auto data = core::ReadFile(slot.path);
  if (!data) return;
  slot.read = true;
  if (slot.state_file) {
    std::optional<state::Record> record = record_file ? state::Parse(*data) : std::nullopt;
    if (record) slot.record = std::make_unique<state::Record>(std::move(*record));
    return;
  }

  std::string text = std::move(*data);
  if (std::string_view(text).starts_with(kMangledBom)) text.erase(0, kMangledBom.size());

  const brief::Fields fields = brief::ReadHeader(text);
  const std::string session = SessionName(name);
  std::string unreadable;
  if (brief::HasBriefHeading(text) || fields.contains("supersededby")) {
    // A readable brief.
  } else if (brief::LooksLikeSession(session) || !fields.Get("repo", "repos", "summary").empty()) {
    unreadable = "no ## Brief heading";
  } else {
    return;  // not a session file at all
  }
  slot.row = detail::newSession(bench, ctx, job.project, job.path, slot.path, fields, session, std::move(text),
                                unreadable, &here);
}

// Strips trailing "\" and "/" characters.
std::string TrimSlashes(std::string_view p) { return std::string(core::TrimRight(p, "\\/")); }

// The bench repository whose clone holds the working folder, or null.
std::shared_ptr<benchfile::Repo> FindHereRepo(const benchfile::Config& bench) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return nullptr;
  const std::string wd = core::Lower(TrimSlashes(benchfile::Resolve(buf)));
  for (const auto& repo : bench.Repos) {
    if (!repo || repo->AbsPath.empty()) continue;
    const std::string path = core::Lower(TrimSlashes(benchfile::Resolve(repo->AbsPath)));
    if (core::EqualFold(path, wd) || wd.starts_with(path + "/")) return repo;
  }
  return nullptr;
}

}  // namespace

Result<Board> Load(std::shared_ptr<const benchfile::Config> bench_ptr,
                   std::shared_ptr<const projects::Context> ctx, std::string_view tool, bool all,
                   const context::Clock& clock) {
  Board board;
  board.Clock = &clock;
  board.Bench = std::move(bench_ptr);
  board.Ctx = std::move(ctx);
  board.Tool = std::string(tool);
  if (!board.Bench) return board;
  const benchfile::Config& bench = *board.Bench;

  std::vector<FolderJob> jobs;
  for (const auto& project : bench.Projects) {
    for (const auto& folder : project.Folders) {
      jobs.push_back({project.Name, SessionsFolder(bench, folder), false, {}, 0});
    }
  }

  // List every folder, a few at a time; the order of Missing entries from
  // folders follows the order in which their listings fail. Each folder is
  // closed again at once, so a bench with hundreds of sessions folders does
  // not hold hundreds of descriptors.
  std::mutex missing_mu;
  detail::ForEachBounded(jobs.size(), detail::kReadConcurrency, [&](size_t i) {
    FolderJob& job = jobs[i];
    auto opened = core::Folder::Open(job.path);
    if (!opened) {
      std::lock_guard lock(missing_mu);
      board.Missing.push_back(job.project + " unavailable");
      return;
    }
    for (auto& entry : opened->Entries()) {
      if (!entry.is_dir && EndsWithLower(entry.name, ".md")) job.files.push_back(std::move(entry.name));
    }
    std::sort(job.files.begin(), job.files.end());
    job.listed = true;
  });

  // Read and take apart every file, a few at a time.
  std::vector<std::pair<size_t, size_t>> files;  // (folder, file) per slot
  for (size_t f = 0; f < jobs.size(); ++f) {
    jobs[f].first = files.size();
    for (size_t k = 0; k < jobs[f].files.size(); ++k) files.emplace_back(f, k);
  }
  std::vector<FileSlot> slots(files.size());
  const fit::Facts here = fit::Here();
  detail::ForEachBounded(files.size(), detail::kReadConcurrency, [&](size_t i) {
    const FolderJob& job = jobs[files[i].first];
    ReadSlot(bench, board.Ctx.get(), here, job, job.files[files[i].second], slots[i]);
  });

  // Put the rows together folder by folder, in load order.
  std::unordered_map<std::string, const Session*> taken;  // session name -> the row that took it
  for (const FolderJob& job : jobs) {
    if (!job.listed) continue;
    const size_t end = job.first + job.files.size();
    std::map<std::string, state::Record> records;
    for (size_t i = job.first; i < end; ++i) {
      if (slots[i].record) state::Add(records, slots[i].path, std::move(*slots[i].record));
    }
    for (size_t i = job.first; i < end; ++i) {
      FileSlot& slot = slots[i];
      if (slot.state_file) continue;
      if (!slot.read) {
        board.Missing.push_back(job.project + " unavailable");
        continue;
      }
      if (!slot.row) continue;
      SessionPtr row = std::move(slot.row);
      auto [seen, fresh] = taken.try_emplace(row->Name, row.get());
      if (!fresh) {
        if (seen->second->Raw == row->Raw) continue;
        return Fail("Conflicting staged copies of " + row->Name + ". Nothing started.");
      }
      // Each record attaches to one row at most: the taken name is unique.
      if (auto rec = records.find(row->Name); rec != records.end()) row->Record = std::move(rec->second);
      board.ByName[row->Name] = row;
      board.Sessions.push_back(std::move(row));
    }
  }

  if (!all) board.HereRepo = FindHereRepo(bench);
  board.Stopped = state::StoppedMoments(bench.DevRoot);
  return board;
}

std::vector<ghfacts::RepoRef> QueryRepos(const benchfile::Config& bench) {
  std::vector<ghfacts::RepoRef> refs;
  const bool owner = !bench.Owner.empty() && bench.Owner != "UNKNOWN";
  for (const auto& repo : bench.Repos) {
    if (!repo) continue;
    std::string slug = repo->AbsPath.empty() ? std::string() : benchfile::SlugForPath(repo->AbsPath);
    if (slug.empty()) slug = repo->Slug;
    if (slug.empty() && owner) slug = bench.Owner + "/" + repo->Repo;
    if (slug.empty()) continue;
    ghfacts::RepoRef ref;
    ref.Repo = repo->Repo;
    ref.Slug = std::move(slug);
    ref.Path = repo->AbsPath;
    refs.push_back(std::move(ref));
  }
  return refs;
}

}  // namespace trelvik::board
