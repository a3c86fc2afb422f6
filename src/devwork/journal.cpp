/*
 * Keeps the development link's records on disk: a key-colon-value settings file, one JSON journal
 * per execution, a presence counter and one lease file per execution. Every path is built from
 * Dir, and executions are named by a 32-digit hash prefix, so any execution id maps to a file name
 * of fixed length. Readers do not report errors: a missing or malformed file gives an empty map,
 * default settings or no journal. Every writer goes through WriteDurable, which makes the folder
 * first and then replaces the file whole with owner-only modes and a sync.
 */
#include "devwork/journal.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "devwork/canonical.hpp"

namespace trelvik::devwork {

using core::json::Node;

namespace {

// Passed as layouts to core::Format and core::Parse: the first writes journal times and the second
// reads them back.
constexpr std::string_view kRfc3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
constexpr std::string_view kRfc3339 = "2006-01-02T15:04:05Z07:00";

// A decimal whole number; out of range reads as the nearest limit, anything
// else as 0.
std::int64_t Decimal(std::string_view s) {
  // A single leading "+" is stripped, so "+7" reads as 7; any other non-integer text, including
  // the empty value of a missing key, gives 0.
  if (!IsInteger(s)) {
    if (s.starts_with("+") && IsInteger(s.substr(1))) s.remove_prefix(1);
    else return 0;
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Out-of-range input clamps by sign, so "99999999999999999999" gives INT64_MAX rather than 0.
  if (ec == std::errc::result_out_of_range) {
    return s.starts_with("-") ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  // A parse that stops early still yields 0, so a value only counts when the whole text is
  // consumed.
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// Hashing gives journal names a fixed length built from hex digits, whatever characters the
// execution id holds.
std::string Name32(std::string_view execution_id) { return hexSHA256(execution_id).substr(0, 32); }

}  // namespace

std::string Dir(const std::string& dev_root) { return benchfile::Layout(dev_root).Development(); }
std::string configPath(const std::string& dev_root) { return benchfile::Layout(dev_root).DevelopmentConfig(); }
std::string journalDir(const std::string& dev_root) { return core::Join(Dir(dev_root), "executions"); }
std::string JournalPath(const std::string& dev_root, std::string_view execution_id) {
  // The journal file and the execution folder share the same hash name and differ only by ".json".
  return core::Join(journalDir(dev_root), Name32(execution_id) + ".json");
}
std::string ExecutionDir(const std::string& dev_root, std::string_view execution_id) {
  return core::Join(journalDir(dev_root), Name32(execution_id));
}
std::string LeasePath(const std::string& dev_root, std::string_view execution_id) {
  return core::Join(ExecutionDir(dev_root, execution_id), "lease.md");
}

bool Config::Registered() const {
  return !Origin.empty() && RegistrationEpoch > 0 && !OwnerID.empty() && !OrganizationID.empty();
}

// An unreadable file gives an empty map, so every lookup a caller makes falls back to an empty
// value.
std::map<std::string, std::string> readKeyFile(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = core::ReadFile(path);
  if (!text) return out;
  // Line endings are normalised first, so CRLF files split into the same lines as LF files.
  const std::string plain = core::CrLfToLf(*text);
  for (std::string_view line : core::Split(plain, '\n')) {
    // Comments are detected after trimming, so indented "#" lines are skipped as well.
    if (core::TrimSpace(line).starts_with("#")) continue;
    const size_t colon = line.find(':');
    // Lines with no colon, or with nothing before it, carry no key and are dropped; for example
    // ":x" is skipped.
    if (colon == std::string_view::npos || colon == 0) continue;
    // Assignment overwrites, so when a key repeats the later line wins; keys are trimmed but keep
    // their case.
    out[std::string(core::TrimSpace(line.substr(0, colon)))] = std::string(core::TrimSpace(line.substr(colon + 1)));
  }
  return out;
}

Config ReadConfig(const std::string& dev_root) {
  auto keys = readKeyFile(configPath(dev_root));
  Config c;
  // operator[] yields an empty string for any absent key, so a missing line reads as an empty
  // field and the epoch reads as 0.
  c.Origin = keys["Origin"];
  c.EnrollmentRef = keys["EnrollmentRef"];
  c.LinkPage = keys["LinkPage"];
  c.RegistrationEpoch = Decimal(keys["RegistrationEpoch"]);
  c.OwnerID = keys["OwnerId"];
  c.OrganizationID = keys["OrganizationId"];
  c.MicrosoftClientID = keys["MicrosoftClientId"];
  c.MicrosoftTenant = keys["MicrosoftTenant"];
  return c;
}

trelvik::Status WriteConfig(const std::string& dev_root, const Config& cfg) {
  // The heading is always written, so even an empty Config produces a one-line file.
  std::string text = std::string(kConfigHeading) + "\n";
  // Empty values are left out; ReadConfig reads a missing line as empty, so the omission
  // round-trips to the same Config.
  auto line = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) text += std::string(key) + ": " + value + "\n";
  };
  line("Origin", cfg.Origin);
  line("EnrollmentRef", cfg.EnrollmentRef);
  line("LinkPage", cfg.LinkPage);
  // An epoch of 0 or below is omitted too, and the missing line reads back as 0.
  if (cfg.RegistrationEpoch > 0) line("RegistrationEpoch", std::to_string(cfg.RegistrationEpoch));
  line("OwnerId", cfg.OwnerID);
  line("OrganizationId", cfg.OrganizationID);
  line("MicrosoftClientId", cfg.MicrosoftClientID);
  line("MicrosoftTenant", cfg.MicrosoftTenant);
  // The whole file is replaced, so any key that Config does not hold, such as one added by hand,
  // is lost.
  return WriteDurable(configPath(dev_root), text);
}

trelvik::Status WriteDurable(const std::string& path, std::string_view bytes) {
  // TRY returns the error at once, so no file write is attempted when the folder cannot be made.
  TRY(core::MakeDirs(core::Dir(path), 0700));
  core::ReplaceOptions opts;
  // Owner-only modes: the folder gets 0700 and the file 0600; sync asks ReplaceFile to flush
  // before returning.
  opts.mode = 0600;
  opts.sync = true;
  return core::ReplaceFile(path, bytes, opts);
}

// Formats with fraction digits, so a sub-second Updated value survives a save and reload.
std::string Rfc3339(Time t) { return core::Format(t, kRfc3339Nano); }

std::optional<Time> ParseRfc3339(std::string_view text) {
  auto t = core::Parse(kRfc3339, text);
  if (!t) return std::nullopt;
  return *t;
}

// An empty phase counts as open; only the two terminal names close a journal.
bool Journal::Open() const { return Phase != "done" && Phase != "abandoned"; }

// Every field is written even when empty; an absent Pending or evidence becomes a default Node().
std::string Journal::Text() const {
  Node n = Node::Object();
  n.Set("execution_id", ExecutionID)
      .Set("work_digest", WorkDigest)
      .Set("work", Encode(Work))
      .Set("fence", Fence)
      .Set("phase", Phase)
      .Set("session", Session)
      .Set("repo_path", RepoPath)
      .Set("base", Base)
      .Set("worktree", Worktree)
      .Set("state_path", StatePath)
      .Set("dispatcher_pid", DispatcherPid)
      .Set("dispatcher_start", DispatcherStart)
      .Set("child_pid", ChildPid)
      .Set("child_start", ChildStart)
      .Set("sequence", Sequence)
      .Set("pending", Pending ? Encode(*Pending) : Node())
      .Set("server_state", ServerState)
      .Set("cancel_requested", CancelRequested)
      .Set("stop_reason", StopReason)
      .Set("evidence", evidence ? Encode(*evidence) : Node())
      .Set("updated", Rfc3339(Updated));
  return n.Dump(2);
}

// Updated is set before Text() runs, so the stored file carries the save time.
trelvik::Status Journal::Save(const std::string& dev_root, Time now) {
  Updated = now;
  return WriteDurable(JournalPath(dev_root, ExecutionID), Text());
}

std::optional<Journal> ReadJournal(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = ParseWire(*text);
  // Text that is not JSON, and any top-level value other than an object, both give no journal.
  if (!v || v->kind != Wire::Kind::kObject) return std::nullopt;
  Journal j;
  for (const auto& [key, m] : v->members) {
    // A null member keeps the field's default, so "fence": null reads as 0.
    if (m.kind == Wire::Kind::kNull) continue;
    auto text_of = [&](std::string& out) {
      if (m.kind != Wire::Kind::kString) return false;
      out = m.text;
      return true;
    };
    // WholeOf decides what counts as whole; the tests show that fractions, exponents, strings and
    // values past 64 bits are refused.
    auto whole = [&](std::int64_t& out) {
      auto n = WholeOf(m);
      if (n) out = *n;
      return n.has_value();
    };
    // A key that matches no branch keeps ok true, so unknown members are ignored rather than
    // rejected.
    bool ok = true;
    if (key == "execution_id") ok = text_of(j.ExecutionID);
    else if (key == "work_digest") ok = text_of(j.WorkDigest);
    else if (key == "work") ok = Decode(m, j.Work, false).has_value();
    else if (key == "fence") ok = whole(j.Fence);
    else if (key == "phase") ok = text_of(j.Phase);
    else if (key == "session") ok = text_of(j.Session);
    else if (key == "repo_path") ok = text_of(j.RepoPath);
    else if (key == "base") ok = text_of(j.Base);
    else if (key == "worktree") ok = text_of(j.Worktree);
    else if (key == "state_path") ok = text_of(j.StatePath);
    else if (key == "dispatcher_pid") ok = whole(j.DispatcherPid);
    else if (key == "dispatcher_start") ok = text_of(j.DispatcherStart);
    else if (key == "child_pid") ok = whole(j.ChildPid);
    else if (key == "child_start") ok = text_of(j.ChildStart);
    else if (key == "sequence") ok = whole(j.Sequence);
    else if (key == "pending") {
      EventRequest e;
      ok = Decode(m, e, false).has_value();
      if (ok) j.Pending = std::move(e);
    } else if (key == "server_state") ok = text_of(j.ServerState);
    else if (key == "cancel_requested") {
      // The boolean is copied even when the kind is wrong, but a non-bool member fails the whole
      // read below, so that copy is never returned.
      ok = m.kind == Wire::Kind::kBool;
      j.CancelRequested = m.boolean;
    } else if (key == "stop_reason") ok = text_of(j.StopReason);
    else if (key == "evidence") {
      devwork::Evidence e;
      ok = Decode(m, e, false).has_value();
      if (ok) j.evidence = std::move(e);
    } else if (key == "updated") {
      std::string t;
      ok = text_of(t);
      if (ok) {
        auto parsed = ParseRfc3339(t);
        ok = parsed.has_value();
        if (parsed) j.Updated = *parsed;
      }
    }
    // One member of the wrong kind rejects the whole journal rather than skipping that field.
    if (!ok) return std::nullopt;
  }
  // An id is required, so "{}" parses but yields no journal.
  if (j.ExecutionID.empty()) return std::nullopt;
  return j;
}

std::optional<Journal> LoadJournal(const std::string& dev_root, std::string_view execution_id) {
  return ReadJournal(JournalPath(dev_root, execution_id));
}

std::vector<Journal> Journals(const std::string& dev_root) {
  std::vector<Journal> out;
  // A missing executions folder gives an empty list.
  auto folder = core::Folder::Open(journalDir(dev_root));
  if (!folder) return out;
  for (const auto& e : folder->Entries()) {
    // Execution folders share this directory and are skipped as directories; a bare ".json" name
    // is too short to count.
    if (e.is_dir || e.name.size() <= 5 || !e.name.ends_with(".json")) continue;
    // Journals that cannot be read or are invalid are dropped without an error.
    if (auto j = ReadJournal(core::Join(folder->path(), e.name))) out.push_back(std::move(*j));
  }
  // stable_sort keeps the folder's listing order among journals with equal Updated.
  std::stable_sort(out.begin(), out.end(), [](const Journal& a, const Journal& b) { return a.Updated < b.Updated; });
  return out;
}

std::pair<std::int64_t, trelvik::Status> nextPresenceSequence(const std::string& dev_root, std::int64_t epoch) {
  const std::string path = core::Join(Dir(dev_root), "presence.md");
  auto keys = readKeyFile(path);
  // A missing file or key reads as 0 through Decimal.
  const std::int64_t stored = Decimal(keys["Sequence"]);
  // The count continues only within the same epoch: a stored "Epoch: 7, Sequence: 41" with epoch 7
  // gives 42, while a stored epoch of 6 restarts at 1.
  const std::int64_t next = Decimal(keys["Epoch"]) == epoch ? stored + 1 : 1;
  // The file is rewritten before the number is returned, so when the write succeeds the number is
  // on disk before any caller uses it.
  auto written =
      WriteDurable(path, "Epoch: " + std::to_string(epoch) + "\nSequence: " + std::to_string(next) + "\n");
  // The number is returned even when writing failed; the caller decides from the status whether to
  // use it.
  return {next, written};
}

// Uses the key names that readKeyFile and ReadLeaseDeadline expect, one per line.
std::string LeaseText(std::string_view execution_id, std::int64_t deadline) {
  return "Execution: " + std::string(execution_id) + "\nDeadline: " + std::to_string(deadline) + "\n";
}

std::optional<Time> ReadLeaseDeadline(const std::string& path) {
  auto keys = readKeyFile(path);
  auto it = keys.find("Deadline");
  if (it == keys.end()) return std::nullopt;
  const std::string& value = it->second;
  std::int64_t seconds = 0;
  // from_chars accepts no leading "+" and no trailing text; readKeyFile has already trimmed the
  // value.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Zero, negative, overflowing or non-numeric deadlines all read as none.
  if (ec != std::errc() || end != value.data() + value.size() || seconds <= 0) return std::nullopt;
  // The deadline is read as whole seconds from the epoch of Time's clock.
  return Time{std::chrono::seconds(seconds)};
}

}  // namespace trelvik::devwork
