/*
 * Tests BindStep on a scratch machine from ToolMachineTest: a program standing in for gh whose
 * answer to the account query comes from pkg.txt, a planning folder plan/ with project
 * definitions, and a BENCH.md in code/. Each test rewrites BENCH.md, then runs the step through
 * Bind on a freshly read bench. It compares the printed text, the Run's outside, unfinished,
 * failed and written entries, the revision files in the proposed profile folder, and BENCH.md
 * afterwards. FirstRevisionTest pins the exact text of a first revision, which the binding tests
 * then compare against.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/profile.hpp"
#include "machine/run.hpp"
#include "machine/tool_testing.hpp"
#include "projects/selection.hpp"

namespace trelvik::machine {
namespace {

// The identity the step derives from account 4242. Cases expect it in UserIdentity after binding,
// and pass it to WriteSelection to make a profile that belongs to the same person.
constexpr char kAnn[] = "github:4242";

// The text of a first revision as setup writes it: no parents, <, > and &
// as they are.
std::string FirstRevision(const std::string& identity, const std::string& revision,
                          std::vector<projects::Selected> selected) {
  // Parents is left at its default, which FirstRevisionTest shows printed as the empty list a
  // first revision has.
  projects::Selection first;
  first.Identity = identity;
  first.Revision = revision;
  first.Projects = std::move(selected);
  return projects::RevisionFileText(first, projects::HtmlChars::kAsIs);
}

// A minimal PROJECT-INSTRUCTIONS.md with a one-row repo table. The expected selections show that
// the repo is matched against the bench's Repos table without regard to case: alpha's api matches
// API and beta's Docs matches docs, while gamma's other matches nothing.
std::string ProjectDefinition(const std::string& id, const std::string& repo) {
  return "# " + id + "\n\nID: " + id + "\nName: " + id + "\nOwner: Ann\nStatus: Active\nSessions: " + id +
         "/sessions\nDocumentation: https://docs.example/" + id +
         "\n\n| Repo | URL | Mirror | Read first |\n|---|---|---|---|\n| " + repo + " | https://github.com/kelmora/" +
         repo + " | | |\n";
}

// Passing error_code keeps a failure from throwing. remove_all on a path that does not exist
// removes nothing and sets no error, so rows may erase freely. A real failure is recorded as a
// non-fatal expectation.
void Erase(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
}

// Works in `folder` while it lives.
class InFolder {
 public:
  // The old folder is saved before the change so the destructor can go back to it.
  explicit InFolder(const std::string& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  // Restoring in the destructor also happens when an ASSERT returns early, so later tests never
  // start in the test's folder.
  ~InFolder() { std::filesystem::current_path(before_); }
  // With no copies there is only one object that restores, so the folder is restored once.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path before_;
};

// The revision files of a profile folder.
std::vector<std::string> Revisions(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With error_code, a folder that is missing, unreadable or a looping link yields no entries
  // instead of throwing, so the count is 0. AProfileFolderThatCannotBeListedIsNeverStartedAgain
  // relies on that.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".md") out.push_back(e.path().filename().string());
  }
  return out;
}

// The bind step on a bench in code/ whose repos are "API" and "docs", with
// a planning folder plan/ defining alpha (repo api) and gamma (repo other),
// gh on PATH answering for account 4242.
class BindStepTest : public ToolMachineTest {
 protected:
  void SetUp() override {
    ToolMachineTest::SetUp();
    // gh is installed on PATH here and reinstalled by the table loop, because one row deletes it.
    Program("bin/gh");
    Write("pkg.txt", "gh api user --jq .id => 4242\\n\n");
    Write("plan/alpha/PROJECT-INSTRUCTIONS.md", ProjectDefinition("alpha", "api"));
    Write("plan/gamma/PROJECT-INSTRUCTIONS.md", ProjectDefinition("gamma", "other"));
    bench_ = Path("code/BENCH.md");
    WriteBench("");
  }

  // `extra` lands right after PlanningFolder and before the Repos section. Rows use it to add
  // UserIdentity or UserProfile lines, or both.
  void WriteBench(const std::string& extra) {
    Write("code/BENCH.md", "# Bench — Ann\n\nName: Ann\nPlanningFolder: " + Path("plan") + "\n" + extra +
                               "\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n"
                               "| alpha | API | api |\n| alpha | docs | docs |\n");
  }

  // The folder the step proposes for account 4242 under plan/. Revision counts and UserProfile
  // expectations all refer to it.
  std::string Folder() const { return Path("plan/Trelvik/Profiles/github-4242"); }

  // Runs the step on the bench as BENCH.md now reads.
  machine::Run Bind(bool bindSwitch, std::optional<std::deque<std::string>> answers = std::nullopt) {
    machine::Run r;
    r.codingFolder = Path("code");
    r.opts.bind = bindSwitch;
    // When answers are given, the run is interactive, and each read takes the next queued answer.
    // An empty queue yields nullopt, and "no answer keeps the proposal" expects the proposed
    // folder then.
    if (answers) {
      r.interactive = true;
      // The queue sits behind a shared_ptr so the copyable std::function shares one queue, and
      // pops persist between calls.
      auto queue = std::make_shared<std::deque<std::string>>(std::move(*answers));
      r.env.Read = [queue](std::string_view) -> std::optional<std::string> {
        if (queue->empty()) return std::nullopt;
        std::string a = queue->front();
        queue->pop_front();
        return a;
      };
    }
    // BENCH.md is read anew on every call, so the step sees what the row just wrote. A failed read
    // passes nullptr, on which BindStep returns at once.
    auto cfg = benchfile::Read(bench_);
    EXPECT_TRUE(cfg.has_value());
    BindStep(r, cfg ? cfg->get() : nullptr, bench_, Path("plan"));
    return r;
  }

  std::string bench_;
};

TEST_F(BindStepTest, Cases) {
  const std::string wrote =
      "wrote your personal profile " + Folder() + ", selecting 1 project whose repos this bench already has";
  const std::string bound = "bound this bench to the personal profile " + Folder();
  const std::string heading =
      "\nPersonal profile - it says which projects you work on; every bench you use reads the same one\n"
      "  Profile folder for GitHub account 4242: " +
      Folder() + "\n";
  // Rows worth noting: a bench with only UserProfile counts as unbound and gets rebound; a gh
  // answer of "ann" gives no identity; a definition folder named x:y fails the whole binding, and
  // no revision is written.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool bindSwitch;
    std::string out;
    std::vector<std::string> outside;
    std::vector<std::string> unfinished;
    int failed;
    // A profile made by arrange through WriteSelection counts here, so "checked, not written"
    // still expects 1.
    size_t revisions;  // revision files in the proposed folder afterwards
    bool boundAfter;   // BENCH.md names the proposed folder afterwards
  } cases[] = {
      {"no profile folder: the first revision, with the projects this bench has",
       [] {},
       false,
       heading + "  " + wrote + "\n  " + bound + "\n",
       {wrote, bound},
       {},
       0,
       1,
       true},
      {"an empty profile folder: the first revision",
       [&] { ASSERT_TRUE(core::MakeDirs(Folder()).has_value()); },
       true,
       heading + "  " + wrote + "\n  " + bound + "\n",
       {wrote, bound},
       {},
       0,
       1,
       true},
      {"an existing profile is checked, not written",
       [&] { ASSERT_TRUE(projects::WriteSelection(Folder(), kAnn, "", {}).has_value()); },
       false,
       heading + "  " + bound + "\n",
       {bound},
       {},
       0,
       1,
       true},
      {"a profile of another account is not bound",
       [&] { ASSERT_TRUE(projects::WriteSelection(Folder(), "github:1", "", {}).has_value()); },
       false,
       heading + "  not bound: Personal profile identity or revision mismatch.\n",
       {},
       {"personal profile"},
       1,
       1,
       false},
      {"a bound bench with the switch says so",
       [&] { WriteBench("UserIdentity: github:7\nUserProfile: /elsewhere/me\n"); },
       true,
       "\nThis bench is already bound to /elsewhere/me.\n",
       {},
       {},
       0,
       0,
       false},
      {"a bound bench without the switch is silent",
       [&] { WriteBench("UserIdentity: github:7\nUserProfile: /elsewhere/me\n"); },
       false,
       "",
       {},
       {},
       0,
       0,
       false},
      {"one line of the two is not a binding",
       [&] { WriteBench("UserProfile: /elsewhere/me\n"); },
       false,
       heading + "  " + wrote + "\n  " + bound + "\n",
       {wrote, bound},
       {},
       0,
       1,
       true},
      {"no identity: left for later, nothing printed",
       [&] { Write("pkg.txt", "gh api user --jq .id => ann\n"); },
       true,
       "",
       {},
       {"personal profile (it needs gh signed in)"},
       0,
       0,
       false},
      {"no gh at all",
       [&] { ASSERT_EQ(::unlink(Path("bin/gh").c_str()), 0); },
       false,
       "",
       {},
       {"personal profile (it needs gh signed in)"},
       0,
       0,
       false},
      {"the planning folder is not reachable",
       [&] { Erase(Path("plan")); },
       false,
       "",
       {},
       {"personal profile (the planning folder is not reachable)"},
       0,
       0,
       false},
      {"a selected definition a profile cannot name writes nothing",
       [&] { Write("plan/x:y/PROJECT-INSTRUCTIONS.md", ProjectDefinition("xy", "api")); },
       false,
       heading + "  not bound: the project definition x:y/PROJECT-INSTRUCTIONS.md cannot be named in a profile\n",
       {},
       {"personal profile"},
       1,
       0,
       false},
  };
  // Every row starts by undoing what earlier rows may have changed. It rewrites BENCH.md and
  // pkg.txt, reinstalls gh, and removes plan/Trelvik. Without this, a profile or a deleted gh
  // would leak into the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBench("");
    Write("pkg.txt", "gh api user --jq .id => 4242\\n\n");
    Program("bin/gh");
    Erase(Path("plan/Trelvik"));
    // The row "the planning folder is not reachable" erases plan/, so the definitions are
    // recreated when plan/ is missing.
    if (!core::IsDir(Path("plan"))) {
      Write("plan/alpha/PROJECT-INSTRUCTIONS.md", ProjectDefinition("alpha", "api"));
      Write("plan/gamma/PROJECT-INSTRUCTIONS.md", ProjectDefinition("gamma", "other"));
    }
    c.arrange();
    // The snapshot lets unbound rows check that BENCH.md is byte for byte unchanged.
    const std::string before = Read("code/BENCH.md");
    const machine::Run r = Bind(c.bindSwitch);
    // Each row's expected text holds only its own lines, so Output() yields what was printed since
    // it was last read.
    EXPECT_EQ(Output(), c.out);
    EXPECT_EQ(r.outside, c.outside);
    EXPECT_EQ(r.unfinished, c.unfinished);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(Revisions(Folder()).size(), c.revisions);
    auto after = benchfile::Read(bench_);
    ASSERT_TRUE(after.has_value());
    if (c.boundAfter) {
      EXPECT_EQ(r.written, std::vector<std::string>{bench_ + "   (UserIdentity and UserProfile)"});
      EXPECT_EQ((*after)->UserIdentity, kAnn);
      EXPECT_EQ((*after)->UserProfile, Folder());
    } else {
      EXPECT_TRUE(r.written.empty());
      EXPECT_EQ(Read("code/BENCH.md"), before);
    }
  }
}

// beta's repo Docs matches the bench's docs, so two projects are selected while gamma stays out.
// The extra Owner line tests that the binding does not drop lines the person wrote.
TEST_F(BindStepTest, TheFirstRevisionHoldsTheBenchsProjectsAndTheBindingKeepsThePersonsLines) {
  Write("plan/beta/PROJECT-INSTRUCTIONS.md", ProjectDefinition("beta", "Docs"));
  WriteBench("Owner: Ann Example\n");
  Bind(false);
  const std::vector<std::string> revisions = Revisions(Folder());
  ASSERT_EQ(revisions.size(), 1u);
  // The first 32 characters of the revision file's name are taken as the revision id, which the
  // expected text and the cache both carry.
  const std::string revision = revisions[0].substr(0, 32);
  EXPECT_EQ(Read("plan/Trelvik/Profiles/github-4242/" + revisions[0]),
            FirstRevision(kAnn, revision,
                          {{"alpha", "alpha/PROJECT-INSTRUCTIONS.md"}, {"beta", "beta/PROJECT-INSTRUCTIONS.md"}}));
  struct stat st {};
  ASSERT_EQ(::stat(Path("plan/Trelvik/Profiles/github-4242/" + revisions[0]).c_str(), &st), 0);
  // Only the permission bits are compared, masked to 0777: the revision must be readable by others
  // and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The person's lines stay; the binding comes last.
  EXPECT_EQ(Read("code/BENCH.md"),
            "# Bench — Ann\n\nName: Ann\nPlanningFolder: " + Path("plan") +
                "\nOwner: Ann Example\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n"
                "| alpha | API | api |\n| alpha | docs | docs |\n\nUserIdentity: github:4242\nUserProfile: " +
                Folder() + "\n");
  // The bench's copy of the selection is current.
  const std::string cache = projects::CachePath(Path("code"), kAnn, Folder());
  // The cache under code/ must hold the new revision's id, so the bench's copy of the selection
  // matches the profile just written.
  auto cached = core::ReadFile(cache);
  ASSERT_TRUE(cached.has_value()) << cache;
  EXPECT_NE(cached->find("\"Revision\": \"" + revision + "\""), std::string::npos) << *cached;
}

// Each answer goes through TrimQuotes and core::Absolute. For example, "  \"<dir>/mine\" " loses
// its outer blanks and quotes, and "profiles/ann" becomes <dir>/profiles/ann.
TEST_F(BindStepTest, TheAnswerNamesTheFolder) {
  struct Case {
    const char* name;
    std::deque<std::string> answers;
    std::string folder;
  } cases[] = {
      {"Enter keeps the proposal", {""}, Folder()},
      {"blanks keep the proposal", {"   "}, Folder()},
      {"no answer keeps the proposal", {}, Folder()},
      {"double quotes go", {"  \"" + Path("mine") + "\" "}, Path("mine")},
      {"single quotes go", {"'" + Path("mine") + "'"}, Path("mine")},
      {"a relative folder is taken from where setup runs", {"profiles/ann"}, Path("profiles/ann")},
  };
  // Setup runs in the test's folder, so a relative answer lies below it.
  const InFolder here(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBench("");
    const machine::Run r = Bind(true, c.answers);
    EXPECT_EQ(r.failed, 0);
    auto after = benchfile::Read(bench_);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)->UserProfile, c.folder);
    // The chosen folder must actually hold a readable profile for the identity, not only be named
    // in BENCH.md.
    EXPECT_EQ(projects::ReadGraph(c.folder, kAnn).has_value(), true);
    // The output is drained so each case starts with nothing left over.
    Output();
  }
}

// Both cases leave a profile folder that exists but cannot be listed. The step must fail, leave
// BENCH.md alone, and write nothing outside.
TEST_F(BindStepTest, AProfileFolderThatCannotBeListedIsNeverStartedAgain) {
  // A profile that is there but cannot be read must not get a second first
  // revision beside the real ones: every bench would then see two heads.
  struct Case {
    const char* name;
    std::function<bool()> arrange;  // false: skip the case
    std::string reason;
  } cases[] = {
      {"a folder without permissions",
       [&] {
         // When run as root, a folder with mode 0 can still be listed, so the case is skipped.
         if (::geteuid() == 0) return false;  // root lists it anyway
         EXPECT_TRUE(projects::WriteSelection(Folder(), kAnn, "", {}).has_value());
         EXPECT_EQ(::chmod(Folder().c_str(), 0), 0);
         return true;
       },
       "Permission denied"},
      {"a link that loops back on itself",
       [&] {
         EXPECT_TRUE(core::MakeDirs(core::Dir(Folder())).has_value());
         // The link is named Folder() and points at itself, so resolving it loops. Its parent is
         // made first because symlink does not create folders.
         EXPECT_EQ(::symlink(Folder().c_str(), Folder().c_str()), 0);
         return true;
       },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBench("");
    Erase(Path("plan/Trelvik"));
    if (!c.arrange()) continue;
    const std::string before = Read("code/BENCH.md");
    const machine::Run r = Bind(true);
    // The output is taken before permissions are restored, so the failure message is the one from
    // the unlistable state.
    const std::string out = Output();
    ::chmod(Folder().c_str(), 0755);
    EXPECT_TRUE(out.ends_with("  not bound: could not list " + Folder() + ": " + c.reason + "\n")) << out;
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.unfinished, std::vector<std::string>{"personal profile"});
    EXPECT_TRUE(r.outside.empty());
    EXPECT_EQ(Read("code/BENCH.md"), before);
    // After 0755 is restored, the permission case lists its one revision from WriteSelection, and
    // the looping link lists none. More than one would mean a second first revision.
    EXPECT_LE(Revisions(Folder()).size(), 1u);
  }
}

// kAsIs leaves &, < and > in definition paths untouched. An empty project list is printed as
// "Projects": [] on one line.
TEST(FirstRevisionTest, WordForWordWithMarkupAsItIs) {
  const std::string head =
      "# Personal Dev Project selection\n"
      "\n"
      "Preferences only; platform permissions still apply.\n"
      "\n"
      "```json\n";
  EXPECT_EQ(FirstRevision("github:4242", "0123456789abcdef0123456789abcdef",
                          {{"alpha", "alpha/PROJECT-INSTRUCTIONS.md"}, {"zeta", "z&<z>/PROJECT-INSTRUCTIONS.md"}}),
            head +
                "{\n"
                "  \"Identity\": \"github:4242\",\n"
                "  \"Revision\": \"0123456789abcdef0123456789abcdef\",\n"
                "  \"Parents\": [],\n"
                "  \"Projects\": [\n"
                "    {\n"
                "      \"ID\": \"alpha\",\n"
                "      \"Definition\": \"alpha/PROJECT-INSTRUCTIONS.md\"\n"
                "    },\n"
                "    {\n"
                "      \"ID\": \"zeta\",\n"
                "      \"Definition\": \"z&<z>/PROJECT-INSTRUCTIONS.md\"\n"
                "    }\n"
                "  ]\n"
                "}\n"
                "```\n");
  EXPECT_EQ(FirstRevision("github:1", "ffffffffffffffffffffffffffffffff", {}),
            head +
                "{\n"
                "  \"Identity\": \"github:1\",\n"
                "  \"Revision\": \"ffffffffffffffffffffffffffffffff\",\n"
                "  \"Parents\": [],\n"
                "  \"Projects\": []\n"
                "}\n"
                "```\n");
}

}  // namespace
}  // namespace trelvik::machine
