#include "capacity/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "capacity/folder.hpp"
#include "capacity/machine.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "proc/proc.hpp"

namespace trelvik::capacity {

namespace {

constexpr std::string_view kStampLayout = "2006-01-02T15:04:05Z07:00";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool processAlive(int pid, const std::string& start) {
  return proc::Alive(std::to_string(pid), start).alive;
}

}  // namespace

bool Entry::Live() const {
  if (Pid <= 0) return false;
  if (processAlive(Pid, Start)) return true;
  // The runner may have died while the coding tool it started works on.
  return Child > 0 && !ChildStart.empty() && processAlive(Child, ChildStart);
}

std::string WaitingReason(std::string_view what) { return "waiting: " + std::string(what); }

HoldReason HoldReasonKind(std::string_view reason) {
  if (reason.starts_with("waiting: ") || reason.starts_with(kNeedsPerson)) return HoldReason::kOnPurpose;
  if (reason == kChildWork) return HoldReason::kChildWork;
  return HoldReason::kOther;
}

std::string Verdict::Reason(std::string_view kind) const {
  if (Granted) return "";
  const int holders = static_cast<int>(Holders.size());
  if (!Pressure.empty() && holders < Limit) {
    return "waiting for a " + std::string(kind) + " - the bench is under " + Pressure;
  }
  std::string text = "waiting for a " + std::string(kind) + " - " + std::to_string(holders) +
                     " of " + std::to_string(Limit) + " in use";
  if (!Holders.empty()) {
    text += " (";
    for (size_t i = 0; i < Holders.size(); ++i) {
      if (i > 0) text += ", ";
      const Entry& h = Holders[i];
      text += h.Session.empty() ? h.Command : h.Session;
    }
    text += ")";
  }
  if (Ahead > 0) text += ", " + std::to_string(Ahead) + " ahead";
  return text;
}

ChildRef ChildStamp(int pid) {
  if (pid <= 0) return {};
  const auto start = proc::StartTime(pid);
  if (!start || *start == Time{}) return {};
  return {pid, proc::FormatStamp(*start)};
}

namespace detail {

std::string stamp(Time t) { return core::Format(t, kStampLayout, core::Zone::Utc()); }

Time parseStamp(std::string_view text) {
  auto t = core::Parse(kStampLayout, text);
  return t ? *t : Time{};
}

std::string safeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

std::string slotKey(const Entry& e) { return safeName(e.Session); }

std::string heavyKey(const Entry& e) { return std::to_string(e.Pid); }

std::string entryPath(const std::string& folder, const std::string& key) {
  return core::Join(folder, key + ".json");
}

std::string encode(const Entry& e) {
  core::json::Node j = core::json::Node::Object();
  j.Set("session", e.Session);
  if (!e.Tool.empty()) j.Set("tool", e.Tool);
  if (!e.Command.empty()) j.Set("command", e.Command);
  j.Set("pid", e.Pid).Set("start", e.Start).Set("phase", e.Phase).Set("since", e.Since);
  if (!e.Queued.empty()) j.Set("queued", e.Queued);
  if (!e.Reason.empty()) j.Set("reason", e.Reason);
  if (e.Child != 0) j.Set("child", e.Child);
  if (!e.ChildStart.empty()) j.Set("child_start", e.ChildStart);
  // A command cut at a byte count may end inside a character: replace the
  // broken bytes rather than lose the entry.
  return j.Dump() + "\n";
}

// A field of the wrong type, or a number that does not fit, spoils the entry.
std::optional<Entry> decode(std::string_view text) {
  const auto doc = core::json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  const core::json::Value j = doc->Root();
  Entry e;
  const bool ok = j.Read("session", e.Session) && j.Read("tool", e.Tool) && j.Read("command", e.Command) &&
                  j.Read("pid", e.Pid) && j.Read("start", e.Start) && j.Read("phase", e.Phase) &&
                  j.Read("since", e.Since) && j.Read("queued", e.Queued) && j.Read("reason", e.Reason) &&
                  j.Read("child", e.Child) && j.Read("child_start", e.ChildStart);
  if (!ok) return std::nullopt;
  return e;
}

std::vector<Entry> readDir(const std::string& folder) {
  auto dir = core::Folder::Open(folder);
  if (!dir) return {};
  std::vector<std::string> names;
  for (const auto& item : dir->Entries()) {
    // Writers' temporary files do not end in ".json" and are skipped here.
    if (!item.is_dir && endsWith(item.name, ".json")) names.push_back(item.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<Entry> entries;
  for (const auto& name : names) {
    auto text = dir->ReadFile(name);
    if (!text) continue;
    if (auto e = decode(*text)) entries.push_back(std::move(*e));
  }
  return entries;
}

trelvik::Status writeEntry(const std::string& path, const Entry& e) {
  TRY(core::MakeDirs(core::Dir(path), 0755));
  // Each writer gets its own uniquely named temporary file, renamed over
  // the entry, so a reader sees the old or the new entry whole.
  core::ReplaceOptions opts;
  opts.mode = 0644;
  return core::ReplaceFile(path, encode(e), opts);
}

std::vector<Entry> prune(const Machine& machine, const std::string& folder, const KeyFn& key) {
  std::vector<Entry> live;
  std::vector<Entry> dead;
  for (auto& e : readDir(folder)) {
    (machine.Alive(e) ? live : dead).push_back(std::move(e));
  }
  std::set<std::string> liveKeys;
  for (const Entry& e : live) liveKeys.insert(key(e));
  for (const Entry& e : dead) {
    // The file removed is the one named by the dead entry's key, which is
    // not always the file it was read from; it is kept when a live entry
    // with that key was read, since it may be that entry's file. A failed
    // removal only means the dead entry is found again next time.
    const std::string k = key(e);
    if (liveKeys.count(k) == 0) std::remove(entryPath(folder, k).c_str());
  }
  return live;
}

Result<Verdict> try_(const Machine& machine, const std::string& coding_folder, const std::string& folder,
                     std::string_view kind, const KeyFn& key, int limit, Entry asking,
                     const std::string& pressure, Time now) {
  Verdict verdict;
  verdict.Limit = limit;
  TRY(withLock(coding_folder, [&]() -> trelvik::Status {
    const std::vector<Entry> live = prune(machine, folder, key);
    const std::string myKey = key(asking);

    const Entry* mine = nullptr;
    for (const Entry& e : live) {
      if (key(e) == myKey) mine = &e;
    }
    const bool mineSamePid = mine != nullptr && mine->Pid == asking.Pid;

    // Asking again while holding the slot changes nothing.
    if (mineSamePid && mine->Phase == kActive) {
      verdict.Granted = true;
      return {};
    }
    if (mineSamePid && asking.Child == 0) {
      asking.Child = mine->Child;
      asking.ChildStart = mine->ChildStart;
    }
    // A waiter keeps its place in the queue across tries.
    if (asking.Queued.empty()) asking.Queued = stamp(now);
    if (mineSamePid && mine->Phase == kWaiting && !mine->Queued.empty()) {
      asking.Queued = mine->Queued;
    }
    const Time queued = parseStamp(asking.Queued);

    for (const Entry& e : live) {
      const std::string k = key(e);
      if (k == myKey) continue;  // replaced by the entry written below
      if (e.Phase == kActive) {
        verdict.Holders.push_back(e);
      } else if (e.Phase == kWaiting) {
        // Stamps are to the second, so ties are common: the smaller key goes
        // first. A missing or unreadable queue time counts as earliest.
        const Time other = parseStamp(e.Queued);
        if (other < queued || (other == queued && k < myKey)) ++verdict.Ahead;
      }
    }

    const int free = limit - static_cast<int>(verdict.Holders.size());
    const bool slotFree = free > 0 && verdict.Ahead < free;
    if (slotFree && pressure.empty()) {
      asking.Phase = std::string(kActive);
      asking.Since = stamp(now);
      asking.Reason.clear();
      verdict.Granted = true;
      return writeEntry(entryPath(folder, myKey), asking);
    }

    if (slotFree) verdict.Pressure = pressure;
    asking.Since = (mine != nullptr && mine->Phase == kWaiting) ? mine->Since : stamp(now);
    asking.Phase = std::string(kWaiting);
    asking.Reason = verdict.Reason(kind);
    return writeEntry(entryPath(folder, myKey), asking);
  }));
  return verdict;
}

trelvik::Status updateEntry(const std::string& coding_folder, const std::string& path, int pid,
                   const std::function<void(Entry&)>& change) {
  if (!core::Exists(path)) return {};
  return withLock(coding_folder, [&]() -> trelvik::Status {
    auto text = core::ReadFile(path);
    if (!text) return {};
    auto e = decode(*text);
    if (!e) return {};
    if (pid > 0 && pid != e->Pid) return {};
    change(*e);
    return writeEntry(path, *e);
  });
}

}  // namespace detail
}  // namespace trelvik::capacity
