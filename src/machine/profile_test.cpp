/*
 * Tests the profile binding against a temporary planning folder and bench. The fixture writes
 * three project definitions and a BENCH.md whose Repos table names two repositories. bindProfile
 * is then run against a fresh folder, an empty one, one that cannot be listed, one holding another
 * person's profile and one holding a half-written revision. Each test checks the reported lines,
 * the BENCH.md text and the revision read back through projects::ReadGraph. Benches bound a second
 * time are fresh BENCH.md files, so an earlier binding cannot hide the result.
 */
#include "machine/profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "projects/selection.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

constexpr char kIdentity[] = "github:4242";

// Builds a PROJECT-INSTRUCTIONS.md text for project `id`, with header fields derived from the id
// and one Repo-table row per name in `repos`; each row's URL ends in that name, and its Mirror and
// Read-first cells are empty.
std::string Definition(const std::string& id, const std::vector<std::string>& repos) {
  std::string text = "# " + id + "\n\nID: " + id + "\nName: " + id + "\nOwner: Ada\nStatus: Active\nSessions: " + id + "/sessions\n" +
                     "Documentation: https://docs.example/" + id + "\n\n" +
                     "| Repo | URL | Mirror | Read first |\n|---|---|---|---|\n";
  for (const auto& r : repos) text += "| " + r + " | https://github.com/kelmora/" + r + " | | |\n";
  return text;
}

class ProfileTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // alpha lists api and Web, beta lists api, gamma lists other, while the bench's Repos rows say
    // API and web; alpha and beta are still expected to be selected, so repository names match
    // without regard to letter case.
    Write("plan/alpha/PROJECT-INSTRUCTIONS.md", Definition("alpha", {"api", "Web"}));
    Write("plan/beta/PROJECT-INSTRUCTIONS.md", Definition("beta", {"api"}));
    Write("plan/gamma/PROJECT-INSTRUCTIONS.md", Definition("gamma", {"other"}));
    bench_ = Write("code/BENCH.md", "# Bench\n\nDevRoot: " + Path("code") +
                                        "\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n"
                                        "| alpha | API | api |\n| alpha | web | web |\n");
  }
  // The path of the BENCH.md written in SetUp, as returned by Write.
  std::string bench_;
};

TEST(PluralTest, CountsAndWords) {
  EXPECT_EQ(plural(0, "project"), "0 projects");
  EXPECT_EQ(plural(1, "repo"), "1 repo");
  EXPECT_EQ(plural(3, "row"), "3 rows");
}

TEST_F(ProfileTest, FirstRevisionSelectsTheProjectsWhoseReposTheBenchHas) {
  // The identity's account, 4242, follows "github-" in the folder name, under Trelvik/Profiles in
  // the planning folder.
  const std::string folder = proposedProfile(Path("plan"), kIdentity);
  EXPECT_EQ(folder, Path("plan/Trelvik/Profiles/github-4242"));
  auto b = bindProfile(bench_, Path("code"), Path("plan"), kIdentity, folder);
  ASSERT_TRUE(b.status.has_value()) << b.status.error().message;
  // A first bind reports two lines: the written profile with its selection count, then the
  // binding.
  EXPECT_EQ(b.lines, (std::vector<std::string>{
                         "wrote your personal profile " + folder + ", selecting 2 projects whose repos this bench "
                                                                   "already has",
                         "bound this bench to the personal profile " + folder}));
  auto head = projects::ReadGraph(folder, kIdentity);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->Projects.size(), 2u);
  EXPECT_EQ(head->Projects[0].ID, "alpha");
  EXPECT_EQ(head->Projects[1].ID, "beta");
  // The first revision has no parent revision.
  EXPECT_TRUE(head->Parents.empty());
  const std::string text = Read("code/BENCH.md");
  // Both binding keys land in BENCH.md on consecutive lines.
  EXPECT_NE(text.find("\nUserIdentity: github:4242\nUserProfile: " + folder + "\n"), std::string::npos);

  // A second bench bound to the same folder only checks the profile.
  Write("code2/BENCH.md", "# Bench 2\n");
  // The folder now holds a profile, so binding only checks it and reports the binding line alone.
  b = bindProfile(Path("code2/BENCH.md"), Path("code2"), Path("plan"), kIdentity, folder);
  ASSERT_TRUE(b.status.has_value());
  EXPECT_EQ(b.lines, (std::vector<std::string>{"bound this bench to the personal profile " + folder}));
}

