#include "portal/outbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "benchfile/find.hpp"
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

// The outbox's ".json" files, full paths sorted as text (oldest first).
std::vector<std::string> OutboxFiles(const std::string& outbox) {
  std::vector<std::string> files;
  DIR* d = ::opendir(outbox.c_str());
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    if (e->d_type == DT_DIR) continue;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      if (core::IsDir(core::Join(outbox, name))) continue;
    }
    files.push_back(core::Join(outbox, name));
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  return files;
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
bool WriteEvent(const std::string& outbox, const Event& e) {
  const std::string file = core::Join(outbox, e.ID + ".json");
  const std::string tmp = file + ".tmp";
  core::UniqueFd fd = OpenMaking(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return false;
  const bool written = core::WriteAll(fd.get(), e.JSON(true)).has_value() && fd.Close().has_value() &&
                       ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!written) (void)::unlink(tmp.c_str());
  return written;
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

std::string Dir(const std::string& coding_folder) { return core::Join(coding_folder, ".bench", "portal"); }

void Wire() { state::WriteObserver = &Noted; }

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
  const std::string last = core::Join(folder, "last", detail::LastName(session));
  // One descriptor serves both the read of the last moment and, when the
  // moment is new, its update: the hook runs inside every record write.
  // The file is written in place; a torn read only queues a moment twice.
  core::UniqueFd held;
  size_t held_size = 0;
  if (auto fd = core::Open(last, O_RDWR); fd) {
    held = std::move(*fd);
    char buf[4096];
    const ssize_t n = ::read(held.get(), buf, sizeof buf);
    if (n > 0) held_size = static_cast<size_t>(n);
    if (n >= 0 && std::string_view(buf, held_size) == key) return;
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

  // Not written, not remembered: the next write of the record tries again.
  if (!WriteEvent(core::Join(folder, "outbox"), e)) return;
  if (held) {
    if (::pwrite(held.get(), key.data(), key.size(), 0) == static_cast<ssize_t>(key.size()) && held_size > key.size()) {
      (void)::ftruncate(held.get(), static_cast<off_t>(key.size()));
    }
    return;
  }
  if (core::UniqueFd fd = OpenMaking(last, O_WRONLY | O_CREAT | O_TRUNC)) (void)core::WriteAll(fd.get(), key);
}

std::vector<Event> Pending(const std::string& coding_folder) {
  std::vector<Event> events;
  std::vector<std::string> files = OutboxFiles(core::Join(Dir(coding_folder), "outbox"));
  // The outbox is bounded here, where it is listed anyway, rather than by
  // the hook at every record write.
  if (files.size() > kOutboxLimit) {
    const size_t over = files.size() - kOutboxLimit;
    for (size_t i = 0; i < over; ++i) (void)::unlink(files[i].c_str());
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(over));
  }
  for (const std::string& file : files) {
    auto text = core::ReadFile(file);
    if (!text) continue;
    auto e = detail::ParseEvent(*text);
    if (!e) {
      (void)::unlink(file.c_str());
      continue;
    }
    events.push_back(std::move(*e));
  }
  return events;
}

void RemoveEvent(const std::string& coding_folder, std::string_view id) {
  const std::string file = core::Join(Dir(coding_folder), "outbox", std::string(id) + ".json");
  (void)::unlink(file.c_str());
}

}  // namespace trelvik::portal
