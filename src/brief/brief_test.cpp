/*
 * Tests for the brief reader. Table tests pin each grammar rule of field lines, headings, launcher
 * text, Repo/After/Owns values and session names. Robustness tests feed odd and random bytes and
 * check only that calls return. A `reference` namespace rebuilds the reader from RE2 patterns, and
 * a randomized test requires the hand scanners to agree with it on every generated text. A last
 * test reads a session file written to a temporary directory through the public functions.
 */
#include "brief/brief.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "core/files.hpp"
#include "core/text.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::brief {
namespace {

using Lines = std::vector<std::string>;
using Paths = std::vector<std::string>;

TEST(BriefFieldsTest, GetTakesFirstNonEmptyKeyInOrder) {
  const Fields f{{"repo", ""}, {"repos", "a, b"}, {"tool", "codex"}};
  EXPECT_EQ(f.Get("repo", "repos"), "a, b");  // an empty value counts as absent
  EXPECT_EQ(f.Get("tool", "repos"), "codex");
  EXPECT_EQ(f.Get("model"), "");
  EXPECT_EQ(f.Get("Tool"), "");  // keys are passed normalised; Get does not fold them
}

// Each case compares the whole resulting map, so a case that wants {} also proves that no stray
// key was added.
TEST(BriefFieldsTest, FieldLinesTable) {
  // Worked limits: the key class allows a letter plus 24 more letters, digits, blanks or dashes,
  // so a 25-character key is read and a 26-character one is not. In "A" followed by 30 blanks, the
  // key takes the letter and up to 24 blanks, and the rest is absorbed as white space before the
  // colon. A lone tab is one white-space character, below the two a separator needs, while " \t"
  // is two.
  struct Case {
    const char* name;
    Lines lines;
    Fields want;
  } cases[] = {
      {"middle dots", {"Repo: trelvik · Tool: claude · Model: opus"},
       {{"repo", "trelvik"}, {"tool", "claude"}, {"model", "opus"}}},
      {"full stops", {"Repo: trelvik. Tool: claude. Model: opus"},
       {{"repo", "trelvik"}, {"tool", "claude"}, {"model", "opus"}}},
      {"two blanks", {"Repo: trelvik  Tool: claude  Model: opus"},
       {{"repo", "trelvik"}, {"tool", "claude"}, {"model", "opus"}}},
      {"lone tab", {"Repo: trelvik\tTool: claude"}, {{"repo", "trelvik\tTool: claude"}}},
      {"tab runs", {"Repo: trelvik \tTool: claude"}, {{"repo", "trelvik"}, {"tool", "claude"}}},
      {"one blank keeps one field", {"Summary: see Notes: below"}, {{"summary", "see Notes: below"}}},
      {"full stop after a blank", {"Repo: x . Tool: y"}, {{"repo", "x . Tool: y"}}},
      {"bold markers", {"**Repo:** trelvik"}, {{"repo", "trelvik"}}},
      {"key normalised", {"  Done-when :  tests pass  "}, {{"donewhen", "tests pass"}}},
      {"superseded by", {"SUPERSEDED by: 0101_ab_new"}, {{"supersededby", "0101_ab_new"}}},
      {"empty value", {"Owns:"}, {{"owns", ""}}},
      {"underscore key", {"read_first: docs"}, {}},
      {"25-character key", {"Abcdefghijklmnopqrstuvwxy: v"}, {{"abcdefghijklmnopqrstuvwxy", "v"}}},
      {"26-character key", {"Abcdefghijklmnopqrstuvwxyz: v"}, {}},
      {"key starting with a digit", {"1st: v"}, {}},
      {"repeated key", {"Owns: src/a", "Owns: src/b"}, {{"owns", "src/a src/b"}}},
      {"continuation", {"Owns: src", "  docs", "\tREADME.md"}, {{"owns", "src docs README.md"}}},
      {"empty value continued", {"Goal:", "  first part", "  second part"}, {{"goal", "first part second part"}}},
      {"blank line ends continuation", {"Owns: src", "", "  docs"}, {{"owns", "src"}}},
      {"white-space line ends continuation", {"Owns: src", "   ", "  docs"}, {{"owns", "src"}}},
      {"prose line lets continuation resume", {"Owns: src", "Some prose", "  docs"}, {{"owns", "src docs"}}},
      {"indented field line", {"Repo: a", "  Tool: codex"}, {{"repo", "a"}, {"tool", "codex"}}},
      {"code block still read", {"```yaml", "Repo: x", "  ```"}, {{"repo", "x"}}},
      {"continuation needs a last key", {"  orphan text"}, {}},
      {"line feed inside a value", {"Repo: a\nb"}, {}},
      {"line feed before a value", {"Repo:\n b"}, {{"repo", "b"}}},
      {"vertical tab is no leading white space", {"\vRepo: a"}, {}},
      {"key of blanks past its length", {"A" + std::string(30, ' ') + ": v"}, {{"a", "v"}}},
  };
  // The case name is streamed so a failure says which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertFieldLines(c.lines), c.want) << c.name;
  }
}

