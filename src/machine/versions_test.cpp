/*
 * Tests the tool versions record: a write and read round trip with its exact text, the freshness
 * rule at the 24-hour edge and for missing, empty or malformed files, and which rows count as
 * behind.
 */
#include "machine/versions.hpp"

#include <gtest/gtest.h>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

class VersionsTest : public testing::TempDirTest {};

TEST_F(VersionsTest, WrittenAndReadBack) {
  // Empty fields are written as "-" and read back as empty, so the rows compare equal after the
  // round trip.
  const std::vector<VersionRow> rows = {{"git", "2.45.1", "", ""}, {"gh", "2.62.0", "2.63.1", "brew"}, {"codex", "", "", ""}};
  WriteVersions(dir(), rows, trelvik::testing::At("2025-03-04T05:06:07Z"));
  EXPECT_EQ(Read(".bench/tool-versions.md"),
            "Checked: 2025-03-04T05:06:07Z\ngit: 2.45.1 - -\ngh: 2.62.0 2.63.1 brew\ncodex: - - -\n");
  const VersionsRecord rec = ReadVersions(dir());
  EXPECT_TRUE(rec.read);
  EXPECT_EQ(rec.checked, trelvik::testing::At("2025-03-04T05:06:07Z"));
  EXPECT_EQ(rec.rows, rows);
}

// The last fresh case was checked one second under 24 hours before now and ends in CRLF; exactly
// 24 hours old is not fresh.
TEST_F(VersionsTest, Freshness) {
  const core::Time now = trelvik::testing::At("2025-03-05T05:06:06Z");
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool fresh;
  } cases[] = {
      {"missing", nullptr, false},
      {"empty file", "", false},
      {"no checked line", "gh: 1.0 - brew\n", false},
      {"unparsable checked", "Checked: yesterday\n", false},
      {"23:59:59 old", "Checked: 2025-03-04T05:06:07Z\r\n", true},
      {"24 hours old", "Checked: 2025-03-04T05:06:06Z\n", false},
  };
  // Each case starts with no file, so one case's file cannot leak into the next.
  for (const Case& c : cases) {
    (void)core::MakeDirs(Path(".bench"));
    (void)::unlink(Path(".bench/tool-versions.md").c_str());
    if (c.text != nullptr) Write(".bench/tool-versions.md", c.text);
    EXPECT_EQ(VersionsFresh(dir(), now), c.fresh) << c.name;
  }
  // An empty file still counts as read, with no rows, though it is never fresh without a Checked
  // line.
  Write(".bench/tool-versions.md", "");
  EXPECT_TRUE(ReadVersions(dir()).read);
  EXPECT_TRUE(ReadVersions(dir()).rows.empty());
}

// Only gh has a method and two versions that parse with installed lower; 22.1 against 22.1.0 is
// not behind.
TEST_F(VersionsTest, BehindNeedsAllThreeFieldsAndAnOrder) {
  const std::vector<VersionRow> rows = {
      {"git", "2.0.0", "", "brew"},       // no latest
      {"gh", "2.62.0", "2.63.1", "brew"},  // behind
      {"node", "22.1", "22.1.0", "brew"},  // equal
      {"claude", "1.0", "2.0", ""},        // no method
      {"codex", "dev", "0.5", "npm"},      // not a version
  };
  const std::vector<VersionRow> behind = Behind(rows);
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0].Tool, "gh");
}

}  // namespace
}  // namespace trelvik::machine
