#include "state/state.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"

namespace trelvik::state {

Observer WriteObserver;

namespace {

constexpr std::string_view kSuffix = ".state.md";
// Another process may write the same record at the same moment; each write
// gets its own unique temporary file with this suffix.
constexpr std::string_view kTempSuffix = ".tmp-trelvik";
constexpr auto kStaleAfter = std::chrono::seconds(900);

// The patterns only name ASCII classes; reading bytes as Latin-1 lets a
// value with stray non-UTF-8 bytes match like any other text.
RE2::Options ByteOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

// One field: a key-like word, a colon and the value.
const RE2& FieldPattern() {
  static const RE2 re(R"(^\s*([A-Za-z][A-Za-z0-9 _-]{0,20})\s*:\s*(.*?)\s*$)", ByteOptions());
  return re;
}

// Lower-cased canonical key -> canonical key.
const std::unordered_map<std::string, std::string_view>& KeyLookup() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string_view> t;
    for (std::string_view key : kKeys) t.emplace(core::AsciiLower(key), key);
    return t;
  }();
  return table;
}

// The canonical key a written key stands for: blanks, "_" and "-" removed,
// letter case ignored. Empty when it is no key of the record.
std::string_view CanonicalKey(std::string_view written) {
  std::string folded;
  for (char c : written) {
    if (c != ' ' && c != '_' && c != '-') folded += c;
  }
  const auto& table = KeyLookup();
  auto it = table.find(core::AsciiLower(folded));
  return it == table.end() ? std::string_view() : it->second;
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
  if (record == nullptr || bench.empty() || !core::EqualFold(record->Get("Bench"), bench)) return {};
  return proc::Alive(record->Get(pidKey), record->Get(startKey));
}

}  // namespace

std::string Record::Get(std::string_view key) const {
  auto it = Fields.find(std::string(key));
  return it == Fields.end() ? std::string() : it->second;
}

void Record::Set(std::string_view key, std::string value) { Fields[std::string(key)] = std::move(value); }

std::string Record::State() const { return core::Lower(core::TrimSpace(Get("State"))); }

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
  static const RE2 gap(R"(\s{2,})", ByteOptions());
  static const RE2 keyAhead(R"(^[A-Za-z][A-Za-z0-9 _-]{0,20}\s*:)", ByteOptions());
  std::vector<std::string_view> pieces;
  size_t begin = 0;
  size_t search = 0;
  re2::StringPiece run;
  while (search < line.size() && gap.Match(line, search, line.size(), RE2::UNANCHORED, &run, 1)) {
    const size_t runStart = static_cast<size_t>(run.data() - line.data());
    const size_t runEnd = runStart + run.size();
    if (runStart > begin && RE2::PartialMatch(line.substr(runEnd), keyAhead)) {
      pieces.push_back(line.substr(begin, runStart - begin));
      begin = runEnd;
    }
    search = runEnd;
  }
  pieces.push_back(line.substr(begin));
  return pieces;
}

}  // namespace detail

std::optional<Record> Parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Record record;
  std::string key;
  std::string value;
  for (std::string_view line : core::Lines(text)) {
    if (line.find(':') == std::string_view::npos) continue;
    for (std::string_view piece : detail::splitLine(line)) {
      if (!RE2::PartialMatch(piece, FieldPattern(), &key, &value)) continue;
      const std::string_view canonical = CanonicalKey(key);
      if (canonical.empty()) continue;
      record.Set(canonical, value);  // a later occurrence wins
    }
  }
  if (record.Fields.empty()) return std::nullopt;
  return record;
}

std::optional<Record> Read(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return std::nullopt;
  auto record = Parse(*data);
  if (record) record->Path = path;
  return record;
}

bool Write(const std::string& path, const Record& record) {
  if (!write(path, record)) return false;
  if (WriteObserver) {
    // The observer feeds other subsystems; whatever goes wrong there must
    // not turn a stored record into a failed write.
    try {
      WriteObserver(path, record);
    } catch (...) {
    }
  }
  return true;
}

std::map<std::string, Record> ReadFolder(const std::string& folder) {
  std::map<std::string, Record> records;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return records;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    std::error_code typeError;
    if (entry.is_directory(typeError)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = core::Join(folder, name);
    Add(records, path, Read(path));
  }
  return records;
}

void Add(std::map<std::string, Record>& records, const std::string& path, std::optional<Record> record) {
  if (!record) return;
  record->Path = path;
  std::string name = record->Get("Session");
  if (name.empty()) {
    name = core::Base(path);
    if (name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  }
  records.insert_or_assign(std::move(name), std::move(*record));
}

std::string Stamp() { return benchfile::Stamp(benchfile::Now()); }

bool Stale(const Record* record) {
  if (record == nullptr) return true;
  const auto updated = benchfile::ParseStamp(record->Get("Updated"));
  if (!updated) return true;
  return benchfile::Now() - *updated > kStaleAfter;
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
  if (runner.known && runner.alive) return "its runner (pid " + record->Get("RunnerPid") + ")";
  const proc::Liveness tool = ToolAlive(record, bench);
  if (tool.known && tool.alive) return "its tool (pid " + record->Get("ToolPid") + ")";
  return std::nullopt;
}

bool AwakeState(std::string_view state) {
  const std::string word = core::Lower(core::TrimSpace(state));
  return word == "queued" || word == "running" || word == "stalled";
}

}  // namespace trelvik::state