// "A: 1 · B: 2" is cut at " · " because the character before it, "1", is not a blank and "B:"
// starts a field. In "  B: 2" the blank run begins at the piece start, so it cannot cut.
TEST(BriefFieldsTest, SplitFieldsKeepsPiecesUntrimmed) {
  auto pieces = detail::splitFields("A: 1 · B: 2");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "A: 1");
  EXPECT_EQ(pieces[1], "B: 2");
  // A separator at the start of a piece does not cut.
  EXPECT_EQ(detail::splitFields("  B: 2").size(), 1u);
  EXPECT_EQ(detail::splitFields(""), std::vector<std::string_view>{""});
}

// Repo appears three times, but the value from the Brief section wins. The whole-text pass only
// adds keys the section lacks. Owns, which the section lacks, joins its two whole-text lines into
// "docs src". Model comes from the Launcher section through that same pass.
TEST(BriefHeaderTest, BriefSectionWinsAndRestAddsKeys) {
  const std::string text =
      "# 0101_ab_fix_login\r\n"
      "\r\n"
      "Repo: elsewhere\r\n"
      "Owns: docs\r\n"
      "\r\n"
      "## Brief\r\n"
      "\r\n"
      "Repo: trelvik · Tool: codex\r\n"
      "Summary: fix the login\r\n"
      "### Notes\r\n"
      "Effort: high\r\n"
      "\r\n"
      "## Launcher\r\n"
      "\r\n"
      "Repo: launcher-repo\r\n"
      "Owns: src\r\n"
      "Model: opus\r\n";
  const Fields f = ReadHeader(text);
  EXPECT_EQ(f.Get("repo"), "trelvik");
  EXPECT_EQ(f.Get("tool"), "codex");
  EXPECT_EQ(f.Get("summary"), "fix the login");
  EXPECT_EQ(f.Get("effort"), "high");  // a level-3 heading stays inside the section
  EXPECT_EQ(f.Get("owns"), "docs src");
  EXPECT_EQ(f.Get("model"), "opus");
}

// In the second case the "## Other" line holds no colon and is skipped, so the whole text gives
// repo "x". It is not used, because the section already holds the key, even though its value is
// empty.
TEST(BriefHeaderTest, HeadingsThatAreNoBriefSection) {
  // "## brief" is not the section (the word is spelled with a capital), so
  // every line counts alike and the first Repo line is extended by the second.
  EXPECT_EQ(ReadHeader("Repo: a\n## brief\nRepo: b\n").Get("repo"), "a b");
  // An empty Brief section still takes precedence for the keys it holds.
  EXPECT_EQ(ReadHeader("## Brief\nRepo:\n## Other\nRepo: x\n").Get("repo"), "");
  EXPECT_TRUE(ReadHeader("").empty());
}

// A heading needs exactly two "#", then at least one blank or tab, then "Brief" and only trailing
// blanks before the line end. That is why "### Brief", "## Briefing" and a mid-line "## Brief"
// fail.
TEST(BriefHeaderTest, HasBriefHeadingTable) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"## Brief", true},          {"intro\n##   Brief  \nRepo: x", true}, {"## Brief\r\nRepo: x", true},
      {"##\tBrief", true},         {"### Brief", false},                  {"## Briefing", false},
      {"see ## Brief", false},     {"## brief", false},                   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasBriefHeading(c.text), c.want) << c.text;
}

// A lone 0xE9 byte is invalid UTF-8 and becomes U+FFFD, encoded as EF BF BD. The following line is
// still read as a field.
TEST(BriefHeaderTest, StrayBytesDoNotHideFields) {
  const Fields f = ReadHeader("Summary: caf\xE9 menu\nRepo: x\n");
  EXPECT_EQ(f.Get("summary"), "caf\xEF\xBF\xBD menu");
  EXPECT_EQ(f.Get("repo"), "x");
}

