/*
 * Checks Decode against a table of app lines, EncodeMenu against one exact menu line, and
 * LineReader by pushing inputs through a pipe from a writer thread.
 */
#include "tray/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/fd.hpp"
#include "tray/server.hpp"

namespace trelvik::tray {
namespace {

struct DecodeCase {
  std::string what;
  std::string line;
  std::optional<std::int64_t> act;  // when decoded
  std::string shutdown;
  // When skipped is set, act and shutdown are not checked.
  bool skipped = false;
};

TEST(DecodeTest, LinesFromTheApp) {
  const std::vector<DecodeCase> cases = {
      {"a pick", R"({"act":6})", 6},
      {"a pick with other keys", R"({"act":3,"x":[1,2]})", 3},
      {"a negative id is still a pick", R"({"act":-1})", -1},
      {"the shutdown line", R"({"shutdown":"signed_out"})", std::nullopt, "signed_out"},
      {"any other shutdown text", R"({"shutdown":"power"})", std::nullopt, "power"},
      {"shutdown wins over act", R"({"act":3,"shutdown":"signed_out"})", 3, "signed_out"},
      {"an empty shutdown with an act is the act", R"({"act":4,"shutdown":""})", 4},
      {"act null with a shutdown", R"({"act":null,"shutdown":"signed_out"})", std::nullopt, "signed_out"},
      {"act as text", R"({"act":"3"})", {}, {}, true},
      {"act with a fraction", R"({"act":2.5})", {}, {}, true},
      {"act beyond 64 bits", R"({"act":99999999999999999999})", {}, {}, true},
      {"a bad shutdown spoils a good act", R"({"act":6,"shutdown":1})", {}, {}, true},
      {"an array", R"([{"act":6}])", {}, {}, true},
      {"the literal null", "null", {}, {}, true},
      {"an empty line", "", {}, {}, true},
      {"plain text", "open the launcher", {}, {}, true},
      {"neither key", R"({"type":"menu"})", {}, {}, true},
      {"act null alone", R"({"act":null})", {}, {}, true},
      {"an empty shutdown alone", R"({"shutdown":""})", {}, {}, true},
      {"invalid UTF-8 in a string", "{\"act\":6,\"x\":\"\xff\"}", {}, {}, true},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Inbound> got = Decode(c.line);
    if (c.skipped) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Act, c.act);
    EXPECT_EQ(got->Shutdown, c.shutdown);
  }
}

TEST(EncodeTest, MenuLineKeepsKeyOrderAndRepairsText) {
  MenuMessage menu;
  menu.Tooltip = "Trelvik - paused";
  // The literal is split after \xff because a hex escape takes every following hex digit, and
  // "\xffb" would be one escape.
  menu.Items = {{.ID = 0, .Label = "a\xff" "b", .Disabled = true}, {.Separator = true}, {.ID = 9, .Label = "Quit"}};
  EXPECT_EQ(EncodeMenu(menu),
            "{\"type\":\"menu\",\"tooltip\":\"Trelvik - paused\",\"items\":["
            "{\"id\":0,\"label\":\"a\xef\xbf\xbd" "b\",\"checked\":false,\"disabled\":true,\"separator\":false},"
            "{\"id\":0,\"label\":\"\",\"checked\":false,\"disabled\":false,\"separator\":true},"
            "{\"id\":9,\"label\":\"Quit\",\"checked\":false,\"disabled\":false,\"separator\":false}]}\n");
  // 16 bytes counts the line feed.
  EXPECT_EQ(kQuitLine.size(), 16u);
}

// Feeds `input` through a pipe (from a writer thread, so the reader sees it
// in pieces) and collects what the reader returns.
struct Read {
  std::vector<std::string> lines;
  LineReader::Got last;
};
Read ReadAll(const std::string& input) {
  // The writer may find the reader gone: its write fails instead of
  // ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  auto pipe = core::Pipe();
  EXPECT_TRUE(pipe.has_value());
  auto [r, w] = std::move(*pipe);
  // The thread owns the write end and closes it after writing, which the reader sees as the end of
  // input.
  std::thread writer([&input, w = std::move(w)]() mutable {
    (void)core::WriteAll(w.get(), input);
    w.Reset();
  });
  Read out;
  LineReader reader(r.get());
  std::string line;
  while ((out.last = reader.Next(line)) == LineReader::Got::kLine) out.lines.push_back(line);
  // The read end is closed before joining. A writer still blocked on a full pipe after a kTooLong
  // then fails with EPIPE instead of waiting forever.
  r.Reset();
  writer.join();
  return out;
}

TEST(LineReaderTest, LimitsAndEndings) {
  const std::string at_limit(kMaxLine, 'x');
  const std::string over(kMaxLine + 1, 'x');
  struct Case {
    std::string what;
    std::string input;
    std::vector<std::string> lines;
    LineReader::Got last;
  };
  const std::vector<Case> cases = {
      {"lines and a last line without a line feed", "a\nb\r\nc", {"a", "b", "c"}, LineReader::Got::kEnd},
      {"an empty line is a line", "\n\n", {"", ""}, LineReader::Got::kEnd},
      {"a line of 65,535 bytes is read", at_limit + "\nz\n", {at_limit, "z"}, LineReader::Got::kEnd},
      {"a line of 65,536 bytes ends the reading", "a\n" + over + "\nz\n", {"a"}, LineReader::Got::kTooLong},
      {"a carriage return counts towards the limit", at_limit + "\r\n", {}, LineReader::Got::kTooLong},
      {"an over-long last line without a line feed", over, {}, LineReader::Got::kTooLong},
      {"a long unfinished line is refused before it ends", std::string(4 * kMaxLine, 'y'), {},
       LineReader::Got::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read got = ReadAll(c.input);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.last, c.last);
  }
}

}  // namespace
}  // namespace trelvik::tray
