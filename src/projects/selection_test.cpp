/*
 * Exercises the personal project selection against real files in a temporary folder. Revision
 * files are either written by hand, as another machine would leave them, or written through
 * WriteSelection, and then read back with ReadGraph, ReadPersonal and SelectedDefinitions.
 * Table-driven tests wipe the profile folder before each case, so every case sees only its own
 * files. The personal tests first do a good read to fill the bench's cache, then damage the
 * profile, and check which failures let the cached copy stand in. Counting the profile folder's
 * entries shows whether a call wrote a revision or left the folder as it was.
 */
#include "projects/selection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "testing/procs.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::projects {
namespace {

namespace json = core::json;

// The identity that every revision and cache here belongs to, unless a case names another one on
// purpose.
constexpr char kSignedIn[] = "github:42";

// A revision id made of one repeated hex digit.
std::string Rev(char digit) { return std::string(32, digit); }

// Wraps any text in the same heading lines and json fence that RevisionFileText writes. Hand-made
// files therefore reach the same block search as written ones, even when the JSON inside is not an
// object.
std::string Fenced(std::string_view jsonText) {
  return "# Personal Dev Project selection\n\nPreferences only; platform permissions still apply.\n\n```json\n" +
         std::string(jsonText) + "\n```\n";
}

// Each pair is (ID, definition). The reader looks members up by name, so the order in which they
// are set here does not matter to it.
json::Node Projects(std::initializer_list<std::pair<std::string, std::string>> items) {
  json::Node out = json::Node::Array();
  for (const auto& [id, definition] : items) out.Push(json::Node::Object().Set("Definition", definition).Set("ID", id));
  return out;
}

// A revision file as another bench or machine setup would write it.
std::string RevisionText(const std::string& revision, const std::vector<std::string>& parents,
                         json::Node projects = json::Node::Array(), const std::string& identity = kSignedIn) {
  // Parents are written exactly as given, which lets a case build a missing link, a loop or two
  // heads over one parent.
  json::Node parent_list = json::Node::Array();
  for (const std::string& parent : parents) parent_list.Push(parent);
  // The JSON comes from the JSON library's own dump rather than from the selection encoder, so
  // reads of these files show that the reader does not depend on the writer's layout.
  return Fenced(json::Node::Object()
                    .Set("Identity", identity)
                    .Set("Parents", std::move(parent_list))
                    .Set("Projects", std::move(projects))
                    .Set("Revision", revision)
                    .Dump(2));
}

// Counts every entry of the folder, files and subfolders alike, without descending into them. A
// count that stays the same shows that a refused or unchanged write added nothing.
size_t FileCount(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class SelectionTest : public testing::TempDirTest {
 protected:
  std::string Profile() const { return Path("profile"); }
  void Revision(const std::string& revision, const std::vector<std::string>& parents,
                json::Node projects = json::Node::Array()) const {
    // The file is always named after its revision id, so only the content can make the reader
    // refuse it.
    Write("profile/" + revision + ".md", RevisionText(revision, parents, std::move(projects)));
  }
};

// ---- Reading the revision chain ----

struct GraphCase {
  // Printed through SCOPED_TRACE, so a failing assertion names its case.
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // name in the profile folder -> content
  std::string head;                                        // the expected head revision, or
  std::string error;                                       // the expected failure
};

// Each case either yields the expected head or fails with exactly the given message, because
// ReadGraph stops at the first bad file or broken chain.
TEST_F(SelectionTest, ReadGraphFindsTheOneHeadOrRefuses) {
  const std::string a = Rev('a'), b = Rev('b'), c = Rev('c');
  const std::string moved =
      "Invalid profile binding: profile migrated. Read MOVED.md and bind this bench to the verified destination; "
      "the old location is read-only.";
  const std::string conflict =
      "Personal profile conflict: concurrent revisions. Review both selections and resolve explicitly; no "
      "preference was overwritten.";
  // Some traces through the cases. "A" plus a[1:] fails as a mismatch because the name without its
  // extension must equal the revision exactly, even though the ".MD" extension itself is accepted
  // case-blind. "notes.md/x" makes a folder, which is skipped. A README without a block makes the
  // whole profile unreadable. MOVED.md refuses the profile before any revision is read.
  const std::vector<GraphCase> cases = {
      {"one first revision", {{a + ".md", RevisionText(a, {})}}, a, ""},
      {"a chain",
       {{a + ".md", RevisionText(a, {})}, {b + ".md", RevisionText(b, {a})}, {c + ".md", RevisionText(c, {b})}},
       c,
       ""},
      {"a missing link",
       {{a + ".md", RevisionText(a, {})}, {c + ".md", RevisionText(c, {b})}},
       "",
       "Personal profile sync incomplete: parent revision unavailable."},
      {"two heads over one parent",
       {{a + ".md", RevisionText(a, {})}, {b + ".md", RevisionText(b, {a})}, {c + ".md", RevisionText(c, {a})}},
       "",
       conflict},
      {"parents in a loop", {{a + ".md", RevisionText(a, {b})}, {b + ".md", RevisionText(b, {a})}}, "", conflict},
      {"extension in capitals", {{a + ".MD", RevisionText(a, {})}}, a, ""},
      {"other files and folders are skipped",
       {{a + ".md", RevisionText(a, {})}, {b + ".tmp", "half written"}, {"notes.md/x", "a folder named .md"}},
       a,
       ""},
      {"a read-me without JSON",
       {{a + ".md", RevisionText(a, {})}, {"README.md", "# About this folder\n"}},
       "",
       "Invalid personal profile revision."},
      {"a JSON block that is no object", {{a + ".md", Fenced("[1, 2]")}}, "", "Invalid personal profile revision."},
      {"name and revision differ in case", {{"A" + a.substr(1) + ".md", RevisionText(a, {})}}, "",
       "Personal profile identity or revision mismatch."},
      {"another person's revision", {{a + ".md", RevisionText(a, {}, json::Node::Array(), "github:7")}}, "",
       "Personal profile identity or revision mismatch."},
      {"a revision id that is not hex", {{"not-a-revision.md", RevisionText("not-a-revision", {})}}, "",
       "Personal profile identity or revision mismatch."},
      {"a definition with a colon",
       {{a + ".md", RevisionText(a, {}, Projects({{"harbour", "C:harbour/PROJECT-INSTRUCTIONS.md"}}))}},
       "",
       "Invalid selected project."},
      {"an ID in capitals",
       {{a + ".md", RevisionText(a, {}, Projects({{"Harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}))}},
       "",
       "Invalid selected project."},
      {"an empty folder", {{".hidden-folder/x", ""}}, "",
       "Personal profile is missing. Set up this bench and bind a verified identity/profile."},
      {"a migrated profile", {{a + ".md", RevisionText(a, {})}, {"MOVED.md", "Moved to /elsewhere.\n"}}, "", moved},
  };
  for (const GraphCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Removing and re-creating the folder keeps files from earlier cases out of this one.
    std::filesystem::remove_all(Profile());
    std::filesystem::create_directories(Profile());
    for (const auto& [name, content] : tc.files) Write("profile/" + name, content);

    // Always read as kSignedIn; the "another person's revision" case writes github:7 to get a
    // mismatch.
    const Result<Selection> head = ReadGraph(Profile(), kSignedIn);
    if (tc.error.empty()) {
      ASSERT_TRUE(head.has_value()) << head.error().message;
      EXPECT_EQ(head->Revision, tc.head);
    } else {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error().message, tc.error);
    }
  }
}

// "stray" is not an object and Width is a number, so both are dropped. The unknown member is
// ignored. None of these makes the revision invalid.
TEST_F(SelectionTest, ReadGraphTakesWhatHasTheRightTypeAndDropsTheRest) {
  const std::string a = Rev('a');
  Write("profile/" + a + ".md", Fenced(R"({"Identity": "github:42", "Revision": ")" + a + R"(",
    "Parents": [], "Unknown": true,
    "Projects": ["stray", {"ID": "harbour", "Definition": "harbour/PROJECT-INSTRUCTIONS.md"}],
    "Preferences": {"Tool": "codex", "Width": 80}})"));
  const Result<Selection> head = ReadGraph(Profile(), kSignedIn);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->Projects, (std::vector<Selected>{{"harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}));
  EXPECT_EQ(head->Preferences, (std::map<std::string, std::string>{{"Tool", "codex"}}));
}

// A missing folder fails while listing, keeps its errno and is not marked untrusted, so
// ReadPersonal may fall back to the cache for it.
TEST_F(SelectionTest, ReadGraphReportsAnUnreadableFolderAsASystemFailure) {
  const Result<Selection> head = ReadGraph(Path("nowhere"), kSignedIn);
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().NotFound()) << head.error().message;
}

// ---- Writing revisions ----

TEST_F(SelectionTest, FirstRevisionIsWrittenInTheSharedFormat) {
  const Result<Selection> head = WriteSelection(
      Profile(), kSignedIn, "",
      {{"zinc", "zinc/PROJECT-INSTRUCTIONS.md"}, {"harbour", "Harbour & Co/PROJECT-INSTRUCTIONS.md"}},
      {{"Tool", "codex"}, {"Menu", "compact"}});
  ASSERT_TRUE(head.has_value()) << head.error().message;
  ASSERT_EQ(head->Revision.size(), 32u);
  EXPECT_EQ(Read("profile/" + head->Revision + ".md"),
            "# Personal Dev Project selection\n"
            "\n"
            "Preferences only; platform permissions still apply.\n"
            "\n"
            "```json\n"
            "{\n"
            "  \"Identity\": \"github:42\",\n"
            "  \"Revision\": \"" + head->Revision + "\",\n"
            "  \"Parents\": [],\n"
            "  \"Projects\": [\n"
            "    {\n"
            "      \"ID\": \"harbour\",\n"
            "      \"Definition\": \"Harbour \\u0026 Co/PROJECT-INSTRUCTIONS.md\"\n"
            "    },\n"
            "    {\n"
            "      \"ID\": \"zinc\",\n"
            "      \"Definition\": \"zinc/PROJECT-INSTRUCTIONS.md\"\n"
            "    }\n"
            "  ],\n"
            "  \"Preferences\": {\n"
            "    \"Menu\": \"compact\",\n"
            "    \"Tool\": \"codex\"\n"
            "  }\n"
            "}\n"
            "```\n");
  // The returned head is read back from the file, so the escape is undone in memory.
  EXPECT_EQ(head->Projects[0].Definition, "Harbour & Co/PROJECT-INSTRUCTIONS.md");
}

// The second write changes the projects to none, so a file is written. Since it passes no
// preference changes, the head's preferences carry over.
TEST_F(SelectionTest, LaterRevisionNamesItsBaseAndKeepsPreferences) {
  const Selection first =
      *WriteSelection(Profile(), kSignedIn, "", {{"harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}, {{"Tool", "codex"}});
  const Result<Selection> second = WriteSelection(Profile(), kSignedIn, first.Revision, {});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(second->Revision, first.Revision);
  EXPECT_EQ(second->Parents, std::vector<std::string>{first.Revision});
  EXPECT_TRUE(second->Projects.empty());
  EXPECT_EQ(second->Preferences, first.Preferences);
  // The first revision and the one over it, with nothing replaced.
  EXPECT_EQ(FileCount(Profile()), 2u);
}

// The definitions differ only in case, which sameProjects compares case-blind. With no preference
// changes, the head is returned as it is and no file is added.
TEST_F(SelectionTest, UnchangedSelectionWritesNothing) {
  const Selection head = *WriteSelection(Profile(), kSignedIn, "", {{"harbour", "harbour/PROJECT-INSTRUCTIONS.md"}});
  // The definition differs only in case: the same selection.
  const Result<Selection> again =
      WriteSelection(Profile(), kSignedIn, head.Revision, {{"harbour", "HARBOUR/PROJECT-INSTRUCTIONS.md"}});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, head);
  EXPECT_EQ(FileCount(Profile()), 1u);
}

// An empty value erases the key. With no preferences left, the encoder leaves the member out of
// the file altogether.
TEST_F(SelectionTest, EmptyPreferenceValueRemovesTheKey) {
  const Selection first = *WriteSelection(Profile(), kSignedIn, "", {}, {{"Tool", "codex"}});
  const Result<Selection> second = WriteSelection(Profile(), kSignedIn, first.Revision, {}, {{"Tool", ""}});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(second->Preferences.empty());
  EXPECT_EQ(Read("profile/" + second->Revision + ".md").find("\"Preferences\""), std::string::npos);
}

// Every case passes a preference change, so the early return for an unchanged selection never
// applies. Each refusal must therefore come from a check that runs before anything is written.
TEST_F(SelectionTest, WriteRefusals) {
  const std::string stale = "Personal profile conflict: selection changed; re-read before updating.";
  struct Case {
    const char* what;
    bool newProfile;
    std::vector<Selected> projects;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a new profile over a folder with a hidden file", true, {}, "Existing profile will not be overwritten."},
      {"a base that is no longer the head", false, {}, stale},
      // Readers refuse the whole profile over one such entry and revisions
      // are never removed, so it is refused before writing.
      {"an ID in capitals", false, {{"Harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}, "Invalid selected project."},
      {"a definition with a colon", false, {{"harbour", "a:b/PROJECT-INSTRUCTIONS.md"}}, "Invalid selected project."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::filesystem::remove_all(Profile());
    std::string base;
    if (tc.newProfile) {
      // Any entry that is not a leftover of a cut-short revision write makes the folder count as
      // holding a profile.
      Write("profile/.DS_Store", "");
    } else {
      Revision(Rev('a'), {});
      Revision(Rev('b'), {Rev('a')});
      // b is the head. Basing the write on a, which b has already replaced, gives the stale-head
      // refusal; the other cases use the true head b.
      base = tc.error == stale ? Rev('a') : Rev('b');
    }
    // Taken after the setup, so any file the refused write added would show up in the count.
    const size_t before = FileCount(Profile());
    const Result<Selection> written = WriteSelection(Profile(), kSignedIn, base, tc.projects, {{"Tool", "x"}});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, tc.error);
    EXPECT_EQ(FileCount(Profile()), before);
  }
}

TEST_F(SelectionTest, NewProfileFolderIsCreated) {
  // MakeDirs creates the missing parent folders a and b.
  const Result<Selection> head = WriteSelection(Path("a/b/profile"), kSignedIn, "", {});
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_TRUE(head->Parents.empty());
  EXPECT_TRUE(core::IsRegular(Path("a/b/profile/" + head->Revision + ".md")));
  const Result<Selection> other = WriteSelection(Path("c/profile"), kSignedIn, "", {});
  ASSERT_TRUE(other.has_value()) << other.error().message;
  // Revision ids come from random bytes written as lower-case hex, so two new profiles get
  // different ids.
  EXPECT_EQ(other->Revision.find_first_not_of("0123456789abcdef"), std::string::npos) << other->Revision;
  EXPECT_NE(other->Revision, head->Revision);
}

// Only an exact leftover name counts as empty: 32 lower-case hex digits, ".md.tmp." and exactly
// six letters or digits. Any folder counts as a profile, whatever its name.
TEST_F(SelectionTest, OnlyLeftoversOfACutShortRevisionWriteLeaveAFolderEmpty) {
  const std::string rev = Rev('c');
  struct Case {
    const char* what;
    std::string name;  // the one entry of the profile folder
    bool holds;        // whether it counts as a profile that is there
  };
  const std::vector<Case> cases = {
      {"a cut-short revision write", rev + ".md.tmp.Ab12Cd", false},
      {"a temporary file of another name", "notes.md.tmp.Ab12Cd", true},
      {"a revision name in capitals", "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC.md.tmp.Ab12Cd", true},
      {"five random letters", rev + ".md.tmp.Ab12C", true},
      {"something after the random letters", rev + ".md.tmp.Ab12Cd.md", true},
      {"a folder of that name", rev + ".md.tmp.Ab12Cd/", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::filesystem::remove_all(Profile());
    if (tc.name.ends_with("/")) {
      ASSERT_TRUE(core::MakeDirs(Path("profile/" + tc.name)).has_value());
    } else {
      Write("profile/" + tc.name, "half");
    }
    const Result<bool> holds = HoldsProfile(Profile());
    ASSERT_TRUE(holds.has_value()) << holds.error().message;
    EXPECT_EQ(*holds, tc.holds);
    // Where the folder holds only a leftover, WriteSelection removes it before writing. The single
    // remaining entry is then the new revision.
    const Result<Selection> written = WriteSelection(Profile(), kSignedIn, "", {});
    ASSERT_EQ(written.has_value(), !tc.holds);
    if (tc.holds) {
      EXPECT_EQ(written.error().message, "Existing profile will not be overwritten.");
      EXPECT_EQ(FileCount(Profile()), 1u);
    } else {
      // The leftover is gone and the new revision is the profile's only file.
      EXPECT_EQ(FileCount(Profile()), 1u);
      EXPECT_TRUE(core::IsRegular(Path("profile/" + written->Revision + ".md")));
    }
  }
  // value_or(true) makes an error fail this check as well; a folder that is not there must give
  // false.
  EXPECT_FALSE(HoldsProfile(Path("not-there")).value_or(true));
}

TEST_F(SelectionTest, ANewProfileWhereTheFolderCannotBeListedIsRefused) {
  // Root is not stopped by the folder's mode, so the listing would succeed and this test would
  // check nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  // A profile that is there, in a folder one may write in but not list.
  Revision(Rev('a'), {});
  // Mode 0300 allows creating files but not reading the entries. HoldsProfile therefore fails, and
  // TRY passes that failure on before anything is written.
  ASSERT_EQ(::chmod(Profile().c_str(), 0300), 0);
  const Result<Selection> head = WriteSelection(Profile(), kSignedIn, "", {});
  // The mode is restored before the assertions, so the count below can list the folder and the
  // temporary folder can be removed.
  ASSERT_EQ(::chmod(Profile().c_str(), 0755), 0);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(FileCount(Profile()), 1u) << "no second first revision";
}

#ifdef __linux__
// From here on, reading any folder's entries fails in this process (a
// seccomp filter answers EIO to getdents64), which stops root as well; the
// rest of the file system works. True when the filter is in place.
bool FailEveryListing() {
  // Loads the system call number. For getdents64 it falls through to return EIO; for anything else
  // it jumps one step ahead to allow the call.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {.len = sizeof filter / sizeof filter[0], .filter = filter};
  // No-new-privileges must be set before a process without privileges may install a filter. Both
  // calls must succeed for the listing to fail as intended.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The same refusal where the mode of the folder does not matter: its
// entries cannot be read at all, as on a failing disk or network share.
TEST_F(SelectionTest, ANewProfileWhoseFolderCannotBeReadIsRefusedAlsoForRoot) {
  Revision(Rev('a'), {});
  // The lambda returns false when the filter could not be installed, so a setup failure is not
  // taken for the refusal. EIO shows that the failure came from listing the folder.
  testing::Child refused([&] {
    if (!FailEveryListing()) return false;
    const Result<Selection> head = WriteSelection(Profile(), kSignedIn, "", {});
    return !head.has_value() && head.error().code == EIO;
  });
  EXPECT_TRUE(refused.ok());
  // Checked outside the lambda, where listing works, to show that no second first revision was
  // written.
  EXPECT_EQ(FileCount(Profile()), 1u) << "no second first revision";
}
#endif

// Both writers start from the same head. The first writes through WriteSelection, and the second's
// file arrives later. Two revisions then name that head and neither is named by the other, which
// is a conflict.
TEST_F(SelectionTest, TwoWritersOverOneHeadLeaveAConflict) {
  const Selection head = *WriteSelection(Profile(), kSignedIn, "", {});
  ASSERT_TRUE(WriteSelection(Profile(), kSignedIn, head.Revision, {{"a", "a/PROJECT-INSTRUCTIONS.md"}}).has_value());
  // The second writer started from the same head before seeing the first's file.
  Revision(Rev('e'), {head.Revision}, Projects({{"b", "b/PROJECT-INSTRUCTIONS.md"}}));
  const Result<Selection> after = ReadGraph(Profile(), kSignedIn);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().message.find("concurrent revisions"), std::string::npos);
}

// ---- Reading for a launch, with the bench's cache ----

class PersonalTest : public SelectionTest {
 protected:
  // The cache of kSignedIn for this profile folder, kept under the temporary "dev" folder.
  std::string Cache() const { return CachePath(Path("dev"), kSignedIn, Profile()); }
};

// The hash is taken over the identity, a line feed and the folder exactly as given. A trailing
// slash or a different identity therefore gives a different file.
TEST_F(PersonalTest, CachePathIsTheHashOfIdentityAndProfileFolder) {
  EXPECT_EQ(CachePath("/dev", kSignedIn, "/profiles/ada"),
            "/dev/.bench/profiles/a2a13d780cb93d71666f4690e3ddfe75aa16154826055de8fe7dc7ba5ca3eb5f.json");
  EXPECT_EQ(CachePath("/dev", kSignedIn, "/profiles/ada"), CachePath("/dev", kSignedIn, "/profiles/ada"));
  EXPECT_NE(CachePath("/dev", kSignedIn, "/profiles/ada/"), CachePath("/dev", kSignedIn, "/profiles/ada"));
  EXPECT_NE(CachePath("/dev", "github:43", "/profiles/ada"), CachePath("/dev", kSignedIn, "/profiles/ada"));
}

// The cache holds the encoder's JSON without the heading lines or the final line feed. Preferences
// are left out here because there are none.
TEST_F(PersonalTest, GoodProfileIsCachedOnceAndReused) {
  Revision(Rev('a'), {}, Projects({{"harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}));
  const Result<Personal> first = ReadPersonal(Profile(), kSignedIn, Cache());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->Note, "");
  EXPECT_EQ(first->Selection.Revision, Rev('a'));

  const std::string cached = Read(Cache().substr(dir().size() + 1));
  EXPECT_EQ(cached, "{\n  \"Identity\": \"github:42\",\n  \"Revision\": \"" + Rev('a') +
                        "\",\n  \"Parents\": [],\n  \"Projects\": [\n    {\n      \"ID\": \"harbour\",\n"
                        "      \"Definition\": \"harbour/PROJECT-INSTRUCTIONS.md\"\n    }\n  ]\n}");

  // An unchanged head leaves the cache file itself alone.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(Cache().c_str(), &before), 0);
  ASSERT_TRUE(ReadPersonal(Profile(), kSignedIn, Cache()).has_value());
  ASSERT_EQ(::stat(Cache().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(PersonalTest, UnreadableProfileFallsBackToTheCache) {
  Revision(Rev('a'), {});
  // b over a, holding harbour: this is the selection that the first read caches.
  Revision(Rev('b'), {Rev('a')}, Projects({{"harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}));
  ASSERT_TRUE(ReadPersonal(Profile(), kSignedIn, Cache()).has_value());
  // With a gone, b's parent is missing. That failure is not untrusted, so the cached b stands in,
  // together with the stale note.
  std::filesystem::remove(Path("profile/" + Rev('a') + ".md"));  // a sync still under way

  const Result<Personal> read = ReadPersonal(Profile(), kSignedIn, Cache());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->Selection.Revision, Rev('b'));
  EXPECT_EQ(read->Note,
            "Personal profile unavailable: using cached/stale personal selection. Preference writes are disabled.");
}

TEST_F(PersonalTest, FallbackFailures) {
  // No cache at all.
  const Result<Personal> none = ReadPersonal(Profile(), kSignedIn, Cache());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message.starts_with("Personal profile unavailable; no user cache. Set up this bench. open "))
      << none.error().message;

  // A cache of another person.
  Write(Cache().substr(dir().size() + 1), R"({"Identity": "github:7", "Revision": "x"})");
  const Result<Personal> other = ReadPersonal(Profile(), kSignedIn, Cache());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Personal cache identity mismatch.");
}

// Two heads over a are untrusted. The cache filled before they appeared must not be used in their
// place.
TEST_F(PersonalTest, ConflictIsNeverPaperedOverByTheCache) {
  Revision(Rev('a'), {});
  ASSERT_TRUE(ReadPersonal(Profile(), kSignedIn, Cache()).has_value());
  Revision(Rev('b'), {Rev('a')});
  Revision(Rev('c'), {Rev('a')});
  const Result<Personal> read = ReadPersonal(Profile(), kSignedIn, Cache());
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("concurrent revisions"), std::string::npos);
}

TEST_F(PersonalTest, OnlyUntrustedContentRefusesTheCache) {
  struct Case {
    const char* what;
    std::string name;     // a file put into the profile folder after the good read
    std::string content;
    bool cached;          // whether the cached selection stands in
  };
  const std::vector<Case> cases = {
      {"moved", "MOVED.md", "elsewhere", false},
      {"revision without its block", Rev('b') + ".md", "no block", false},
      {"revision of another person", Rev('b') + ".md", RevisionText(Rev('b'), {Rev('a')}, json::Node::Array(), "github:7"),
       false},
      {"invalid selected project", Rev('b') + ".md",
       RevisionText(Rev('b'), {Rev('a')}, Projects({{"", "harbour/PROJECT-INSTRUCTIONS.md"}})), false},
      {"parent not synced yet", Rev('b') + ".md", RevisionText(Rev('b'), {Rev('c')}), true},
  };
  // Each case starts from a single good revision a and a fresh good read, so the cache always
  // holds a before the damaging file arrives.
  for (const Case& c : cases) {
    std::filesystem::remove_all(Profile());
    Revision(Rev('a'), {});
    ASSERT_TRUE(ReadPersonal(Profile(), kSignedIn, Cache()).has_value()) << c.what;
    Write("profile/" + c.name, c.content);
    const Result<Personal> read = ReadPersonal(Profile(), kSignedIn, Cache());
    // Only the missing parent c is a sync that has not finished. The moved marker, the missing
    // block, the other identity and the empty ID are all refused without the cache.
    EXPECT_EQ(read.has_value(), c.cached) << c.what << ": " << (read ? read->Note : read.error().message);
  }
}

// The choice rests on the error's kind, not its text, so words in the path cannot change it.
TEST_F(PersonalTest, MissingFolderFallsBackWhateverItsPathSays) {
  // The system's failure names the folder; words in it must not be taken
  // for a conflict or invalid content.
  const std::string profile = Path("Invalid conflict mismatch/profile");
  const std::string cache = CachePath(Path("dev"), kSignedIn, profile);
  // A cache holding only Identity and Revision is enough for the lenient reading to stand in.
  Write(cache.substr(dir().size() + 1), json::Node::Object().Set("Identity", kSignedIn).Set("Revision", Rev('a')).Dump());
  const Result<Personal> read = ReadPersonal(profile, kSignedIn, cache);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->Selection.Revision, Rev('a'));
}

TEST_F(PersonalTest, SelectedDefinitions) {
  benchfile::Config cfg;
  cfg.DevRoot = Path("dev");
  // Without an identity or a profile, nothing is read at all.
  EXPECT_TRUE(SelectedDefinitions(cfg).empty()) << "unbound";

  cfg.UserIdentity = kSignedIn;
  cfg.UserProfile = Profile();
  // Neither the profile nor the cache can be read here, which gives an empty list rather than an
  // error.
  EXPECT_TRUE(SelectedDefinitions(cfg).empty()) << "no profile and no cache";

  Revision(Rev('a'), {},
           Projects({{"zinc", "zinc/PROJECT-INSTRUCTIONS.md"}, {"harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}));
  // The order of the file is kept, zinc first; reading does not sort by ID.
  const std::vector<std::string> want = {"zinc/PROJECT-INSTRUCTIONS.md", "harbour/PROJECT-INSTRUCTIONS.md"};
  EXPECT_EQ(SelectedDefinitions(cfg), want);

  // From the cache while the profile is in conflict.
  ASSERT_TRUE(ReadPersonal(Profile(), kSignedIn, Cache()).has_value());
  // Unlike ReadPersonal, SelectedDefinitions falls back to the cache on any failure of ReadGraph,
  // conflicts included. It therefore still returns a's definitions.
  Revision(Rev('b'), {Rev('a')});
  Revision(Rev('c'), {Rev('a')});
  EXPECT_EQ(SelectedDefinitions(cfg), want);
}

// ---- Selecting and dropping by name ----

class SetActiveTest : public SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    // The planning folder's definition of harbour. The test expects "HB" to resolve to it through
    // the alias line.
    Write("plan/harbour/PROJECT-INSTRUCTIONS.md",
          "ID: harbour\nName: Harbour\nOwner: Ada\nStatus: Active\nSessions: harbour/sessions\n"
          "Documentation: none\nAliases: hb\n\n"
          "| harbour-api | https://github.com/kelmora/harbour-api | harbour/mirror | README |\n");
    // SetActive reads the head before writing, so the profile needs at least one revision.
    Revision(Rev('a'), {});
  }
  std::string Plan() const { return Path("plan"); }
};

TEST_F(SetActiveTest, SelectsThenDropsByAnyName) {
  const Result<Project> picked = SetActive(Plan(), Profile(), kSignedIn, "HB", true);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_EQ(picked->ID, "harbour");
  Result<Selection> head = ReadGraph(Profile(), kSignedIn);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Projects, (std::vector<Selected>{{"harbour", "harbour/PROJECT-INSTRUCTIONS.md"}}));

  // Selecting again writes nothing.
  ASSERT_TRUE(SetActive(Plan(), Profile(), kSignedIn, "harbour", true).has_value());
  // Revision a plus the one selecting harbour. Selecting again gives the same projects, so nothing
  // is written.
  EXPECT_EQ(FileCount(Profile()), 2u);

  ASSERT_TRUE(SetActive(Plan(), Profile(), kSignedIn, "Harbour", false).has_value());
  head = ReadGraph(Profile(), kSignedIn);
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->Projects.empty());
  // Dropping harbour changes the projects and adds a third revision.
  EXPECT_EQ(FileCount(Profile()), 3u);

  // Dropping what is not selected writes nothing.
  ASSERT_TRUE(SetActive(Plan(), Profile(), kSignedIn, "harbour", false).has_value());
  // Dropping what is not selected gives the same empty list, which sameProjects treats as
  // unchanged.
  EXPECT_EQ(FileCount(Profile()), 3u);
}

TEST_F(SetActiveTest, UnknownNameChangesNothing) {
  // Resolve fails before the profile is read, so no revision is written.
  const Result<Project> picked = SetActive(Plan(), Profile(), kSignedIn, "zinc", true);
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().message, "No readable matching Dev Project. Check its definition and Egnyte access.");
  EXPECT_EQ(FileCount(Profile()), 1u);
}

}  // namespace
}  // namespace trelvik::projects