// One marker comes off per line: up to three blanks, ">" and one optional blank. So "   > >
// nested" keeps its second ">", and "    > code", with four blanks, keeps its marker. Rule lines
// are dropped after the marker is removed, so "> -----" vanishes too.
TEST(BriefLauncherTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"quoted", "## Launcher\n\n> Fix the login.\n>\n> Then run the tests.\n", "Fix the login.\n\nThen run the tests."},
      {"rule dropped", "## Launcher\nDo it.\n---\n> -----\nNow.\n", "Do it.\nNow."},
      {"level-3 heading stays, result ends", "## Launcher\nStart.\n### Steps\n1. go\n## Result\nDone.\n",
       "Start.\n### Steps\n1. go"},
      {"level-1 heading ends", "## Launcher \t\nHello\n# Appendix\nno\n", "Hello"},
      {"one marker only", "## Launcher\n   > > nested\n    > code\n", "> nested\n    > code"},
      {"crlf", "## Launcher\r\n> a\r\n> b\r\n", "a\nb"},
      {"no section", "## Brief\nRepo: x\n", ""},
      {"heading needs a blank", "##Launcher\ntext\n", ""},
      {"empty section", "## Launcher\n\n## Result\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherText(c.text), c.want) << c.name;
}

TEST(BriefValuesTest, RepoTokenTable) {
  // The cases cover slash paths, HTTPS and SSH URLs, code quotes with a remark, lists cut at a
  // comma or semicolon, trailing dots, slashes and a ".git" suffix. An empty code quote gives "".
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"kelmora/trelvik", "trelvik"},
      {"https://github.com/kelmora/trelvik.git", "trelvik"},
      {"git@github.com:kelmora/trelvik.git", "trelvik"},
      {"`trelvik` (the main program)", "trelvik"},
      {"trelvik, docs", "trelvik"},
      {"trelvik; later", "trelvik"},
      {"  trelvik.  ", "trelvik"},
      {"kelmora/trelvik/", "trelvik"},
      {"trelvik.git/", "trelvik"},
      {"``", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RepoToken(c.value), c.want) << c.value;
}

