/*
 * Checks ParsePlist with a table of cases and checks that inputs with no dictionary give no root.
 * Each case holds a small XML text, a path of keys and the text expected at the end of that path.
 * The helper walks Get one key at a time and turns an absent node or a dictionary into marker
 * strings, so one string comparison covers values, nesting and absence alike.
 */
#include "machine/plist.hpp"

#include <gtest/gtest.h>

namespace trelvik::machine {
namespace {

// The text of the value at a path of keys, "<none>" when absent and
// "<dict>" for a dictionary.
std::string at(const PlistNode* node, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    node = node ? node->Get(k) : nullptr;
  }
  if (node == nullptr) return "<none>";
  // A dictionary reports "<dict>" whatever its Text holds, so a path that stops at a dict never
  // compares character data.
  return node->Dict ? "<dict>" : node->Text;
}

TEST(PlistTest, ReadsDictionariesAndValueTexts) {
  struct Case {
    std::string what;
    std::string xml;
    std::vector<std::string> path;
    std::string want;
  };
  // A key's surrounding blanks are trimmed but a value's are kept, as the first two cases show.
  // The malformed cases still expect a root, because their first dict was opened before the bad
  // token.
  const std::vector<Case> cases = {
      {"a key with blanks and line breaks around it",
       "<dict><key>\n  Font \t</key><string>x</string></dict>",
       {"Font"},
       "x"},
      {"a value keeps its white space",
       "<dict><key>a</key><data>\n\tAB\n\tCD\n</data></dict>",
       {"a"},
       "\n\tAB\n\tCD\n"},
      {"entities are resolved",
       "<dict><key>a&amp;b</key><string>&lt;R&amp;D&gt; &#x41;&#66;</string></dict>",
       {"a&b"},
       "<R&D> AB"},
      {"true and false have empty texts", "<dict><key>t</key><true/><key>f</key><false/></dict>", {"t"}, ""},
      {"a nested dict",
       "<dict><key>W</key><dict><key>K</key><dict><key>x</key><integer>1</integer></dict></dict></dict>",
       {"W", "K", "x"},
       "1"},
      {"the key after a nested dict is the outer one again",
       "<dict><key>W</key><dict><key>in</key><string>1</string></dict><string>2</string></dict>",
       {"W"},
       "2"},
      {"a later value replaces an earlier one",
       "<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>",
       {"a"},
       "2"},
      {"an array ends as its last item",
       "<dict><key>l</key><array><string>1</string><string>2</string></array></dict>",
       {"l"},
       "2"},
      {"a dict in an array lies under the array's key",
       "<dict><key>l</key><array><dict><key>x</key><string>in</string></dict></array></dict>",
       {"l", "x"},
       "in"},
      {"only the first top-level dict is the root",
       "<plist><dict><key>a</key><string>1</string></dict><dict><key>a</key><string>2</string></dict></plist>",
       {"a"},
       "1"},
      {"declarations, comments and CDATA",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [ <!ENTITY x \"y\"> ]><!-- <dict> -->"
       "<dict><key>a</key><string><![CDATA[<&>]]></string></dict>",
       {"a"},
       "<&>"},
      {"reading stops at the first malformed token, keeping what was read",
       "<dict><key>a</key><string>1</string><key>b</key><string>2</sting><key>c</key><string>3</string></dict>",
       {"a"},
       "1"},
      {"... and nothing after it",
       "<dict><key>a</key><string>1</string><key>b</key><string>2</sting></dict>",
       {"b"},
       "<none>"},
      {"an unknown entity is malformed",
       "<dict><key>a</key><string>1</string><key>b</key><string>&nbsp;</string>",
       {"b"},
       "<none>"},
      {"an unfinished document keeps its start", "<dict><key>a</key><string>1</string><key>b</key><str", {"a"}, "1"},
  };
  for (const auto& c : cases) {
    // Labels any failure in this iteration with the case description, since the assertions
    // themselves name no case.
    SCOPED_TRACE(c.what);
    const auto root = ParsePlist(c.xml);
    // ASSERT_NE returns from the whole test, so a case that yields no root also hides every case
    // after it.
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(at(root.get(), c.path), c.want);
  }
}

TEST(PlistTest, NoDictGivesNoRoot) {
  // An empty string, a top-level array, plain text and an unfinished "<dict" tag all yield null:
  // the tag must be complete for a dict to count as seen.
  for (const std::string xml : {"", "<plist><array><string>x</string></array></plist>", "not xml", "<dict"}) {
    EXPECT_EQ(ParsePlist(xml), nullptr) << xml;
  }
}

}  // namespace
}  // namespace trelvik::machine
