#include "portal/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/hash.hpp"
#include "portal/agent.hpp"
#include "portal/fake_portal.hpp"
#include "projects/context.hpp"
#include "projects/selection.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

class StageBriefTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(core::MakeDirs(Path("plan/Alpha/sessions")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("outside")).has_value());
  }
  static projects::Project Alpha() {
    projects::Project p;
    p.ID = "alpha";
    p.Definition = "/plan/Alpha/PROJECT-INSTRUCTIONS.md";
    p.Sessions = {"/Shared/Dev/Alpha/sessions"};
    p.Repos = {{.Repo = "web", .Slug = "o/web", .Mirror = "", .ReadFirst = ""}};
    return p;
  }
  static StageItem Item(const std::string& session, const std::string& body) {
    return {.ID = "s-1", .Project = "alpha", .Session = session, .Body = body, .SHA256 = core::Sha256Hex(body)};
  }
  static std::string Brief(const std::string& repo = "web") {
    return "# A brief\n\nRepo: " + repo + "\n\n## Brief\n\nFix the login.\n";
  }
  std::string Stage(const StageItem& item, const projects::Project& p = Alpha()) {
    auto got = StageBrief(Path("plan"), p, item);
    return got ? "" : got.error().message;
  }
};

TEST_F(StageBriefTest, ChecksComeFirstAndNothingIsWrittenOnRefusal) {
  std::string full = Brief();
  full += std::string(65536 - full.size(), 'x');
  const struct {
    const char* name;
    StageItem item;
    std::function<void(projects::Project&)> change;
    std::string want;
  } cases[] = {
      {"a plain name", Item("0412_AB_fix-login", Brief()), nullptr, ""},
      {"a body of exactly 64 KiB", Item("0412_AB_full", full), nullptr, ""},
      {"a six-digit date", Item("041201_AB_fix", Brief()), nullptr, "invalid brief or digest"},
      {"lower-case initials", Item("0412_ab_fix", Brief()), nullptr, "invalid brief or digest"},
      {"an underscore in the title", Item("0412_AB_fix_login", Brief()), nullptr, "invalid brief or digest"},
      {"a title starting with a hyphen", Item("0412_AB_-fix", Brief()), nullptr, "invalid brief or digest"},
      {"a body one byte over", Item("0412_AB_over", full + "x"), nullptr, "invalid brief or digest"},
      {"no brief heading", Item("0412_AB_head", "# A brief\n\nRepo: web\n"), nullptr, "invalid brief or digest"},
      {"the repository of another project", Item("0412_AB_api", Brief("api")), nullptr,
       "the brief's repository is not in this project"},
      {"no repository named", Item("0412_AB_none", "# A brief\n\n## Brief\n\nFix it.\n"),
       [](projects::Project& p) { p.Repos.front().Slug = ""; }, "the brief's repository is not in this project"},
      {"the repository by its slug, in other case", Item("0412_AB_slug", Brief("O/Web")), nullptr, ""},
      {"no sessions folder", Item("0412_AB_nofolder", Brief()), [](projects::Project& p) { p.Sessions.clear(); },
       "this project has no sessions folder"},
      {"a folder climbing out", Item("0412_AB_climb", Brief()),
       [](projects::Project& p) { p.Sessions = {"Alpha/../../outside"}; }, "sessions folder is outside the planning folder"},
      {"an absolute folder", Item("0412_AB_abs", Brief()), [](projects::Project& p) { p.Sessions = {"/tmp"}; },
       "sessions folder is outside the planning folder"},
      {"an empty folder", Item("0412_AB_empty", Brief()), [](projects::Project& p) { p.Sessions = {"/Shared/Dev/"}; },
       "sessions folder is outside the planning folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    projects::Project p = Alpha();
    if (c.change) c.change(p);
    EXPECT_EQ(Stage(c.item, p), c.want);
    const std::string file = Path("plan/Alpha/sessions/" + c.item.Session + ".md");
    EXPECT_EQ(core::Exists(file), c.want.empty());
  }
  StageItem capitals = Item("0412_AB_caps", Brief());
  for (char& ch : capitals.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Stage(capitals), "invalid brief or digest");
  EXPECT_TRUE(core::Folder::Open(Path("outside")).has_value());
}

TEST_F(StageBriefTest, WrittenOncePrivatelyAndNeverOverAnotherBrief) {
  const StageItem item = Item("0412_AB_fix-login", Brief());
  EXPECT_EQ(Stage(item), "");
  const std::string file = Path("plan/Alpha/sessions/0412_AB_fix-login.md");
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  EXPECT_EQ(Read("plan/Alpha/sessions/0412_AB_fix-login.md"), Brief());
  // The same request again: staged, nothing written.
  EXPECT_EQ(Stage(item), "");
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  // Another text under that name is refused and the file stays.
  EXPECT_EQ(Stage(Item("0412_AB_fix-login", Brief() + "More.\n")),
            "a different brief already has this name; choose another name");
  EXPECT_EQ(Read("plan/Alpha/sessions/0412_AB_fix-login.md"), Brief());
}

TEST_F(StageBriefTest, ALinkLeadingOutsideIsNotFollowed) {
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("plan/Linked").c_str()), 0);
  projects::Project p = Alpha();
  p.Sessions = {"Linked"};
  const std::string got = Stage(Item("0412_AB_fix-login", Brief()), p);
  EXPECT_TRUE(got.starts_with("open " + Path("plan/Linked") + ": ")) << got;
  EXPECT_FALSE(core::Exists(Path("outside/0412_AB_fix-login.md")));
}

