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
#include <utility>

#include "benchfile/find.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/flock.hpp"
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

// The ids of the event files among `entries` of the outbox (their names
// without ".json"), sorted as text: oldest first.
std::vector<std::string> EventIDs(const std::vector<core::Folder::Entry>& entries) {
  constexpr std::string_view kExt = ".json";
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const core::Folder::Entry& e : entries) {
    if (!e.is_dir && e.name.ends_with(kExt)) ids.emplace_back(e.name, 0, e.name.size() - kExt.size());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Opens `path` with `flags`; a missing folder is made (0755) and the open
// tried once more.
core::UniqueFd OpenMaking(const std::string& path, int flags) {
  auto fd = core::Open(path, flags, 0644);
  if (!fd && fd.error().NotFound() && core::MakeDirs(core::Dir(path), 0755)) fd = core::Open(path, flags, 0644);
  return fd ? std::move(*fd) : core::UniqueFd();
}

// Writes one event file: its content under its own name with ".tmp"
// appended, renamed into place, so readers never see it half-written. Only
// the one reader of the outbox writes event files, so a temporary file
// already there is one a reader that died left: it is written over.
bool WriteEvent(const std::string& outbox, const std::string& id, std::string_view json) {
  const std::string file = core::Join(outbox, id + ".json");
  const std::string tmp = file + ".tmp";
  core::UniqueFd fd = OpenMaking(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return false;
  const bool written = core::WriteAll(fd.get(), json).has_value() && fd.Close().has_value() &&
                       ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!written) (void)::unlink(tmp.c_str());
  return written;
}

// The journal: the hook appends one line per stored record in an event
// state, and a reader of the outbox takes the lines as moments. A record
// write thus costs the hook one append instead of a read of the last
// moment, a new file and a rename. A line is "\n", the moment's key as a
// JSON string, a tab, the event's outbox JSON and "\n": the leading line end
// closes whatever a failed earlier append left unfinished.
constexpr std::string_view kJournal = "journal";
// A journal taken for reading: renamed first, so that the hook starts a new
// one, then read under an exclusive lock once the appends in flight are done,
// and removed once its moments are safe.
constexpr std::string_view kDraining = "journal.draining-";
// Past this size the hook turns the journal into event files itself, so that
// a bench whose link process does not run keeps a bounded outbox.
constexpr off_t kJournalDrainAt = off_t{1} << 20;

// Appends `line` to the journal of `outbox` with one write under a shared
// lock. A journal taken for reading between the open and the lock still
// takes the line (its reader reads what came late before removing it),
// unless it is removed already: then the line goes into a new one.
bool AppendJournal(const std::string& outbox, std::string_view line, bool& full) {
  const std::string path = core::Join(outbox, std::string(kJournal));
  for (int attempt = 0; attempt < 3; ++attempt) {
    core::UniqueFd fd = OpenMaking(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return false;
    struct stat st{};
    if (!core::Flock(fd.get(), LOCK_SH) || ::fstat(fd.get(), &st) != 0) return false;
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

// The sessions' last queued moments, each read once per reading of the
// outbox and noted as moments are taken; written (Save) once the moments
// taken are safe, sent or in event files of their own.
class LastMoments {
 public:
  explicit LastMoments(std::string folder) : folder_(std::move(folder)) {}
  bool Same(const std::string& session, const std::string& key) {
    auto it = keys_.find(session);
    if (it == keys_.end()) {
      auto held = core::ReadFileLimited(core::Join(folder_, detail::LastName(session)), 4096);
      it = keys_.emplace(session, Last{held ? std::move(*held) : std::string("\n"), false}).first;
    }
    return it->second.key == key;
  }
  void Note(const std::string& session, const std::string& key) { keys_[session] = Last{key, true}; }

  // Each last-moment file is written in place: a torn read only queues a
  // moment twice. It is written over and then cut to the key's length, not
  // emptied first: a file truncated to nothing has its new content pushed
  // to the disk when it is closed (ext4), a millisecond or more for every
  // file. A failure is ignored.
  void Save() {
    for (auto& [session, last] : keys_) {
      if (!last.changed) continue;
      const std::string file = core::Join(folder_, detail::LastName(session));
      if (core::UniqueFd fd = OpenMaking(file, O_WRONLY | O_CREAT)) {
        if (core::WriteAll(fd.get(), last.key)) (void)::ftruncate(fd.get(), static_cast<off_t>(last.key.size()));
      }
      last.changed = false;
    }
  }

 private:
  struct Last {
    std::string key;
    bool changed = false;
  };
  std::string folder_;
  std::map<std::string, Last> keys_;
};

// The names of the journals taken for reading in `entries`, oldest first.
std::vector<std::string> TakenJournals(const std::vector<core::Folder::Entry>& entries) {
  std::vector<std::string> taken;
  for (const core::Folder::Entry& e : entries) {
    if (e.name.starts_with(kDraining)) taken.push_back(e.name);
  }
  std::sort(taken.begin(), taken.end());
  return taken;
}

}  // namespace

// The moments of the journals a reader took: held in memory, so that a
// sender sends them without writing and reading an event file for each.
// Each taken journal stays on disk until its moments are safe: sent, or
// written as event files when the reader is done (Retire). A reader that
// dies before leaves the journal to the next reading, which takes it whole
// again: its moments may be sent twice, under the same ids, but none is
// lost.
struct Outbox::Journalled {
  // A journal taken for reading, with the bytes of whole lines read so far.
  struct Taken {
    std::string path;
    core::UniqueFd fd;
    size_t read = 0;
    bool removed = false;  // by another reading, which took its lines
  };
  // A moment taken from a journal, with its line's event JSON (the content
  // of its event file, should it need one).
  struct Moment {
    std::string id;
    std::optional<Event> event;  // until it is read
    std::string json;
    bool gone = false;  // removed
  };

  explicit Journalled(const std::string& portal_folder) : last(core::Join(portal_folder, "last")) {}

  // Takes the journal `path`, unless another reading removed it meanwhile.
  void Take(const std::string& path) {
    Taken t{path, core::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
    if (t.fd && CatchUp(t, false) && !t.removed) taken.push_back(std::move(t));
  }

  // Takes the lines `t` holds past those read so far, read under an
  // exclusive lock so that the appends in flight are done; the lock is kept
  // when `hold`. False when the journal cannot be locked or read.
  bool CatchUp(Taken& t, bool hold) {
    struct stat st{};
    if (!core::Flock(t.fd.get(), LOCK_EX) || ::fstat(t.fd.get(), &st) != 0) return false;
    std::string text;
    if (st.st_nlink == 0) {
      t.removed = true;
    } else {
      if (::lseek(t.fd.get(), static_cast<off_t>(t.read), SEEK_SET) < 0) return false;
      auto rest = core::ReadAll(t.fd.get());
      if (!rest) return false;
      text = std::move(*rest);
    }
    if (!hold) (void)core::Flock(t.fd.get(), LOCK_UN);
    t.read += TakeLines(text);
    return true;
  }

  // Takes the whole lines of `text`, in order: a line whose key differs
  // from its session's last queued moment becomes a moment, and its key the
  // session's last moment. Lines that do not read are dropped; an append
  // cut short at the end waits for the line end that the next append
  // starts with. Returns the bytes of the whole lines.
  size_t TakeLines(std::string_view text) {
    size_t used = 0;
    for (size_t end; (end = text.find('\n', used)) != std::string_view::npos; used = end + 1) {
      const std::string_view line = text.substr(used, end - used);
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      auto k = core::json::Document::Parse(line.substr(0, tab));
      if (!k || !k->Root().IsString()) continue;
      const std::string key = k->Root().Text().value_or("");
      const std::string_view json = line.substr(tab + 1);
      Result<Event> e = detail::ParseEvent(json);
      if (!e || !IsEventID(e->ID) || last.Same(e->Session, key)) continue;
      last.Note(e->Session, key);
      std::string id = e->ID;
      moments.push_back({std::move(id), std::move(*e), std::string(json)});
    }
    return used;
  }

  Moment* Find(std::string_view id) {
    auto it = std::lower_bound(moments.begin(), moments.end(), id,
                               [](const Moment& m, std::string_view want) { return m.id < want; });
    return it != moments.end() && it->id == id ? &*it : nullptr;
  }

  // Makes the moments safe once the reader is done: the lines appended
  // after a journal was read (by a writer that opened it before it was
  // taken) are taken too, every moment not removed is written as an event
  // file, and then the journals go. The late lines are read once without
  // holding up the writers, then once more under the locks, which are kept
  // until the journals are gone. When a journal cannot be read or a file
  // cannot be written, the journals stay as they are and the next reading
  // takes them again.
  void Retire(const std::string& outbox) {
    for (Taken& t : taken) {
      if (!CatchUp(t, false)) return;
    }
    if (!File(outbox, 0)) return;
    const size_t filed = moments.size();
    for (Taken& t : taken) {
      if (!CatchUp(t, true)) return;
    }
    if (!File(outbox, filed)) return;
    last.Save();
    // Removed before the locks go, so that an append waiting for one finds
    // it gone and starts a new journal.
    for (const Taken& t : taken) {
      if (!t.removed) (void)::unlink(t.path.c_str());
    }
  }

  // Writes the moments from `from` on that were not removed as event files;
  // false when one cannot be written.
  bool File(const std::string& outbox, size_t from) const {
    for (size_t i = from; i < moments.size(); ++i) {
      if (!moments[i].gone && !WriteEvent(outbox, moments[i].id, moments[i].json)) return false;
    }
    return true;
  }

  LastMoments last;
  std::vector<Taken> taken;
  std::vector<Moment> moments;  // by id once every journal is taken
};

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
  const std::string random = core::RandomBytes(3).value_or(std::string(3, '\0'));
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
    // The moments become event files when this reader goes. While another
    // reader has the outbox, the journal waits, and every append tries
    // again.
    (void)Outbox(coding).Waiting(false);
  }
}

std::vector<Event> Pending(const std::string& coding_folder) { return Outbox(coding_folder).Pending(); }

void RemoveEvent(const std::string& coding_folder, std::string_view id) {
  const std::string file = core::Join(OutboxDir(coding_folder), std::string(id) + ".json");
  (void)::unlink(file.c_str());
}

Outbox::Outbox(std::string coding_folder) : coding_folder_(std::move(coding_folder)) {}

Outbox::~Outbox() {
  if (journalled_) journalled_->Retire(folder_->path());
}

std::vector<std::string> Outbox::Waiting(bool wait) {
  auto open = core::Folder::Open(OutboxDir(coding_folder_));
  if (!open || !core::Flock(open->fd(), wait ? LOCK_EX : LOCK_EX | LOCK_NB)) return {};
  folder_.emplace(std::move(*open));

  const std::string journal = core::Join(folder_->path(), std::string(kJournal));
  (void)::rename(journal.c_str(), core::Join(folder_->path(), std::string(kDraining) + detail::NewEventID()).c_str());
  const std::vector<core::Folder::Entry> entries = folder_->Entries();
  if (const std::vector<std::string> taken = TakenJournals(entries); !taken.empty()) {
    journalled_ = std::make_unique<Journalled>(Dir(coding_folder_));
    for (const std::string& name : taken) journalled_->Take(core::Join(folder_->path(), name));
    std::sort(journalled_->moments.begin(), journalled_->moments.end(),
              [](const Journalled::Moment& a, const Journalled::Moment& b) { return a.id < b.id; });
  }

  // The event files and the journalled moments, by id; a moment that an
  // earlier reading already wrote as a file is the file.
  std::vector<std::string> ids = EventIDs(entries);
  if (journalled_) {
    const auto files = static_cast<std::ptrdiff_t>(ids.size());
    std::erase_if(journalled_->moments, [&](const Journalled::Moment& m) {
      return std::binary_search(ids.begin(), ids.begin() + files, m.id);
    });
    for (const Journalled::Moment& m : journalled_->moments) ids.push_back(m.id);
    std::inplace_merge(ids.begin(), ids.begin() + files, ids.end());
  }
  if (ids.size() > kOutboxLimit) {
    const auto over = static_cast<std::ptrdiff_t>(ids.size() - kOutboxLimit);
    for (auto it = ids.begin(); it != ids.begin() + over; ++it) Remove(*it);
    ids.erase(ids.begin(), ids.begin() + over);
  }
  return ids;
}

std::optional<Event> Outbox::Read(const std::string& id) {
  if (Journalled::Moment* m = journalled_ ? journalled_->Find(id) : nullptr) {
    if (m->gone) return std::nullopt;
    return std::exchange(m->event, std::nullopt);
  }
  const std::string name = id + ".json";
  auto text = folder_->ReadFile(name);
  if (!text) return std::nullopt;
  auto e = detail::ParseEvent(*text);
  // An event is removed by its id: one that does not name its own file
  // could never leave, or would remove another file, so it counts as
  // unreadable.
  if (!e || e->ID != id) {
    (void)folder_->Remove(name);
    return std::nullopt;
  }
  return std::move(*e);
}

std::vector<Event> Outbox::Pending() {
  const std::vector<std::string> ids = Waiting(false);
  std::vector<Event> events;
  events.reserve(ids.size());
  for (const std::string& id : ids) {
    if (std::optional<Event> e = Read(id)) events.push_back(std::move(*e));
  }
  return events;
}

void Outbox::Remove(std::string_view id) {
  if (Journalled::Moment* m = journalled_ ? journalled_->Find(id) : nullptr) {
    m->gone = true;
    return;
  }
  if (!folder_) return RemoveEvent(coding_folder_, id);
  (void)folder_->Remove(std::string(id) + ".json");
}

}  // namespace trelvik::portal
