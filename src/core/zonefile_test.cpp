/*
 * Builds TZif zone files byte by byte and checks how ZoneRules::Parse, At and AtWallClock read
 * them, then loads real zones from the system database. ZoneFile lays out the header, change
 * times, type indices, type records and abbreviation characters. For version 2 it also puts an
 * empty 32-bit block in front and a footer rule behind. Sample is a zone with one skipped and one
 * repeated hour, shared by the period and wall-clock tests. The refusal cases are a good file cut
 * short, or files built with one field wrong.
 */
#include "core/zonefile.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace trelvik::core {

// Lets gtest print mismatched periods readably. It sits in trelvik::core so argument-dependent
// lookup finds it for ZonePeriod.
void PrintTo(const ZonePeriod& p, std::ostream* os) {
  *os << "[" << p.begin << ", " << p.end << ") " << p.offset << " " << p.abbrev;
}

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Writes the low `width` bytes most significant first, in two's complement. BigEndian(3600, 4)
// gives 00 00 0E 10, and BigEndian(-18000, 4) gives FF FF B9 B0.
std::string BigEndian(int64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((static_cast<uint64_t>(v) >> (i * 8)) & 0xff);
  return out;
}

// The six counts go in the order isut, isstd, leap, time, type, chars. Only the change, type and
// character counts are ever non-zero here.
std::string Header(char version, uint32_t changes, uint32_t types, uint32_t chars) {
  std::string h = "TZif";
  h += version;
  h += std::string(15, '\0');
  for (uint32_t n : {0u, 0u, 0u, changes, types, chars}) h += BigEndian(n, 4);
  return h;
}

// A zone file with 64-bit data (an empty 32-bit block before it) and the
// footer rule `footer`; `v1` writes the 32-bit form alone, with no footer.
std::string ZoneFile(const std::vector<std::pair<int64_t, uint8_t>>& changes,
                     const std::vector<std::pair<int, std::string>>& types, const std::string& footer,
                     bool v1 = false) {
  const int width = v1 ? 4 : 8;
  std::string chars;
  std::string infos;
  for (const auto& [offset, abbrev] : types) {
    // Each type record is a 4-byte offset, a zero DST flag and a one-byte index into chars, so the
    // abbreviations together must stay under 256 bytes.
    infos += BigEndian(offset, 4) + '\0' + static_cast<char>(chars.size());
    chars += abbrev + '\0';
  }
  std::string data = Header(v1 ? '\0' : '2', static_cast<uint32_t>(changes.size()),
                            static_cast<uint32_t>(types.size()), static_cast<uint32_t>(chars.size()));
  for (const auto& change : changes) data += BigEndian(change.first, width);
  for (const auto& change : changes) data += static_cast<char>(change.second);
  data += infos + chars;
  if (v1) return data;
  // The leading header has all counts zero, so the parser skips an empty 32-bit block and reads
  // the 64-bit header that opens data. The footer rule follows, framed by newlines.
  return Header('2', 0, 0, 0) + data + "\n" + footer + "\n";
}

// +1h "AAA" until T1, +2h "BBB" until T2, then the footer's +1h "AAA":
// a skipped hour at T1 and a repeated one at T2.
constexpr int64_t kT1 = 1'000'000;
constexpr int64_t kT2 = 2'000'000;
ZoneRules Sample() {
  // "AAA-1" is a POSIX TZ rule with no daylight time. POSIX writes offsets west-positive, so it
  // means one hour east.
  auto rules = ZoneRules::Parse(ZoneFile({{kT1, 1}, {kT2, 0}}, {{3600, "AAA"}, {7200, "BBB"}}, "AAA-1"));
  EXPECT_TRUE(rules.has_value()) << rules.error().message;
  return rules.value();
}

TEST(ZoneFileTest, PeriodsOfRecordedChangesAndFooter) {
  const ZoneRules z = Sample();
  struct Case {
    const char* name;
    int64_t t;
    ZonePeriod want;
  } cases[] = {
      {"before the first change", 0, {kMin, kT1, 3600, "AAA"}},
      {"at a change", kT1, {kT1, kT2, 7200, "BBB"}},
      {"just before a change", kT2 - 1, {kT1, kT2, 7200, "BBB"}},
      {"past the last change: the footer", kT2 + 99, {kT2, kMax, 3600, "AAA"}},
  };
  // A change's own second already belongs to the period it starts. Past the last change the footer
  // rule applies, with its begin clipped to that change and its end unbounded.
  for (const auto& c : cases) EXPECT_EQ(z.At(c.t), c.want) << c.name;
}

