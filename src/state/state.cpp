#include "state/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"

namespace trelvik::state {

namespace {

constexpr std::string_view kSuffix = ".state.md";
// Another process may write the same record at the same moment; each write
// gets its own unique temporary file with this suffix.
constexpr std::string_view kTempSuffix = ".tmp-trelvik";
constexpr auto kStaleAfter = std::chrono::seconds(900);

// The record's grammar, scanned by hand: records are read by the thousand
// for every menu, so this is the hot path of a board.
//
// A field is `^\s*([A-Za-z][A-Za-z0-9 _-]{0,20})\s*:\s*(.*?)\s*$` and fields
// on one line are separated by `\s{2,}` followed by such a key and a colon,
// where \s is blank, tab, line feed, form feed or carriage return. The
// scanners work on bytes, so a value with stray non-UTF-8 bytes reads like
// any other text.
bool IsGapSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsKeyChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-'; }

struct KeyMatch {
  std::string_view key;
  size_t after_colon = 0;
};

// A key and its colon starting exactly at `i`.
std::optional<KeyMatch> KeyAt(std::string_view s, size_t i) {
  if (i >= s.size() || !IsLetter(s[i])) return std::nullopt;
  size_t end = i + 1;
  while (end < s.size() && end - i < 21 && IsKeyChar(s[end])) ++end;
  size_t colon = end;
  while (colon < s.size() && IsGapSpace(s[colon])) ++colon;
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  return KeyMatch{s.substr(i, end - i), colon + 1};
}

// Calls `f` with each field piece of one line: the line is cut at every run
// of two or more white-space characters that a key and its colon follow.
template <class F>
void ForEachPiece(std::string_view line, F&& f) {
  size_t begin = 0;
  size_t search = 0;
  while (search + 1 < line.size()) {
    if (!IsGapSpace(line[search]) || !IsGapSpace(line[search + 1])) {
      ++search;
      continue;
    }
    const size_t runStart = search;
    size_t runEnd = search + 2;
    while (runEnd < line.size() && IsGapSpace(line[runEnd])) ++runEnd;
    if (runStart > begin && KeyAt(line, runEnd)) {
      f(line.substr(begin, runStart - begin));
      begin = runEnd;
    }
    search = runEnd;
  }
  f(line.substr(begin));
}

struct Field {
  std::string_view key;
  std::string_view value;
};

// One field piece: optional white space, the key, the colon, the trimmed value.
std::optional<Field> MatchField(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && IsGapSpace(piece[i])) ++i;
  const auto key = KeyAt(piece, i);
  if (!key) return std::nullopt;
  std::string_view value = piece.substr(key->after_colon);
  while (!value.empty() && IsGapSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsGapSpace(value.back())) value.remove_suffix(1);
  return Field{key->key, value};
}

// The canonical key a written key stands for: blanks, "_" and "-" removed,
// letter case ignored. Empty when it is no key of the record.
std::string_view CanonicalKey(std::string_view written) {
  static const auto lowered = [] {
    std::array<std::string, kKeyCount> t;
    for (size_t i = 0; i < kKeyCount; ++i) t[i] = core::AsciiLower(kKeys[i]);
    return t;
  }();
  char folded[32];
  size_t n = 0;
  for (char c : written) {
    if (c == ' ' || c == '_' || c == '-') continue;
    if (n == sizeof folded) return {};
    folded[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  const std::string_view want(folded, n);
  for (size_t i = 0; i < kKeyCount; ++i)
    if (lowered[i] == want) return kKeys[i];
  return {};
}

// A stored value as it is written: each run of line breaks becomes one
// blank, so a value never spills onto a second line, and the ends trimmed.
std::string OneLine(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '\r' || value[i] == '\n') {
      while (i < value.size() && (value[i] == '\r' || value[i] == '\n')) ++i;
      out += ' ';
    } else {
      out += value[i++];
    }
  }
  return std::string(core::TrimSpace(out));
}

bool write(const std::string& path, const Record& record) {
  if (path.empty() || !core::IsDir(core::Dir(path))) return false;
  // On any failure the record on disk stays as it was: a half-written
  // record is worse than a stale one, so nothing is ever written to the
  // path directly.
  return core::ReplaceFile(path, record.Text(), {.temp_suffix = std::string(kTempSuffix), .mode = 0644})
      .has_value();
}

proc::Liveness AliveOf(const Record* record, std::string_view bench, std::string_view pidKey,
                       std::string_view startKey) {
  if (record == nullptr || bench.empty() || !core::EqualFold(record->Get(key::kBench), bench)) return {};
  return proc::Alive(record->Get(pidKey), record->Get(startKey));
}

}  // namespace

namespace {

// The index of exactly `key` in kKeys, or kKeyCount.
size_t KeyIndex(std::string_view key) {
  for (size_t i = 0; i < kKeyCount; ++i)
    if (kKeys[i].data() == key.data() || kKeys[i] == key) return i;
  return kKeyCount;
}

}  // namespace

const std::string& Record::Get(std::string_view key) const {
  static const std::string empty;
  const size_t i = KeyIndex(key);
  if (i < kKeyCount) return (present_ >> i) & 1u ? values_[i] : empty;
  auto it = others_.find(key);
  return it == others_.end() ? empty : it->second;
}

void Record::Set(std::string_view key, std::string value) {
  const size_t i = KeyIndex(key);
  if (i < kKeyCount) {
    values_[i] = std::move(value);
    present_ |= 1u << i;
  } else {
    others_.insert_or_assign(std::string(key), std::move(value));
  }
}

bool Record::Has(std::string_view key) const {
  const size_t i = KeyIndex(key);
  return i < kKeyCount ? ((present_ >> i) & 1u) != 0 : others_.contains(key);
}