TEST_F(StageBriefTest, OnlyReachableSelectedProjectsAreProved) {
  ASSERT_TRUE(core::MakeDirs(Path("plan/Empty/sessions")).has_value());
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("plan/Linked").c_str()), 0);
  View v;
  v.b = std::make_shared<benchfile::Config>();
  v.b->PlanningFolder = Path("plan");
  auto ctx = std::make_shared<projects::Context>();
  const std::pair<const char*, const char*> rows[] = {
      {"alpha", "/Shared/Dev/Alpha/sessions"}, {"climb", "../outside"}, {"abs", "/tmp"},
      {"linked", "Linked"},                    {"missing", "Missing"},   {"empty", "Empty/sessions"},
  };
  for (const auto& [id, folder] : rows) {
    projects::Project p = Alpha();
    p.ID = id;
    p.Definition = std::string("/plan/") + id + "/PROJECT-INSTRUCTIONS.md";
    p.Sessions = {folder};
    ctx->Projects.push_back(p);
  }
  v.ctx = ctx;
  EXPECT_TRUE(detail::Reachable(v).Proofs.empty()) << "not the person's own selection";
  ctx->Modern = true;
  const detail::Reach reach = detail::Reachable(v);
  EXPECT_EQ(reach.Proofs, (std::vector<std::pair<std::string, std::string>>{{"alpha", "/plan/alpha"},
                                                                           {"empty", "/plan/empty"}}));
  EXPECT_EQ(reach.Projects.size(), 2u);
}

TEST(ParseStaging, FieldNamesInAnyCaseAndOnlyPlainIDs) {
  auto items = detail::ParseStaging(
      R"({"staging":[{"id":"s-1","PROJECT":"alpha","session":"0412_AB_x","body":"b","sha256":"d"},)"
      R"({"ID":"../s","Project":"alpha"}]})");
  ASSERT_TRUE(items.has_value()) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Project, "alpha");
  EXPECT_EQ((*items)[0].SHA256, "d");
  EXPECT_FALSE(detail::ParseStaging(R"({"staging":[{"id":5}]})").has_value());
  EXPECT_FALSE(detail::ParseStaging("[]").has_value());
}