TEST(ZoneFileTest, WallClockReadingsAroundChanges) {
  const ZoneRules z = Sample();
  using Kind = WallClockPeriods::Kind;
  const ZonePeriod aaa{kMin, kT1, 3600, "AAA"};
  const ZonePeriod bbb{kT1, kT2, 7200, "BBB"};
  const ZonePeriod after{kT2, kMax, 3600, "AAA"};
  struct Case {
    const char* name;
    int64_t wall;
    Kind kind;
    ZonePeriod first;
    ZonePeriod second;
  } cases[] = {
      {"plain winter", 5000, Kind::kUnique, aaa, {}},
      {"last reading before the skip", kT1 + 3599, Kind::kUnique, aaa, {}},
      {"skipped", kT1 + 5000, Kind::kSkipped, aaa, bbb},
      {"first reading after the skip", kT1 + 7200, Kind::kUnique, bbb, {}},
      {"repeated", kT2 + 5000, Kind::kRepeated, bbb, after},
      {"after the repeat", kT2 + 7200, Kind::kUnique, after, {}},
  };
  for (const auto& c : cases) {
    const WallClockPeriods got = z.AtWallClock(c.wall);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.first, c.first) << c.name;
    // second is only compared for skipped and repeated readings, because a unique reading leaves
    // it empty. In the skipped case, kT1 + 5000 minus either offset lands outside that offset's
    // period.
    if (c.kind != Kind::kUnique) {
      EXPECT_EQ(got.second, c.second) << c.name;
    }
  }
}

TEST(ZoneFileTest, OldFormatAndFileWithoutChanges) {
  // 32-bit data alone: the last type holds for ever.
  auto old = ZoneRules::Parse(ZoneFile({{kT1, 1}}, {{0, "OLD"}, {-18000, "NEW"}}, "", true));
  ASSERT_TRUE(old.has_value()) << old.error().message;
  // Without a footer the last recorded type runs to kMax, so a time far past kT1 still gets "NEW".
  EXPECT_EQ(old->At(kT1 * 1000), (ZonePeriod{kT1, kMax, -18000, "NEW"}));
  // No changes and a rule: the rule throughout.
  auto fixed = ZoneRules::Parse(ZoneFile({}, {{19800, "IST"}}, "<+0530>-5:30"));
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message;
  // With no changes the rule governs even negative times. Its "+0530" abbreviation replaces the
  // type's "IST".
  EXPECT_EQ(fixed->At(-kT1).offset, 19800);
  EXPECT_EQ(fixed->At(-kT1).abbrev, "+0530");
}

TEST(ZoneFileTest, RefusesDamagedFiles) {
  const std::string good = ZoneFile({{kT1, 1}}, {{0, "A"}, {3600, "B"}}, "B-1");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a zone file", "# tzdb zone descriptions\n" + std::string(60, ' ')},
      {"cut short", good.substr(0, good.size() - 8)},
      {"no footer line", good.substr(0, good.size() - 1)},
      {"type out of range", ZoneFile({{kT1, 2}}, {{0, "A"}, {3600, "B"}}, "")},
      {"changes out of order", ZoneFile({{kT2, 0}, {kT1, 1}}, {{0, "A"}, {3600, "B"}}, "")},
      {"no types", ZoneFile({}, {}, "")},
      {"a rule that does not read", ZoneFile({}, {{0, "A"}}, "A-1B,Q")},
  };
  // "cut short" loses the footer and part of the data, and "no footer line" lacks only the closing
  // newline. The type index 2 points past two types.
  for (const auto& c : cases) EXPECT_FALSE(ZoneRules::Parse(c.bytes).has_value()) << c.name;
}

TEST(ZoneFileTest, LoadsFromTheSystemDatabase) {
  auto berlin = ZoneRules::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().message;
  // 2025-07-01 and, past any recorded change, 2100-07-01 and 2100-01-01.
  EXPECT_EQ(berlin->At(1751328000).abbrev, "CEST");
  // 2100 lies past Berlin's recorded changes, so these offsets come from the footer rule.
  EXPECT_EQ(berlin->At(4118083200).offset, 7200);
  EXPECT_EQ(berlin->At(4102444800).abbrev, "CET");
  // 2025-03-30 02:30 was skipped, 2025-10-26 02:30 came twice.
  EXPECT_EQ(berlin->AtWallClock(1743301800).kind, WallClockPeriods::Kind::kSkipped);
  EXPECT_EQ(berlin->AtWallClock(1761445800).kind, WallClockPeriods::Kind::kRepeated);
  // Summer in the south: Sydney in January 2100.
  auto sydney = ZoneRules::Load("Australia/Sydney");
  ASSERT_TRUE(sydney.has_value()) << sydney.error().message;
  // The footer rule also handles a southern zone, where January is daylight time: 11 hours east.
  EXPECT_EQ(sydney->At(4102444800).offset, 11 * 3600);

  // Most of these names fail PlainName: the empty name, the absolute path, ".." parts, the empty
  // part in "//" and the trailing space. "Nowhere/Special" and "zone.tab" pass that check but fail
  // when read or parsed.
  for (const char* name : {"", "Nowhere/Special", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin",
                           "Europe//Berlin", "zone.tab", "Europe/Berlin "})
    EXPECT_FALSE(ZoneRules::Load(name).has_value()) << name;
}

}  // namespace
}  // namespace trelvik::core