size_t Record::Size() const { return static_cast<size_t>(std::popcount(present_)) + others_.size(); }

std::map<std::string, std::string> Record::Fields() const {
  std::map<std::string, std::string> out(others_.begin(), others_.end());
  for (size_t i = 0; i < kKeyCount; ++i)
    if ((present_ >> i) & 1u) out.emplace(std::string(kKeys[i]), values_[i]);
  return out;
}

std::string Record::State() const { return core::Lower(core::TrimSpace(Get(key::kState))); }

std::string Record::Text() const {
  std::string out;
  for (std::string_view key : kKeys) {
    out += key;
    out += ": ";
    out += OneLine(Get(key));
    out += '\n';
  }
  return out;
}

Record New() { return Record{}; }

std::string PathFor(std::string_view sessionsFolder, std::string_view session) {
  if (sessionsFolder.empty() || session.empty()) return {};
  return core::Join(sessionsFolder, std::string(session) + std::string(kSuffix));
}

namespace detail {

std::vector<std::string_view> splitLine(std::string_view line) {
  std::vector<std::string_view> pieces;
  ForEachPiece(line, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

}  // namespace detail

std::optional<Record> Parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Record record;
  auto take = [&record](std::string_view piece) {
    const auto field = MatchField(piece);
    if (!field) return;
    const std::string_view canonical = CanonicalKey(field->key);
    if (!canonical.empty()) record.Set(canonical, std::string(field->value));  // a later occurrence wins
  };
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(':') != std::string_view::npos) ForEachPiece(line, take);
  }
  if (record.Size() == 0) return std::nullopt;
  return record;
}

std::optional<Record> Read(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return std::nullopt;
  auto record = Parse(*data);
  if (record) record->Path = path;
  return record;
}

bool Write(const std::string& path, const Record& record, const Observer& observer) {
  if (!write(path, record)) return false;
  if (observer) {
    // The observer feeds other subsystems; whatever goes wrong there must
    // not turn a stored record into a failed write.
    try {
      observer(path, record);
    } catch (...) {
    }
  }
  return true;
}

std::map<std::string, Record> ReadFolder(const std::string& folder) {
  std::map<std::string, Record> records;
  // Boards read every record of every sessions folder for each menu: names
  // are listed once and each file is opened relative to the folder.
  auto dir = core::Folder::Open(folder);
  if (!dir) return records;
  std::vector<std::string> names;
  for (const auto& entry : dir->Entries()) {
    if (entry.name.size() < kSuffix.size() || !entry.name.ends_with(kSuffix) || entry.is_dir) continue;
    names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  const std::string base = core::Clean(folder);
  for (const std::string& name : names) {
    auto data = dir->ReadFile(name);
    if (!data) continue;
    Add(records, base == "/" ? base + name : base + '/' + name, Parse(*data));
  }
  return records;
}

void Add(std::map<std::string, Record>& records, const std::string& path, std::optional<Record> record) {
  if (!record) return;
  record->Path = path;
  std::string name = record->Get(key::kSession);
  if (name.empty()) {
    name = core::Base(path);
    if (name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  }
  records.insert_or_assign(std::move(name), std::move(*record));
}

std::string Stamp(const context::Clock& clock) { return benchfile::Stamp(clock.Now()); }

bool Stale(const Record* record, const context::Clock& clock) {
  if (record == nullptr) return true;
  const auto updated = benchfile::ParseStamp(record->Get(key::kUpdated));
  if (!updated) return true;
  return clock.Now() - *updated > kStaleAfter;
}

proc::Liveness RunnerAlive(const Record* record, std::string_view bench) {
  return AliveOf(record, bench, "RunnerPid", "RunnerStart");
}

proc::Liveness ToolAlive(const Record* record, std::string_view bench) {
  return AliveOf(record, bench, "ToolPid", "ToolStart");
}

bool ProcessesGone(const Record* record, std::string_view bench) {
  const proc::Liveness runner = RunnerAlive(record, bench);
  if (!runner.known || runner.alive) return false;
  const proc::Liveness tool = ToolAlive(record, bench);
  return !(tool.known && tool.alive);
}

std::optional<std::string> AnyProcessAlive(const Record* record, std::string_view bench) {
  const proc::Liveness runner = RunnerAlive(record, bench);
  if (runner.known && runner.alive) return "its runner (pid " + record->Get(key::kRunnerPid) + ")";
  const proc::Liveness tool = ToolAlive(record, bench);
  if (tool.known && tool.alive) return "its tool (pid " + record->Get(key::kToolPid) + ")";
  return std::nullopt;
}

std::string AttemptOf(tool::Tool t, std::string_view id) {
  std::string value(tool::Word(t));
  value += ':';
  value += id;
  return value;
}

std::optional<tool::Tool> AttemptTool(std::string_view attempt) {
  const size_t colon = attempt.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return tool::Parse(attempt.substr(0, colon));
}

std::string AttemptID(std::string_view attempt, tool::Tool t) {
  const std::string_view word = tool::Word(t);
  if (attempt.starts_with(word) && attempt.substr(word.size()).starts_with(':')) attempt.remove_prefix(word.size() + 1);
  return std::string(attempt);
}

Reason ReasonKind(std::string_view reason) {
  if (reason.starts_with("out of credits")) return Reason::kOutOfCredits;
  if (reason.starts_with("waiting for a ")) return Reason::kWaitingForTurn;
  return Reason::kOther;
}

bool AwakeState(std::string_view state) {
  const std::string word = core::Lower(core::TrimSpace(state));
  return word == kQueued || word == kRunning || word == kStalled;
}

}  // namespace trelvik::state
