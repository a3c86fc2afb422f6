/*
 * Checks Folder and its helpers against real files in a temporary folder. NewestFile is run over
 * table cases and over folders, pipes and links. Remove is tried on a folder renamed after it was
 * opened, and HoldsEntries on empty, full, non-folder and missing paths.
 */
#include "core/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::core {
namespace {

class NewestFileTest : public testing::TempDirTest {
 protected:
  // Writes `rel` and sets its modification time to `second` past the epoch.
  void Made(const std::string& rel, long second) const {
    const std::string p = Write(rel, "x");
    // Sets the access and modification times both, with flag 0 so that a link would be followed.
    const struct timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
};

bool Jsonl(std::string_view name) { return name.ends_with(".jsonl"); }

TEST_F(NewestFileTest, PicksTheNewestWantedRegularFile) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, long>> files;  // in f/, with their times
    const char* newest;                               // "" for none
  } cases[] = {
      {"the newest wins over older ones", {{"a.jsonl", 100}, {"b.jsonl", 300}, {"c.jsonl", 200}}, "b.jsonl"},
      {"equally new: the first name", {{"d.jsonl", 300}, {"b.jsonl", 300}, {"c.jsonl", 100}}, "b.jsonl"},
      {"names it does not want are passed over", {{"a.jsonl", 100}, {"z.json", 900}}, "a.jsonl"},
      {"nothing wanted", {{"z.json", 900}}, ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, f0, f1 and so on, so the files of one case are not seen by
    // the next.
    const std::string folder = "f" + std::to_string(round++);
    for (const auto& [name, at] : c.files) Made(folder + "/" + name, at);
    // An empty newest means NewestFile should give "" rather than a path.
    const std::string want = *c.newest ? Path(folder + "/" + c.newest) : "";
    EXPECT_EQ(NewestFile(Path(folder), Jsonl), want);
  }
}

TEST_F(NewestFileTest, OnlyRegularFilesCountAndLinksAreFollowed) {
  Made("f/old.jsonl", 100);
  ASSERT_TRUE(MakeDirs(Path("f/newer.jsonl")).has_value());  // a folder, however new
  // mkfifo only makes the node without opening it. The pipe is not a regular file, so S_ISREG
  // rejects it.
  ASSERT_EQ(::mkfifo(Path("f/pipe.jsonl").c_str(), 0644), 0);
  Made("elsewhere/target", 500);
  ASSERT_EQ(::symlink(Path("elsewhere/target").c_str(), Path("f/link.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(Path("missing").c_str(), Path("f/dangling.jsonl").c_str()), 0);
  // The link is judged by its target's time, 500 s against 100 s, and its own path is returned.
  // The dangling link fails fstatat and is passed over.
  EXPECT_EQ(NewestFile(Path("f"), Jsonl), Path("f/link.jsonl"));
  EXPECT_EQ(NewestFile(Path("no-such-folder"), Jsonl), "");
}

using FolderTest = testing::TempDirTest;

TEST_F(FolderTest, RemoveTakesOneFileOfTheOpenFolder) {
  Write("f/done.json", "{}");
  Write("f/kept.json", "{}");
  Write("elsewhere/target", "x");
  ASSERT_EQ(::symlink(Path("elsewhere/target").c_str(), Path("f/link").c_str()), 0);
  ASSERT_TRUE(MakeDirs(Path("f/sub")).has_value());
  auto folder = Folder::Open(Path("f"));
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  // Names are taken inside the folder that was opened, wherever it lies now.
  ASSERT_EQ(::rename(Path("f").c_str(), Path("moved").c_str()), 0);

  EXPECT_TRUE(folder->Remove("done.json").has_value());
  EXPECT_FALSE(Exists(Path("moved/done.json")));
  EXPECT_EQ(Read("moved/kept.json"), "{}");

  EXPECT_TRUE(folder->Remove("link").has_value());  // the link goes, not its target
  EXPECT_EQ(Read("elsewhere/target"), "x");

  // A second removal finds nothing. unlinkat fails with ENOENT, which NotFound reports, and the
  // message built from path_ still carries the name.
  const auto gone = folder->Remove("done.json");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().NotFound());
  EXPECT_NE(gone.error().message.find("done.json"), std::string::npos) << gone.error().message;

  // unlinkat with no flags will not remove a folder, so sub stays.
  EXPECT_FALSE(folder->Remove("sub").has_value());
  EXPECT_TRUE(IsDir(Path("moved/sub")));
}

TEST_F(FolderTest, HoldsEntriesOnlyForAListableFolderWithSomethingInIt) {
  ASSERT_TRUE(MakeDirs(Path("empty")).has_value());
  // A name starting with a dot is listed like any other; only . and .. are left out.
  Write("full/.hidden", "x");
  Write("file", "x");
  const struct {
    const char* name;
    std::string path;
    bool want;
  } cases[] = {
      {"an empty folder", Path("empty"), false},
      {"a hidden file counts", Path("full"), true},
      {"a file is no folder", Path("file"), false},
      {"nothing there", Path("missing"), false},
  };
  // The plain file fails Open's O_DIRECTORY and the missing path fails to open, so both give
  // false, as an empty folder does.
  for (const auto& c : cases) EXPECT_EQ(HoldsEntries(c.path), c.want) << c.name;
}

}  // namespace
}  // namespace trelvik::core
