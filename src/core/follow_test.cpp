/*
 * Checks LineFollower against a log in a temporary folder: lines handed on once complete, the byte
 * offset kept through a missing file, a return to the start after truncation or replacement,
 * overlong lines dropped, and starting at the end.
 */
#include "core/follow.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::core {
namespace {

class LineFollowerTest : public testing::TempDirTest {
 protected:
  using Texts = std::vector<std::string>;

  // The lines one read hands on.
  static Texts ReadNew(LineFollower& follower, const std::string& path) {
    Texts lines;
    follower.Read(path, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }
  static void Append(const std::string& path, std::string_view text) {
    ASSERT_TRUE(AppendFile(path, text).has_value());
  }
};

TEST_F(LineFollowerTest, EachLineIsHandedOnOnceWhenItIsComplete) {
  const std::string log = Write("log", "one\ntw");
  LineFollower follower(100);
  EXPECT_EQ(ReadNew(follower, log), Texts{"one"});
  // "one\n" plus the held-back "tw" make 6 bytes read.
  EXPECT_EQ(follower.Offset(), 6);
  Append(log, "o\n\nthr");
  // The offset is now 12: "o" completes "two", the next line feed ends an empty line, and "thr"
  // waits.
  EXPECT_EQ(ReadNew(follower, log), (Texts{"two", ""}));
  EXPECT_EQ(ReadNew(follower, log), Texts{});
  Append(log, "ee\r\n");
  // Only line feeds split, so the carriage return stays in the line; 12 plus the 4 appended bytes
  // gives 16.
  EXPECT_EQ(ReadNew(follower, log), Texts{"three\r"});
  EXPECT_EQ(follower.Offset(), 16);
  // A log that went away gives nothing and keeps the place.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  EXPECT_EQ(ReadNew(follower, log), Texts{});
  EXPECT_EQ(follower.Offset(), 16);
}

TEST_F(LineFollowerTest, ALogThatShrankOrWasReplacedIsReadFromItsStart) {
  const struct {
    const char* name;
    void (*change)(const std::string& path);
  } cases[] = {
      {"cut short in place",
       [](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         Append(path, "new\n");
       }},
      {"replaced by a longer file",
       [](const std::string& path) {
         ASSERT_TRUE(ReplaceFile(path, "new\n" + std::string(40, 'x') + "\n").has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Write("log", "old line one\nold line two\nunfinished");
    LineFollower follower(100);
    EXPECT_EQ(ReadNew(follower, log), (Texts{"old line one", "old line two"}));
    c.change(log);
    // The first read took 36 bytes. The cut file has 4, fewer than that, while the replacement has
    // 45, so only its different device or inode sends Read back to the start.
    const Texts got = ReadNew(follower, log);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "new");
  }
}

TEST_F(LineFollowerTest, AnOverlongLineIsPassedOverWithoutBeingKeptWhole) {
  const std::string log = Write("log", "12345678\n123456789");
  LineFollower follower(8);
  // 8 bytes is within the limit of 8, but the 9-byte rest goes past it and is dropped.
  EXPECT_EQ(ReadNew(follower, log), Texts{"12345678"});
  // The rest of the long line comes later; the line after it is read.
  Append(log, "abc\nnext\n");
  // The line feed after "abc" ends the skipped line, which is not handed on.
  EXPECT_EQ(ReadNew(follower, log), Texts{"next"});
}

TEST_F(LineFollowerTest, AFollowerStartedAtTheEndReadsOnlyWhatComesAfter) {
  const std::string log = Write("log", "before\n");
  LineFollower follower(100);
  ASSERT_TRUE(follower.StartAtEnd(log).has_value());
  Append(log, "after\n");
  EXPECT_EQ(ReadNew(follower, log), Texts{"after"});
  EXPECT_FALSE(follower.StartAtEnd(Path("missing")).has_value());
  // StartAtEnd took 7 bytes and 6 were read after; the failed call left the offset as it was.
  EXPECT_EQ(follower.Offset(), 13);
}

}  // namespace
}  // namespace trelvik::core
