#include "core/zonefile.hpp"

#include <date/date.h>
#include <date/tz.h>
// ptz.h names hh_mm_ss unqualified under `using namespace date` and
// `std::chrono` at once, which C++20's std::chrono::hh_mm_ss makes
// ambiguous; a declaration in its own namespace settles it.
namespace Posix {
using ::date::hh_mm_ss;
}
#include <date/ptz.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::core {

namespace {

constexpr std::string_view kDatabase = "/usr/share/zoneinfo";
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Type {
  int offset = 0;
  std::string abbrev;
};

// Big-endian fields of a zone file, read front to back.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool Take(size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  template <typename T>
  bool Number(size_t width, T& out) {
    std::string_view b;
    if (!Take(width, b)) return false;
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    // Sign-extend fields narrower than 64 bits.
    if (width < 8 && (v >> (width * 8 - 1)) != 0) v |= ~uint64_t{0} << (width * 8);
    out = static_cast<T>(static_cast<int64_t>(v));
    return true;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

struct Counts {
  uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool ReadHeader(Reader& r, char& version, Counts& n) {
  std::string_view magic, v, unused;
  if (!r.Take(4, magic) || magic != "TZif" || !r.Take(1, v) || !r.Take(15, unused)) return false;
  version = v[0];
  return r.Number(4, n.isut) && r.Number(4, n.isstd) && r.Number(4, n.leap) && r.Number(4, n.time) &&
         r.Number(4, n.type) && r.Number(4, n.chars);
}

}  // namespace

struct ZoneRules::Impl {
  std::vector<int64_t> changes;  // ascending
  std::vector<uint8_t> change_types;
  std::vector<Type> types;
  // The rule past the last change, from the file's footer.
  std::optional<Posix::time_zone> rule;

  ZonePeriod Recorded(size_t type, int64_t begin, int64_t end) const {
    return {begin, end, types[type].offset, types[type].abbrev};
  }

  ZonePeriod FromRule(int64_t t) const {
    const date::sys_info info = rule->get_info(date::sys_seconds(std::chrono::seconds(t)));
    ZonePeriod p{info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
                 static_cast<int>(info.offset.count()), info.abbrev};
    // A rule without daylight saving time holds from the first to the last
    // day date can name: for ever.
    static const int64_t never = date::sys_seconds(date::sys_days(date::year::max() / date::January / 1))
                                     .time_since_epoch()
                                     .count();
    if (p.end >= never) p.end = kMax;
    if (p.begin <= -never) p.begin = kMin;
    if (!changes.empty()) p.begin = std::max(p.begin, changes.back());
    return p;
  }
};

ZoneRules::ZoneRules(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Result<ZoneRules> ZoneRules::Parse(std::string_view bytes) {
  const auto bad = Fail("not a zone file");
  Reader r(bytes);
  char version = 0;
  Counts n;
  if (!ReadHeader(r, version, n)) return bad;
  size_t width = 4;
  if (version >= '2') {
    // Version 2 and later repeat the data with 64-bit times after the
    // 32-bit block, and end with a rule for the times after the last change.
    std::string_view skipped;
    const size_t v1 = size_t{n.time} * 5 + size_t{n.type} * 6 + n.chars + size_t{n.leap} * 8 + n.isstd + n.isut;
    if (!r.Take(v1, skipped) || !ReadHeader(r, version, n)) return bad;
    width = 8;
  }
  if (n.type == 0 || n.type > 256) return bad;

  auto impl = std::make_shared<Impl>();
  impl->changes.resize(n.time);
  impl->change_types.resize(n.time);
  for (int64_t& t : impl->changes)
    if (!r.Number(width, t)) return bad;
  for (uint8_t& i : impl->change_types)
    if (!r.Number(1, i) || i >= n.type) return bad;
  if (!std::is_sorted(impl->changes.begin(), impl->changes.end())) return bad;
  std::vector<std::pair<int32_t, uint8_t>> infos(n.type);
  for (auto& [offset, abbrev_at] : infos) {
    uint8_t dst = 0;
    if (!r.Number(4, offset) || !r.Number(1, dst) || !r.Number(1, abbrev_at)) return bad;
  }
  std::string_view chars, tail;
  if (!r.Take(n.chars, chars) || !r.Take(size_t{n.leap} * (width + 4) + n.isstd + n.isut, tail)) return bad;
  for (const auto& [offset, abbrev_at] : infos) {
    if (abbrev_at >= chars.size()) return bad;
    const std::string_view from = chars.substr(abbrev_at);
    impl->types.push_back({offset, std::string(from.substr(0, from.find('\0')))});
  }

  if (width == 8) {
    // The footer: "\n" rule "\n", where an empty rule means none.
    const std::string_view rest = r.Rest();
    if (rest.size() < 2 || rest.front() != '\n') return bad;
    const size_t close = rest.find('\n', 1);
    if (close == std::string_view::npos) return bad;
    const std::string_view rule = rest.substr(1, close - 1);
    if (!rule.empty()) {
      try {
        impl->rule.emplace(std::string(rule));
      } catch (const std::exception&) {
        return bad;
      }
    }
  }
  return ZoneRules(std::move(impl));
}

ZonePeriod ZoneRules::At(int64_t t) const {
  const Impl& z = *impl_;
  const auto after = std::upper_bound(z.changes.begin(), z.changes.end(), t);
  if (after == z.changes.begin()) {
    // Before the first change (or with none): a file with a rule and no
    // changes follows the rule throughout; otherwise the first type holds.
    if (z.changes.empty() && z.rule) return z.FromRule(t);
    return z.Recorded(0, kMin, z.changes.empty() ? kMax : z.changes.front());
  }
  const size_t i = static_cast<size_t>(after - z.changes.begin()) - 1;
  if (after != z.changes.end()) return z.Recorded(z.change_types[i], z.changes[i], *after);
  if (z.rule) return z.FromRule(t);
  return z.Recorded(z.change_types[i], z.changes[i], kMax);
}

WallClockPeriods ZoneRules::AtWallClock(int64_t wall) const {
  // Offsets are under a day and a zone keeps each offset far longer, so the
  // period at the reading taken as UTC and its two neighbours hold every
  // period the reading can fall in.
  const ZonePeriod mid = At(wall);
  std::vector<ZonePeriod> around;
  if (mid.begin != kMin) around.push_back(At(mid.begin - 1));
  around.push_back(mid);
  if (mid.end != kMax) around.push_back(At(mid.end));

  std::vector<const ZonePeriod*> hits;
  for (const ZonePeriod& p : around) {
    const int64_t t = wall - p.offset;
    if (p.begin <= t && t < p.end) hits.push_back(&p);
  }
  if (hits.size() == 1) return {WallClockPeriods::Kind::kUnique, *hits[0], {}};
  if (hits.size() >= 2) return {WallClockPeriods::Kind::kRepeated, *hits[0], *hits[1]};
  // Skipped: the change whose period before ends before the reading and
  // whose period after starts after it.
  for (size_t i = 0; i + 1 < around.size(); ++i) {
    const ZonePeriod& a = around[i];
    const ZonePeriod& b = around[i + 1];
    if (wall - a.offset >= a.end && wall - b.offset < b.begin)
      return {WallClockPeriods::Kind::kSkipped, a, b};
  }
  return {WallClockPeriods::Kind::kUnique, mid, {}};
}

namespace {

// Zones read so far, by name; the machine's zone under "".
std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, ZoneRules, std::less<>>& Cache() {
  static std::map<std::string, ZoneRules, std::less<>> cache;
  return cache;
}

// A zone name is a relative path of plain words: "America/Argentina/Salta",
// "Etc/GMT+3".
bool PlainName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<ZoneRules> Remember(std::string_view key, Result<ZoneRules> rules) {
  if (!rules) return rules;
  const std::lock_guard lock(CacheMutex());
  return Cache().try_emplace(std::string(key), *rules).first->second;
}

std::optional<ZoneRules> Remembered(std::string_view key) {
  const std::lock_guard lock(CacheMutex());
  const auto found = Cache().find(key);
  if (found == Cache().end()) return std::nullopt;
  return found->second;
}

Result<ZoneRules> ReadZoneFile(const std::string& path) {
  const std::string bytes = TRY(ReadFile(path));
  auto rules = ZoneRules::Parse(bytes);
  if (!rules) return Fail("reading zone file " + path + ": " + rules.error().message);
  return rules;
}

}  // namespace

Result<ZoneRules> ZoneRules::Load(std::string_view name) {
  if (!PlainName(name)) return Fail("unknown time zone \"" + std::string(name) + "\"");
  if (auto known = Remembered(name)) return *known;
  return Remember(name, ReadZoneFile(Join(kDatabase, name)));
}

Result<ZoneRules> ZoneRules::LoadLocal() {
  if (auto known = Remembered("")) return *known;
  auto rules = ReadZoneFile("/etc/localtime");
  if (!rules) {
    auto named = ReadFile("/etc/timezone");
    if (!named) return rules;
    rules = Load(TrimSpace(*named));
  }
  return Remember("", std::move(rules));
}

}  // namespace trelvik::core
