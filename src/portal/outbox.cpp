#include "portal/outbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "benchfile/find.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/key.hpp"
#include "portal/link.hpp"
#include "state/keys.hpp"

namespace trelvik::portal {
namespace {

constexpr std::string_view kEventStates[] = {"queued", "running", "stalled", "finished",
                                             "failed", "stopped", "attended"};

struct Target {
  std::mutex mu;
  std::string bench_path;  // named by Use
  bool worked_out = false;
  bool queues = false;
  std::string coding_folder;
};

Target& target() {
  static Target t;
  return t;
}

// The coding folder whose outbox this process fills; "" when this bench
// queues no moments (no BENCH.md, no portal, not enrolled).
std::string CodingFolder() {
  Target& t = target();
  std::lock_guard lock(t.mu);
  if (t.worked_out) return t.queues ? t.coding_folder : std::string();
  t.worked_out = true;
  t.queues = false;
  auto found = benchfile::Find(t.bench_path);
  if (!found) return "";
  auto cfg = benchfile::Read(*found);
  if (!cfg) return "";
  std::string coding = (*cfg)->DevRoot.empty() ? core::Dir(*found) : (*cfg)->DevRoot;
  if (PortalURL(cfg->get()).empty() || EnrolledID(coding).empty()) return "";
  t.coding_folder = std::move(coding);
  t.queues = true;
  return t.coding_folder;
}

void Member(std::string& out, std::string_view key, std::string_view value, bool always) {
  if (value.empty() && !always) return;
  if (out.size() > 1) out += ',';
  core::json::AppendQuoted(out, key);
  out += ':';
  core::json::AppendQuoted(out, value);
}

// The ".json" files among `entries` of the outbox, names sorted as text
// (oldest first).
std::vector<std::string> EventFiles(std::vector<core::Folder::Entry> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (core::Folder::Entry& e : entries) {
    if (!e.is_dir && e.name.ends_with(".json")) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Opens `path` with `flags`; a missing folder is made (0755) and the open
// tried once more.
core::UniqueFd OpenMaking(const std::string& path, int flags) {
  auto fd = core::Open(path, flags, 0644);
  if (!fd && fd.error().NotFound() && core::MakeDirs(core::Dir(path), 0755)) fd = core::Open(path, flags, 0644);
  return fd ? std::move(*fd) : core::UniqueFd();
}

// Writes one event file: its content under its own name with ".tmp"
// appended, renamed into place, so readers never see it half-written. The
// id is unique, so the temporary name is too.
bool WriteEvent(const std::string& outbox, const std::string& id, std::string_view json) {
  const std::string file = core::Join(outbox, id + ".json");
  const std::string tmp = file + ".tmp";
  core::UniqueFd fd = OpenMaking(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return false;
  const bool written = core::WriteAll(fd.get(), json).has_value() && fd.Close().has_value() &&
                       ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!written) (void)::unlink(tmp.c_str());
  return written;
}

// The journal: the hook appends one line per stored record in an event
// state, and reading the outbox turns the lines into event files. A record
// write thus costs the hook one append instead of a read of the last
// moment, a new file and a rename. A line is "\n", the moment's key as a
// JSON string, a tab, the event's outbox JSON and "\n": the leading line end
// closes whatever a failed earlier append left unfinished.
constexpr std::string_view kJournal = "journal";
// A journal taken for reading: renamed first, so that the hook starts a new
// one, then read under an exclusive lock once the appends in flight are done.
constexpr std::string_view kDraining = "journal.draining-";
// Past this size the hook turns the journal into event files itself, so that
// a bench whose link process does not run keeps a bounded outbox.
constexpr off_t kJournalDrainAt = off_t{1} << 20;

// Appends `line` to the journal of `outbox` with one write under a shared
// lock. A journal that was taken for reading between the open and the lock
// has no name left: the line goes into the new one.
bool AppendJournal(const std::string& outbox, std::string_view line, bool& full) {
  const std::string path = core::Join(outbox, std::string(kJournal));
  for (int attempt = 0; attempt < 3; ++attempt) {
    core::UniqueFd fd = OpenMaking(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return false;
    struct stat st{};
    if (::flock(fd.get(), LOCK_SH) != 0 || ::fstat(fd.get(), &st) != 0) return false;
    if (st.st_nlink == 0) continue;
    if (!core::WriteAll(fd.get(), line)) return false;
    full = st.st_size + static_cast<off_t>(line.size()) > kJournalDrainAt;
    return true;
  }
  return false;
}

// An event id as NewEventID makes it; nothing else names an outbox file.
bool IsEventID(std::string_view id) {
  const size_t dash = id.find('-');
  if (dash == 0 || dash == std::string_view::npos || id.size() - dash != 7) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = i < dash ? (c >= '0' && c <= '9') : i == dash || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// One session's last queued moment, read once per drain and written when
// it changes.
class LastMoments {
 public:
  explicit LastMoments(std::string folder) : folder_(std::move(folder)) {}
  bool Same(const std::string& session, const std::string& key) {
    auto it = keys_.find(session);
    if (it == keys_.end()) {
      auto held = core::ReadFileLimited(core::Join(folder_, detail::LastName(session)), 4096);
      it = keys_.emplace(session, held ? std::move(*held) : std::string("\n")).first;
    }
    return it->second == key;
  }
  // The last-moment file is written in place: a torn read only queues a
  // moment twice. It is written over and then cut to the key's length, not
  // emptied first: a file truncated to nothing has its new content pushed
  // to the disk when it is closed (ext4), a millisecond or more for every
  // moment. A failure is ignored.
  void Remember(const std::string& session, const std::string& key) {
    keys_[session] = key;
    const std::string file = core::Join(folder_, detail::LastName(session));
    if (core::UniqueFd fd = OpenMaking(file, O_WRONLY | O_CREAT)) {
      if (core::WriteAll(fd.get(), key)) (void)::ftruncate(fd.get(), static_cast<off_t>(key.size()));
    }
  }

 private:
  std::string folder_;
  std::map<std::string, std::string> keys_;
};

// Turns the lines of one taken journal into event files, oldest first: a
// line whose key differs from its session's last queued moment becomes an
// outbox file named by its event id, and its key the session's last moment.
// Lines that do not read are dropped. When an event file cannot be written,
// the lines from there on stay in the taken journal for the next reading.
void DrainTaken(const std::string& outbox, const std::string& taken, LastMoments& last) {
  core::UniqueFd fd(::open(taken.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return;
  // Another reading of the outbox may have taken this one meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return;
  auto text = core::ReadAll(fd.get());
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // an append cut short: nothing to read
    const std::string_view line = rest.substr(0, end);
    const size_t tab = line.find('\t');
    std::string key;
    Result<Event> e = Fail("no event");
    if (tab != std::string_view::npos) {
      if (auto k = core::json::Document::Parse(line.substr(0, tab)); k && k->Root().IsString()) {
        key = k->Root().Text().value_or("");
        e = detail::ParseEvent(line.substr(tab + 1));
      }
    }
    if (e && IsEventID(e->ID) && !last.Same(e->Session, key)) {
      if (!WriteEvent(outbox, e->ID, line.substr(tab + 1))) {
        // Keep what is left; if even that fails, the next reading goes
        // over the whole journal again and finds the moments queued so far
        // already remembered.
        (void)core::ReplaceFile(taken, std::string(rest));
        return;
      }
      last.Remember(e->Session, key);
    }
    rest.remove_prefix(end + 1);
  }
  // Removed before the lock goes, so that a late append sees it gone.
  (void)::unlink(taken.c_str());
}

// The open outbox of the portal folder `folder` with its journal turned
// into event files (every taken journal, the older ones a failed reading
// left first), kept to the newest kOutboxLimit: the names of its event
// files, oldest first.
std::vector<std::string> Settle(const std::string& folder, const core::Folder& outbox) {
  const std::string journal = core::Join(outbox.path(), std::string(kJournal));
  (void)::rename(journal.c_str(), core::Join(outbox.path(), std::string(kDraining) + detail::NewEventID()).c_str());
  std::vector<core::Folder::Entry> entries = outbox.Entries();
  std::vector<std::string> taken;
  for (const core::Folder::Entry& e : entries) {
    if (e.name.starts_with(kDraining)) taken.push_back(core::Join(outbox.path(), e.name));
  }
  if (!taken.empty()) {
    std::sort(taken.begin(), taken.end());
    LastMoments last(core::Join(folder, "last"));
    for (const std::string& t : taken) DrainTaken(outbox.path(), t, last);
    entries = outbox.Entries();  // with the event files just written
  }
  std::vector<std::string> files = EventFiles(std::move(entries));
  if (files.size() > kOutboxLimit) {
    const size_t over = files.size() - kOutboxLimit;
    for (size_t i = 0; i < over; ++i) (void)outbox.Remove(files[i]);
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(over));
  }
  return files;
}

}  // namespace

namespace detail {

std::string NewEventID() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t prev = last.load();
  std::int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  // A failing random source leaves zeros: the number alone keeps ids apart
  // within a process.
  const std::string random = RandomBytes(3).value_or(std::string(3, '\0'));
  return std::to_string(next) + "-" + core::Hex(random);
}

std::string LastName(std::string_view session) {
  std::string out(session);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

Result<Event> ParseEvent(std::string_view text) {
  auto doc = core::json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  const core::json::Value root = doc->Root();
  if (!root.IsObject()) return Fail("an outbox file holds no JSON object");
  Event e;
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &e.ID},         {"session", &e.Session}, {"project", &e.Project}, {"projectName", &e.ProjectName},
      {"repo", &e.Repo},     {"state", &e.State},     {"at", &e.At},           {"started", &e.Started},
      {"ended", &e.Ended},   {"pr", &e.PR},           {"reason", &e.Reason},   {"tool", &e.Tool},
      {"model", &e.Model},   {"summary", &e.Summary}, {"attempt", &e.Attempt}, {"statePath", &e.Path},
  };
  for (const auto& [key, into] : fields) TRY(root.Read(key, *into));
  if (e.ID.empty()) return Fail("an outbox file has no id");
  return e;
}

}  // namespace detail

std::string Event::JSON(bool with_path) const {
  std::string out = "{";
  Member(out, "id", ID, true);
  Member(out, "session", Session, true);
  Member(out, "project", Project, false);
  Member(out, "projectName", ProjectName, false);
  Member(out, "repo", Repo, false);
  Member(out, "state", State, true);
  Member(out, "at", At, true);
  Member(out, "started", Started, false);
  Member(out, "ended", Ended, false);
  Member(out, "pr", PR, false);
  Member(out, "reason", Reason, false);
  Member(out, "tool", Tool, false);
  Member(out, "model", Model, false);
  Member(out, "summary", Summary, false);
  Member(out, "attempt", Attempt, false);
  if (with_path) Member(out, "statePath", Path, true);
  out += '}';
  return out;
}

std::string Dir(const std::string& coding_folder) { return benchfile::Layout(coding_folder).Portal(); }
std::string OutboxDir(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "outbox"); }

void Use(const std::string& bench_path) {
  Target& t = target();
  std::lock_guard lock(t.mu);
  t.bench_path = bench_path;
  t.worked_out = false;
}

void Noted(const std::string& path, const state::Record& record) {
  const std::string coding = CodingFolder();
  if (coding.empty()) return;
  const std::string st = core::AsciiLower(core::TrimSpace(record.Get(state::key::kState)));
  if (std::find(std::begin(kEventStates), std::end(kEventStates), st) == std::end(kEventStates)) return;

  std::string session = record.Get(state::key::kSession);
  if (session.empty()) {
    session = core::Base(path);
    if (session.ends_with(".state.md")) session.resize(session.size() - std::string_view(".state.md").size());
  }
  std::string key = st;
  for (const char* k : {state::key::kStarted, state::key::kPR, state::key::kBench, state::key::kAttempt}) {
    key += '|';
    key += record.Get(k);
  }
  const std::string folder = Dir(coding);

  Event e;
  e.ID = detail::NewEventID();
  e.Session = session;
  e.Repo = record.Get(state::key::kRepo);
  e.State = st;
  const std::string& updated = record.Get(state::key::kUpdated);
  e.At = benchfile::ParseStamp(updated) ? updated : state::Stamp(context::SystemClock());
  e.Started = record.Get(state::key::kStarted);
  e.Ended = record.Get(state::key::kEnded);
  e.PR = record.Get(state::key::kPR);
  e.Reason = record.Get(state::key::kReason);
  e.Tool = record.Get(state::key::kTool);
  e.Model = record.Get(state::key::kModel);
  e.Attempt = record.Get(state::key::kAttempt);
  e.Path = path;

  // Whether the moment is new is decided when the journal is read: here
  // the record's moment is only appended. Not written, not queued: the next
  // write of the record tries again.
  std::string line = "\n";
  core::json::AppendQuoted(line, key);
  line += '\t';
  line += e.JSON(true);
  line += '\n';
  bool full = false;
  const std::string outbox = OutboxDir(coding);
  if (AppendJournal(outbox, line, full) && full) {
    if (auto open = core::Folder::Open(outbox)) (void)Settle(folder, *open);
  }
}

std::vector<Event> Pending(const std::string& coding_folder) { return Outbox(coding_folder).Pending(); }

void RemoveEvent(const std::string& coding_folder, std::string_view id) {
  const std::string file = core::Join(OutboxDir(coding_folder), std::string(id) + ".json");
  (void)::unlink(file.c_str());
}

std::vector<std::string> Outbox::Waiting() {
  if (!folder_) {
    auto open = core::Folder::Open(OutboxDir(coding_folder_));
    if (!open) return {};
    folder_.emplace(std::move(*open));
  }
  return Settle(Dir(coding_folder_), *folder_);
}

std::optional<Event> Outbox::Read(const std::string& name) {
  auto text = folder_->ReadFile(name);
  if (!text) return std::nullopt;
  auto e = detail::ParseEvent(*text);
  // An event is removed by its id: one that does not name its own file
  // could never leave, or would remove another file, so it counts as
  // unreadable.
  if (!e || e->ID + ".json" != name) {
    (void)folder_->Remove(name);
    return std::nullopt;
  }
  return std::move(*e);
}

std::vector<Event> Outbox::Pending() {
  const std::vector<std::string> files = Waiting();
  std::vector<Event> events;
  events.reserve(files.size());
  for (const std::string& name : files) {
    if (std::optional<Event> e = Read(name)) events.push_back(std::move(*e));
  }
  return events;
}

void Outbox::Remove(std::string_view id) const {
  if (!folder_) return RemoveEvent(coding_folder_, id);
  (void)folder_->Remove(std::string(id) + ".json");
}

}  // namespace trelvik::portal
