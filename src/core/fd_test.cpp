#include "core/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "testing/fifo.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::core {
namespace {

class TempOwnersTest : public testing::TempDirTest {};

// The name is the prefix, six characters and the suffix; the file is the
// owner's alone, closed in children, and gone with the owner unless kept.
TEST_F(TempOwnersTest, TempFileNamedFromPrefixAndSuffixAndRemovedUnlessKept) {
  std::string removed, kept;
  {
    auto file = TempFile::Create(Path("body-"), ".md");
    ASSERT_TRUE(file.has_value()) << file.error().message;
    removed = file->path();
    const std::string name = Base(removed);
    EXPECT_TRUE(name.starts_with("body-") && name.ends_with(".md") && name.size() == 5 + 6 + 3) << name;
    struct stat st{};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);

    auto other = TempFile::Create(Path("body-"), ".md");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->path(), removed);
    kept = other->path();
    other->Keep();
  }
  EXPECT_FALSE(Exists(removed));
  EXPECT_TRUE(Exists(kept));

  const auto refused = TempFile::Create(Path("no/such/folder/x-"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ENOENT);
}

TEST_F(TempOwnersTest, TempDirInAFolderGoesWithAllItHolds) {
  std::string made;
  {
    auto scratch = TempDir::CreateIn(dir(), ".download-");
    ASSERT_TRUE(scratch.has_value()) << scratch.error().message;
    made = scratch->path();
    EXPECT_EQ(Dir(made), dir());
    EXPECT_TRUE(Base(made).starts_with(".download-"));
    ASSERT_TRUE(MakeDirs(Join(made, "a/b")).has_value());
    ASSERT_TRUE(ReplaceFile(Join(made, "a/b/c"), "x").has_value());
  }
  EXPECT_FALSE(Exists(made));

  const auto refused = TempDir::CreateIn(Path("missing"), "x-");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find(Path("missing")), std::string::npos) << refused.error().message;
}

// Whole files of every size around the first buffer's edge, each byte
// where it was written.
TEST_F(TempOwnersTest, ReadAllTakesWholeFilesOfAnySize) {
  const struct {
    const char* name;
    size_t size;
  } cases[] = {
      {"empty", 0},           {"one byte", 1},          {"an event file", 151},      {"a byte short of 4 KiB", 4095},
      {"4 KiB", 4096},        {"a byte over 4 KiB", 4097}, {"8 KiB and a bit", 8200}, {"a large file", 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 23);
    const std::string file = Path(std::to_string(c.size));
    ASSERT_TRUE(ReplaceFile(file, content).has_value());
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto got = ReadAll(fd.get());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), content.size());
    EXPECT_TRUE(*got == content);
  }
}

// The end of a regular file, and a refusal of anything else that never waits
// for a writer.
TEST_F(TempOwnersTest, ReadTailReadsOnlyTheEndOfARegularFile) {
  Write("f.txt", "first line\nsecond\n");
  ASSERT_TRUE(MakeDirs(Path("folder")).has_value());
  ASSERT_TRUE(trelvik::testing::MakeFifo(Path("fifo")));
  const struct {
    const char* name;
    size_t bytes;
    std::optional<std::string> want;  // none: refused
    int code;
  } cases[] = {
      {"f.txt", 1000, "first line\nsecond\n", 0},
      {"f.txt", 7, "second\n", 0},
      {"f.txt", 0, "", 0},
      {"missing", 10, std::nullopt, ENOENT},
      {"folder", 10, std::nullopt, EINVAL},
      {"fifo", 10, std::nullopt, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Fail("not read");
    ASSERT_TRUE(trelvik::testing::EndsWithin(std::chrono::seconds(5), {Path("fifo")},
                                             [&] { got = ReadTail(Path(c.name), c.bytes); }));
    if (c.want) {
      EXPECT_EQ(got.value_or("<refused>"), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code) << got.error().message;
    }
  }
}

// A read of a long file's end, or of its rest past a place near its end,
// holds what it reads and not the file: the file here is a sparse 64 MiB
// whose last 64 KiB are written.
TEST_F(TempOwnersTest, ReadsNearALongFilesEndHoldWhatTheyRead) {
  constexpr off_t kSize = off_t{64} << 20;
  std::string end(65536, '\0');
  for (size_t i = 0; i < end.size(); ++i) end[i] = static_cast<char>('a' + i % 23);
  const std::string file = Path("long.log");
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kSize - static_cast<off_t>(end.size())), 0);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), kSize - static_cast<off_t>(end.size()));
    ASSERT_TRUE(WriteAll(fd.get(), end).has_value());
  }
  for (const size_t bytes : {size_t{10}, size_t{5000}, end.size()}) {
    SCOPED_TRACE(bytes);
    const Result<std::string> got = ReadTail(file, bytes);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == end.substr(end.size() - bytes));
    EXPECT_LE(got->capacity(), std::max<size_t>(bytes, 15));
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), kSize - 5000, SEEK_SET), kSize - 5000);
  const Result<std::string> rest = ReadAll(fd.get());
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  EXPECT_TRUE(*rest == end.substr(end.size() - 5000));
  EXPECT_LE(rest->capacity(), size_t{65536});
}

#ifdef __linux__
// A file that gives more than its size said at the open, as one that grows
// while it is read does: the system's files of a process say 0 bytes and
// hold more. Only the last bytes of what was read come back.
TEST(ReadTail, AFileLongerThanItsOpenSaidGivesItsLastBytes) {
  const std::string path = "/proc/self/cmdline";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0);
  const Result<std::string> whole = ReadFile(path);
  ASSERT_TRUE(whole.has_value() && whole->size() > 8) << (whole ? *whole : whole.error().message);
  for (const size_t bytes : {size_t{1}, size_t{7}, whole->size() - 1, whole->size(), whole->size() + 100}) {
    SCOPED_TRACE(bytes);
    const Result<std::string> got = ReadTail(path, bytes);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, whole->substr(whole->size() - std::min(bytes, whole->size())));
  }
}
#endif

// A pipe hands its text over in pieces and has no size: all of it is read,
// up to the writer's close.
TEST(ReadAll, TakesAPipeUpToItsEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  std::string sent;
  std::thread writer([w = ends[1], &sent] {
    for (int i = 0; i < 40; ++i) {
      const std::string piece(1000 + i, static_cast<char>('A' + i % 26));
      sent += piece;
      (void)WriteAll(w, piece);
    }
    ::close(w);
  });
  auto got = ReadAll(reader.get());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->size(), sent.size());
  EXPECT_TRUE(*got == sent);
}

}  // namespace
}  // namespace trelvik::core