TEST(BriefValuesTest, AfterNamesTable) {
  // A leading none-word empties the whole result even when names follow. "nonessential" shows the
  // word must stand alone. The last words are rejected for a letter before the date, a seven-digit
  // date and an unfinished name.
  struct Case {
    const char* value;
    Lines want;
  } cases[] = {
      {"0101_ab_login, 260102_cd_api", {"0101_ab_login", "260102_cd_api"}},
      {"0101_ab_login and 0101_ab_login.md", {"0101_ab_login"}},
      {"after 0101_ab_login.md.", {"0101_ab_login"}},
      {"docs/briefs/0101_ab_login.md; 0102_x_y_z", {"0101_ab_login", "0102_x_y_z"}},
      {"None (0101_ab_login is done)", {}},
      {"N/A 0101_ab_login", {}},
      {"na", {}},
      {"-", {}},
      {"- 0101_ab_login", {"0101_ab_login"}},  // a dash counts only before a word character
      {"nonessential 0101_ab_login", {"0101_ab_login"}},
      {"x0101_ab_login 1234567_abcd 0101_abc", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(AfterNames(c.value), c.want) << c.value;
}

TEST(BriefValuesTest, OwnsPathsTable) {
  // The first two rows show normalising: "./" and trailing "/" go, quotes and a parenthesised
  // remark go, "\" becomes "/", and text is lower-cased. A single unreadable or whole-repository
  // item, as in "src, the repo" or "src, .", empties the whole list rather than dropping that
  // item.
  struct Case {
    const char* value;
    Paths want;
  } cases[] = {
      {"./Src/API/, docs", {"src/api", "docs"}},
      {"`src/a`; 'b.txt' · \"Tools\\gen.py\", lib/x.go (generated)", {"src/a", "b.txt", "tools/gen.py", "lib/x.go"}},
      {"src, , docs.", {"src", "docs"}},
      {"src, the repo", {}},
      {"Everything", {}},
      {"*", {}},
      {"src, .", {}},  // "." is the repository root
      {"src/**", {}},
      {"./", {}},
      {"the api handlers", {}},
      {"src/a#b", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnsPaths(c.value), c.want) << c.value;
}

TEST(BriefValuesTest, OwnsOverlapTable) {
  struct Case {
    Paths a, b;
    bool want;
  } cases[] = {
      {{"src"}, {"src/ui/app.ts"}, true},
      {{"docs", "src/ui"}, {"src"}, true},
      {{"src/api"}, {"src/api"}, true},
      {{"src"}, {"srcx"}, false},
      {{"src/api"}, {"docs"}, false},
      {{"src"}, {"SRC"}, false},
      {{}, {}, false},
  };
  // Each pair is checked both ways because overlap must not depend on argument order. "srcx" shows
  // containment stops at a "/" boundary, and "SRC" shows there is no case folding.
  for (const Case& c : cases) {
    EXPECT_EQ(OwnsOverlap(c.a, c.b), c.want);
    EXPECT_EQ(OwnsOverlap(c.b, c.a), c.want);
  }
}

TEST(BriefNamesTest, SplitNameTable) {
  // An owner is 1 to 4 letters or exactly 3 digits. "abcde" and "12" fail and stay in the title. A
  // seven-digit date gives no date, so the whole name is the title. An owner with an empty title
  // after it ("0115_ab_") is not split off. Stray bytes in a title come back unchanged.
  struct Case {
    const char* name;
    const char* date;
    const char* owner;
    const char* title;
  } cases[] = {
      {"260115_ab_fix_login", "0115", "ab", "fix_login"},
      {"0115_123_fix", "0115", "123", "fix"},
      {"0115_abcde_fix", "0115", "", "abcde_fix"},
      {"0115_12_fix", "0115", "", "12_fix"},
      {"2601155_ab_fix", "", "", "2601155_ab_fix"},
      {"fix_login", "", "", "fix_login"},
      {"0115_ab_caf\xE9", "0115", "ab", "caf\xE9"},
      {"0115_ab_", "0115", "", "ab_"},
  };
  for (const Case& c : cases) {
    const NameParts p = SplitName(c.name);
    EXPECT_EQ(p.Date, c.date) << c.name;
    EXPECT_EQ(p.Owner, c.owner) << c.name;
    EXPECT_EQ(p.Title, c.title) << c.name;
  }
}

TEST(BriefNamesTest, LooksLikeSessionTable) {
  // Only the prefix is checked: 4 to 6 digits directly followed by "_", so "260115_" passes with
  // nothing after it.
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"0115_x", true}, {"260115_", true}, {"115_x", false}, {"2601155_x", false}, {"a0115_x", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeSession(c.name), c.want) << c.name;
}

// The replacement is the first session name, with its ".md" removed. The flag holds even for an
// empty value, which Get would treat as absent.
TEST(BriefNamesTest, Superseded) {
  auto s = Superseded(ReadHeader("Superseded-by: see 0201_ab_new.md and 0202_ab_other\n"));
  EXPECT_TRUE(s.Superseded);
  EXPECT_EQ(s.Replacement, "0201_ab_new");

  s = Superseded(ReadHeader("superseded by: a newer brief\n"));
  EXPECT_TRUE(s.Superseded);
  EXPECT_EQ(s.Replacement, "");

  s = Superseded(ReadHeader("Superseded by:\n"));
  EXPECT_TRUE(s.Superseded);

  EXPECT_FALSE(Superseded(ReadHeader("Repo: x\n")).Superseded);
}

// Results are discarded; these inputs only have to return. They include an embedded NUL, a lone
// UTF-8 lead byte and a 5000-blank prefix.
TEST(BriefRobustnessTest, OddInputsGiveAnswers) {
  const std::string odd[] = {
      "",  "\r", "##", "## Brief", "## Launcher", "## Brief\n## Launcher\n", ":", " :", "A:\xFF\xFE",
      std::string("Repo: a\0b", 9), "·", "\xC2", ". . .  . :", std::string(5000, ' ') + "x: y",
  };
  for (const std::string& text : odd) {
    (void)ReadHeader(text);
    (void)LauncherText(text);
    (void)OwnsPaths(text);
    (void)AfterNames(text);
    (void)RepoToken(text);
    (void)SplitName(text);
  }
  // Random bytes biased towards the characters the grammar cares about.
  std::mt19937 rng(7);
  // "·" is two bytes in UTF-8 and each is drawn separately, so random text can hold half a
  // character as well as the invalid 0xFF.
  const std::string alphabet = "ab1_-:.# >`*\n\r\t·,;()/\\\xFF";
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += alphabet[rng() % alphabet.size()];
    (void)ReadHeader(text);
    (void)LauncherText(text);
    for (const auto& [key, value] : ReadHeader(text)) (void)OwnsPaths(value);
  }
}

// The session-file reader as first written, with a regular expression for
// every grammar rule: the hand scanners that replaced them must give the same
// answer for any text.
namespace reference {

using re2::RE2;

std::string validUtf8(std::string_view s) { return core::ToValidUtf8(s); }

// Scans left to right and skips each non-overlapping match, so "***" with "**" gives "*".
std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, what.size()) == what) {
      i += what.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A separator is a middle dot between blanks, a full stop followed by blanks, or two or more
// blanks. field_start allows at most 21 key characters, fewer than field_line's 25. So a
// 20-character key after a separator causes a cut, while a 25-character one does not.
std::vector<std::string> splitFields(const std::string& line) {
  static const RE2 separator(R"((\s+·\s+|\.\s+|\s{2,}))");
  static const RE2 field_start(R"(^[A-Za-z][A-Za-z0-9 -]{0,20}\s*:)");
  std::vector<std::string> pieces;
  size_t piece_start = 0;
  re2::StringPiece m;
  // Every separator alternative consumes at least two characters, so setting `from = end` always
  // moves forward.
  for (size_t from = 0; from <= line.size() &&
                        separator.Match(line, from, line.size(), RE2::UNANCHORED, &m, 1);) {
    const size_t begin = static_cast<size_t>(m.data() - line.data()), end = begin + m.size();
    // A match cuts only when it starts after the current piece, its preceding character is not a
    // blank, and a field start follows. That is why "x . Tool: y" stays one piece.
    if (begin > piece_start && !core::IsSpace(line[begin - 1]) &&
        RE2::PartialMatch(std::string_view(line).substr(end), field_start)) {
      pieces.push_back(line.substr(piece_start, begin - piece_start));
      piece_start = end;
    }
    from = end;
  }
  pieces.push_back(line.substr(piece_start));
  return pieces;
}

// Prose lines, which are non-empty, hold no colon and do not start with white space, are skipped
// before anything else. They leave last_key untouched, which lets a later indented line continue
// the earlier value. Fence lines are skipped, but the lines between fences are still read. "**" is
// removed before splitting.
Fields convertLines(std::string_view body) {
  static const RE2 code_fence(R"(^\s*```)");
  static const RE2 field_line(R"(^\s*([A-Za-z][A-Za-z0-9 -]{0,24})\s*:\s*(.*)$)");
  static const RE2 continuation(R"(^\s+\S)");
  Fields fields;
  std::string last_key;
  // A repeated key appends with one blank and trims, so an empty first value plus "first part"
  // gives "first part".
  auto set = [&](const std::string& key, std::string_view value) {
    auto [it, added] = fields.try_emplace(key, value);
    if (!added) it->second = std::string(core::TrimSpace(it->second + " " + std::string(value)));
  };
  for (std::string_view raw : core::Split(body, '\n')) {
    const std::string line = validUtf8(raw);
    if (!line.empty() && line.find(':') == std::string::npos && !core::IsSpace(line.front())) continue;
    if (RE2::PartialMatch(line, code_fence)) continue;
    const std::vector<std::string> pieces = splitFields(removeAll(line, "**"));
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string key, value;
      if (RE2::PartialMatch(pieces[i], field_line, &key, &value)) {
        last_key = detail::normalizeKey(key);
        set(last_key, core::TrimSpace(value));
      } else if (i == 0 && !last_key.empty() && RE2::PartialMatch(pieces[i], continuation)) {
        set(last_key, core::TrimSpace(pieces[i]));
      } else if (i == 0 && core::TrimSpace(pieces[i]).empty()) {
        // A blank or all-white-space line reaches here because it fails both the field and
        // continuation patterns.
        last_key.clear();
      }
    }
  }
  return fields;
}