// A bench bound to a personal profile that selects the project alpha, whose
// sessions lie in plan/alpha/sessions; gh answers the account id 42.
class StagingPassTest : public testing::EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartPortal();
    const std::string gh = Write("bin/gh", "#!/bin/sh\necho 42\n");
    ASSERT_EQ(::chmod(gh.c_str(), 0755), 0);
    env_.Set("PATH", Path("bin") + ":/usr/bin:/bin").Set("GH_CONFIG_DIR", Path("gh"));
    Write("gh/hosts.yml", "github.com:\n    user: ada\n");
    Write("plan/alpha/PROJECT-INSTRUCTIONS.md",
          "# Alpha\n\nID: alpha\nName: Alpha\nOwner: Ada\nStatus: Active\nSessions: alpha/sessions\n"
          "Documentation: none\n\n| Repo | URL | Mirror | Read first |\n|---|---|---|---|\n"
          "| web | https://github.com/kelmora/web | alpha/mirror | README |\n");
    ASSERT_TRUE(core::MakeDirs(Path("plan/alpha/sessions")).has_value());
    ASSERT_TRUE(projects::WriteSelection(Path("profile"), "github:42", "", {{"alpha", "alpha/PROJECT-INSTRUCTIONS.md"}})
                    .has_value());
    Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() +
                              "\nUserIdentity: github:42\nUserProfile: " + Path("profile") + "\n");
  }
  detail::Loop NewLoop() {
    auto link = Open(Path("dev/BENCH.md"));
    EXPECT_TRUE(link.has_value()) << link.error();
    return detail::Loop(std::move(*link), context::SystemClock(), {}, [](const std::string&) {});
  }
  static std::string Request(const std::string& id, const std::string& project, const std::string& session,
                             const std::string& body) {
    return R"({"id":")" + id + R"(","project":")" + project + R"(","session":")" + session + R"(","body":)" +
           core::json::Quote(body) + R"(,"sha256":")" + core::Sha256Hex(body) + R"("})";
  }
};

TEST_F(StagingPassTest, StagesForTheProjectAsSentAndSendsThePictureAtOnce) {
  const std::string brief = "# A brief\n\nRepo: web\n\n## Brief\n\nFix the login.\n";
  portal_->Answer("GET /bench/staging", {200, R"({"staging":[)" + Request("s-1", "alpha", "0412_AB_fix-login", brief) +
                                                  "," + Request("s-2", "ALPHA", "0412_AB_caps", brief) + "]}"});
  detail::Loop loop = NewLoop();
  loop.Staging();

  const auto folders = portal_->Requests("PUT /bench/folders");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].body, R"({"folders":[{"project":"alpha","path":"alpha"}]})");
  // The request in capitals names no selected project: refused, nothing written.
  EXPECT_EQ(Read("plan/alpha/sessions/0412_AB_fix-login.md"), brief);
  EXPECT_FALSE(core::Exists(Path("plan/alpha/sessions/0412_AB_caps.md")));
  std::vector<std::string> sent;
  for (const testing::Seen& r : portal_->Requests()) {
    if (r.method != "GET") sent.push_back(r.method + " " + r.target + (r.method == "POST" ? " " + r.body : ""));
  }
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          "PUT /bench/folders",
          R"(POST /bench/staging/s-1 {"state":"staged","detail":"The brief is in the project's sessions folder."})",
          "PUT /bench/projects",
          R"(POST /bench/staging/s-2 {"state":"refused","detail":"This project is not selected on this bench."})",
      }));
  // The picture sent at once already holds the new session, and the cycle's
  // project sync is due as well.
  const auto pictures = portal_->Requests("PUT /bench/projects");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_NE(pictures[0].body.find(R"("session":"0412_AB_fix-login")"), std::string::npos) << pictures[0].body;
  EXPECT_TRUE(loop.projectsDue);
}

class DefaultBenchTest : public testing::EnrolledBenchTest {};

TEST_F(DefaultBenchTest, ThisBenchOrTheNameGivenBecomesTheDefault) {
  StartPortal();
  Write("dev/BENCH.md", "# Bench\nName: studio\nPortal: " + portal_->Url() + "\n");
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {{"", key_.id}, {"this", key_.id}, {"Laptop-2", "Laptop-2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    EXPECT_EQ(DefaultBench(Path("dev/BENCH.md"), c.name, out), 0);
    EXPECT_EQ(out.str(), "Default bench saved.\n");
    const auto puts = portal_->Requests("PUT /me/default-bench");
    ASSERT_FALSE(puts.empty());
    EXPECT_TRUE(puts.back().signed_ok);
    EXPECT_EQ(puts.back().body, R"({"bench":")" + c.sent + R"("})");
  }
  portal_->Answer("PUT /me/default-bench", {404, R"({"error":"unknown_bench","message":"No such bench."})"});
  std::ostringstream out;
  EXPECT_EQ(DefaultBench(Path("dev/BENCH.md"), "nope", out), 1);
  EXPECT_EQ(out.str(), "No such bench. (HTTP 404)\n");
}

}  // namespace
}  // namespace trelvik::portal