// An existing but empty folder is written like a fresh one; this bench has no Repos table, so
// nothing is selected and plural gives "0 projects".
TEST_F(ProfileTest, NoMatchWritesAnEmptySelection) {
  Write("code3/BENCH.md", "# Bench 3\n");
  ASSERT_TRUE(core::MakeDirs(Path("empty-profile")).has_value());
  auto b = bindProfile(Path("code3/BENCH.md"), Path("code3"), Path("plan"), kIdentity, Path("empty-profile"));
  ASSERT_TRUE(b.status.has_value());
  EXPECT_EQ(b.lines.at(0), "wrote your personal profile " + Path("empty-profile") +
                               ", selecting 0 projects whose repos this bench already has");
  // The revision file is named after the head's Revision, with ".md", and holds the selection as
  // JSON with an empty Projects array.
  EXPECT_NE(Read("empty-profile/" + projects::ReadGraph(Path("empty-profile"), kIdentity)->Revision + ".md")
                .find("\"Projects\": []"),
            std::string::npos);
}

TEST_F(ProfileTest, AProfileThatCannotBeListedIsNeverStartedAgain) {
  // A folder that loops back on itself cannot be listed, also for root.
  const std::string folder = Path("looping");
  // A link pointing at itself cannot be opened as a folder even with full permissions, so the
  // profile cannot be checked, nothing is reported and BENCH.md gains no identity.
  ASSERT_EQ(::symlink(folder.c_str(), folder.c_str()), 0);
  auto b = bindProfile(bench_, Path("code"), Path("plan"), kIdentity, folder);
  ASSERT_FALSE(b.status.has_value());
  EXPECT_TRUE(b.lines.empty());
  EXPECT_EQ(Read("code/BENCH.md").find("UserIdentity"), std::string::npos);
}

TEST_F(ProfileTest, AProfileOfAnotherPersonIsNotBound) {
  const std::string folder = Path("theirs");
  // Makes a profile for another identity in "theirs" by binding the shared bench as github:1.
  ASSERT_TRUE(bindProfile(bench_, Path("code"), Path("plan"), "github:1", folder).status.has_value());
  Write("code4/BENCH.md", "# Bench 4\n");
  auto b = bindProfile(Path("code4/BENCH.md"), Path("code4"), Path("plan"), kIdentity, folder);
  EXPECT_FALSE(b.status.has_value());
  // The refused binding leaves the second bench's file byte for byte as it was.
  EXPECT_EQ(Read("code4/BENCH.md"), "# Bench 4\n");
  // Writing directly, even with no bench, is refused because the folder already holds the other
  // person's revision.
  auto w = writeProfile(folder, kIdentity, Path("plan"), nullptr);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "existing profile folder is not empty, so it was not overwritten: " + folder);
}

TEST_F(ProfileTest, AFirstWriteCutShortIsSweptAndTheNextBindWritesTheProfile) {
  // What a setup killed while it wrote the first revision leaves behind.
  const std::string folder = Path("profile");
  // A temporary file name built from 32 letters, ".md.tmp." and a suffix, with a truncated
  // revision text inside.
  const std::string leftover = std::string(32, 'c') + ".md.tmp.Ab12Cd";
  Write("profile/" + leftover, "# Personal Dev Project selection\n\nPreferences only;");
  auto b = bindProfile(bench_, Path("code"), Path("plan"), kIdentity, folder);
  ASSERT_TRUE(b.status.has_value()) << b.status.error().message;
  EXPECT_EQ(b.lines.at(0), "wrote your personal profile " + folder +
                               ", selecting 2 projects whose repos this bench already has");
  auto head = projects::ReadGraph(folder, kIdentity);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  // The leftover is swept and a complete revision takes its place.
  EXPECT_FALSE(core::Exists(core::Join(folder, leftover)));
  EXPECT_TRUE(core::Exists(core::Join(folder, head->Revision + ".md")));
}

}  // namespace
}  // namespace trelvik::machine