// The body runs lazily from the heading line to the next level-1 or level-2 heading, or to the end
// of the text. "###" never ends it, because a third "#" is not a blank. Only the first matching
// heading counts, and any word other than "Brief" selects the launcher pattern.
std::optional<std::string> section(const std::string& text, std::string_view word) {
  static const RE2 brief(R"((?ms)^##[ \t]+Brief[ \t]*\r?$(.*?)(?:^#{1,2}[ \t]+\S|\z))");
  static const RE2 launcher(R"((?ms)^##[ \t]+Launcher[ \t]*\r?$(.*?)(?:^#{1,2}[ \t]+\S|\z))");
  const RE2& re = word == "Brief" ? brief : launcher;
  std::string body;
  if (!RE2::PartialMatch(text, re, &body)) return std::nullopt;
  return body;
}

Fields readHeader(std::string_view raw) {
  const std::string text = detail::normalize(raw);
  Fields fields;
  if (auto body = section(text, "Brief")) fields = convertLines(*body);
  // try_emplace leaves section keys alone, even those with empty values.
  for (auto& [key, value] : convertLines(text)) fields.try_emplace(key, std::move(value));
  return fields;
}

// Lines are joined with "\n", and only the whole result is trimmed. Blank lines at the section's
// edges vanish, while inner blank lines and the indentation of inner lines stay.
std::string launcherText(std::string_view raw) {
  static const RE2 quote_marker(R"(^\s{0,3}>\s?)");
  static const RE2 rule(R"(^\s*-{3,}\s*$)");
  const auto body = section(detail::normalize(raw), "Launcher");
  if (!body) return "";
  std::string out;
  bool first = true;
  for (std::string_view line : core::Split(*body, '\n')) {
    re2::StringPiece marker;
    if (quote_marker.Match(line, 0, line.size(), RE2::ANCHOR_START, &marker, 1)) line.remove_prefix(marker.size());
    if (RE2::PartialMatch(line, rule)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(core::TrimSpace(out));
}

}  // namespace reference

// Uses 3000 texts of 0 to 59 tokens from a fixed seed, so failures repeat. The tokens sit on
// grammar boundaries: heading depths, \f and \v, a NUL, 0xFF, and keys of 20 and 25 characters.
// The first disagreement stops the test and prints the text.
TEST(BriefRobustnessTest, ScannersAgreeWithTheirPatterns) {
  const std::vector<std::string> tokens = {
      "#", "##", "###", "# ", "## ", "Brief", "Launcher", "Briefs", " ", "  ", "\t", "\r", "\n", "\r\n", "\n",
      "\n", "\f", "\v", ":", " : ", "Repo", "Done when", "x", "a-b", "7", ".", ". ", " · ", "·", "**", "```",
      "é", "\xFF", ">", "---", "_", "Abcdefghijklmnopqrstuvwxy", "Abcdefghijklmnopqrst", std::string(1, '\0')};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) text += tokens[rng() % tokens.size()];
    ASSERT_EQ(ReadHeader(text), reference::readHeader(text)) << ::testing::PrintToString(text);
    ASSERT_EQ(LauncherText(text), reference::launcherText(text)) << ::testing::PrintToString(text);
    // The whole text, line feeds included, goes to splitFields, so separators that span line feeds
    // are compared too.
    const std::string line = core::ToValidUtf8(text);
    const std::vector<std::string_view> pieces = detail::splitFields(line);
    ASSERT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), reference::splitFields(line))
        << ::testing::PrintToString(line);
  }
}

