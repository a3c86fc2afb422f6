/*
 * Tests the portable core: LineSplitter on split, CR-terminated and over-long input; parseMessage
 * through Rows and describe over a table of lines; the exact text of the app's own menus; and
 * Command's version and render modes, run against a scratch file that each case rewrites. Menus
 * are compared as describe's lines, so the enable rule and check marks are checked along with
 * parsing.
 */
#include "core/menu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/cli.hpp"

namespace perchwick {
namespace {

TEST(LineSplitterTest, Cases) {
  LineSplitter s;
  EXPECT_TRUE(s.feed("a").empty());
  EXPECT_EQ(s.feed("b\n"), (std::vector<std::string>{"ab"}));
  // Trace: "c\r\n" gives "c", "d\r\r\n" loses only one carriage return, "\n" gives an empty line,
  // and "e" stays buffered for finish.
  EXPECT_EQ(s.feed("c\r\nd\r\r\n\ne"), (std::vector<std::string>{"c", "d\r", ""}));
  EXPECT_EQ(s.finish(), (std::vector<std::string>{"e"}));
  // The first finish emptied the buffer, so a second one returns nothing.
  EXPECT_TRUE(s.finish().empty()) << "finish on an empty buffer";

  // An unfinished line past the limit is dropped; its tail up to the line
  // feed comes out as a line, and the next line is read normally.
  LineSplitter small(8);
  EXPECT_TRUE(small.feed("12345").empty());
  EXPECT_TRUE(small.feed("6789").empty());
  EXPECT_EQ(small.feed("tail\nnext\n"), (std::vector<std::string>{"tail", "next"}));
  LineSplitter big;
  // Exactly kLimit bytes is not past the limit and stays buffered. The extra "y" makes kLimit + 1,
  // so everything is dropped and "z\n" yields "z".
  EXPECT_TRUE(big.feed(std::string(LineSplitter::kLimit, 'x')).empty());
  EXPECT_TRUE(big.feed("y").empty());
  EXPECT_EQ(big.feed("z\n{}\n"), (std::vector<std::string>{"z", "{}"}));
}

TEST(ParseMessageTest, Lines) {
  struct Case {
    std::string what;
    std::string line;
    std::optional<std::vector<std::string>> rows;  // describe of the menu; none: no message
    std::string tooltip;
    bool quit = false;
  };
  // In the enable-rule case, id 0 is disabled, id 2.9 is truncated to 2 and so enabled, and
  // "checked":1 is not a boolean, so the row stays unchecked. The invalid UTF-8 line is refused by
  // the JSON parser itself.
  const std::vector<Case> cases = {
      {"an empty menu", R"({"type":"menu","items":[]})", std::vector<std::string>{}, ""},
      {"a menu without items is no message", R"({"type":"menu","tooltip":"x"})", std::nullopt},
      {"a string among the items is skipped", R"({"type":"menu","tooltip":"t","items":["s",{"id":6,"label":"Open"}]})",
       std::vector<std::string>{"[ ] Open"}, "t"},
      {"rows and their enable rule",
       R"({"type":"menu","items":[{"id":0,"label":"info"},{"id":5,"label":"a","disabled":true},)"
       R"({"id":5,"label":"b"},{"id":8,"label":"c","checked":true,"disabled":true},{"separator":true},)"
       R"({"id":2.9,"label":"cut","checked":1}]})",
       std::vector<std::string>{"[ ] info (disabled)", "[ ] a (disabled)", "[ ] b", "[x] c (disabled)", "---",
                                "[ ] cut"}},
      {"quit ignores the rest", R"({"type":"quit","items":7})", std::nullopt, "", true},
      {"a type in other case", R"({"type":"Menu","items":[]})", std::nullopt},
      {"another type", R"({"type":"status"})", std::nullopt},
      {"an array", R"([{"type":"quit"}])", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"a type that is no string", R"({"type":1})", std::nullopt},
      {"invalid UTF-8", "{\"type\":\"menu\",\"items\":[],\"tooltip\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ChildMessage> got = parseMessage(c.line);
    // A quit case checks only the kind, since a quit message's other fields are ignored.
    if (c.quit) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->kind, ChildMessage::Kind::kQuit);
      continue;
    }
    if (!c.rows) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, ChildMessage::Kind::kMenu);
    EXPECT_EQ(describe(Rows(got->menu)), *c.rows);
    EXPECT_EQ(got->menu.tooltip, c.tooltip);
  }
}

