#include "core/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/paths.hpp"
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

}  // namespace
}  // namespace trelvik::core