class BriefFileTest : public testing::TempDirTest {};

// A single line combines bold markers, a code quote and a middle dot, with CRLF line ends
// throughout, checking that the grammar rules compose when the file is read from disk.
TEST_F(BriefFileTest, SessionFileFromDisk) {
  const std::string path = Write("sessions/0115_ab_fix_login.md",
                                 "# 0115_ab_fix_login\r\n"
                                 "\r\n"
                                 "## Brief\r\n"
                                 "\r\n"
                                 "**Repo:** `kelmora/trelvik` · **Tool:** codex\r\n"
                                 "After: 0114_ab_schema.md\r\n"
                                 "Owns: src/login/, docs/login.md\r\n"
                                 "\r\n"
                                 "## Launcher\r\n"
                                 "\r\n"
                                 "> Fix the login form.\r\n"
                                 ">\r\n"
                                 "> Keep the old tests.\r\n");
  auto text = core::ReadFile(path);
  // ReadFile returns an expected-like value; its error message is printed if the read fails.
  ASSERT_TRUE(text.has_value()) << text.error().message;

  const Fields f = ReadHeader(*text);
  EXPECT_TRUE(HasBriefHeading(*text));
  EXPECT_EQ(RepoToken(f.Get("repo")), "trelvik");
  EXPECT_EQ(f.Get("tool"), "codex");
  EXPECT_EQ(AfterNames(f.Get("after")), Lines{"0114_ab_schema"});
  EXPECT_EQ(OwnsPaths(f.Get("owns")), (Paths{"src/login", "docs/login.md"}));
  EXPECT_EQ(LauncherText(*text), "Fix the login form.\n\nKeep the old tests.");
}

}  // namespace
}  // namespace trelvik::brief