TEST(LocalMenusTest, WordForWord) {
  EXPECT_EQ(describe(Rows(StartingMenu())),
            (std::vector<std::string>{"[ ] Starting Trelvik... (disabled)", "---", "[ ] Quit"}));
  EXPECT_EQ(StartingMenu().tooltip, "Trelvik - starting");
  EXPECT_EQ(describe(Rows(NotInstalledMenu())),
            (std::vector<std::string>{"[ ] trelvik is not installed - install trelvik-macos.pkg (disabled)", "---",
                                      "[ ] Quit"}));
  EXPECT_EQ(NotInstalledMenu().tooltip, "Trelvik - not installed");
  const std::vector<Row> stopped = Rows(StoppedMenu());
  EXPECT_EQ(describe(stopped), (std::vector<std::string>{"[ ] Trelvik stopped - see ~/Library/Logs/Trelvik (disabled)",
                                                         "---", "[ ] Restart", "[ ] Quit"}));
  // Rows 2 and 3 are Restart and Quit, enabled through their local words even though Restart has
  // id 0.
  EXPECT_EQ(stopped[2].local, "restart");
  EXPECT_EQ(stopped[3].local, "quit");
  EXPECT_EQ(StoppedMenu().tooltip, "Trelvik - stopped");
  EXPECT_EQ(PickLine(6), R"({"act":6})");
}

// A file of this test's own in the temporary folder, removed at the end.
class ScratchFile {
 public:
  ScratchFile() : path_(::testing::TempDir() + "/perchwick-render-XXXXXX") {
    // mkstemp fills in the XXXXXX in place and creates the file; its descriptor is closed because
    // each case reopens the file by path.
    const int fd = ::mkstemp(path_.data());
    if (fd >= 0) ::close(fd);
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CommandTest, VersionAndRender) {
  const ScratchFile scratch;
  const std::string& file = scratch.path();
  struct Case {
    std::vector<std::string> args;
    std::string content;
    std::optional<int> status;
    std::string out, err;
  };
  // No argument, or an unknown first one, starts the app, and --version wins over what follows.
  // The render file with a leading blank line and a CRLF ending parses after trimming. Two menu
  // lines or a quit line fail with status 2.
  const std::vector<Case> cases = {
      {{}, "", std::nullopt},
      {{"--menu-bar-only"}, "", std::nullopt},
      {{"--version", "--render"}, "", 0, "dev\n"},
      {{"--render"}, "", 2, "", "Perchwick: usage: Perchwick --render FILE\n"},
      {{"--render", file, "more"}, "", 2, "", "Perchwick: usage: Perchwick --render FILE\n"},
      {{"--render", file}, "\n  {\"type\":\"menu\",\"tooltip\":\"T\",\"items\":[{\"id\":9,\"label\":\"Quit\"}]}\r\n", 0,
       "tooltip: T\n[ ] Quit\n"},
      {{"--render", file}, "{\"type\":\"menu\",\"items\":[]}\n{\"type\":\"menu\",\"items\":[]}\n", 2, "",
       "Perchwick: " + file + " does not hold one {\"type\":\"menu\",...} line\n"},
      {{"--render", file}, "{\"type\":\"quit\"}", 2, "",
       "Perchwick: " + file + " does not hold one {\"type\":\"menu\",...} line\n"},
      {{"--render", file + ".missing"}, "", 2, "", "Perchwick: cannot read " + file + ".missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.content);
    {
      // The inner scope closes the stream, so the content is on disk before Command reads it.
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << c.content;
    }
    std::ostringstream out, err;
    EXPECT_EQ(Command(c.args, "dev", out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace perchwick
