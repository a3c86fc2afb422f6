#include "cli/development.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/exit_status.hpp"
#include "core/files.hpp"
#include "devwork/journal.hpp"
#include "identity/fake_keychain.hpp"
#include "identity/store.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::cli::detail {
namespace {

class DevelopmentTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bench_ = Write("dev/BENCH.md", "# Bench\n\nName: studio\n");
    coding_ = Path("dev");
    // Found by the usual search: a --bench-file before the word would be
    // taken as the word.
    env_.Set("TRELVIK_BENCH", bench_);
  }

  // Runs `development` with `words` on the bench; the output.
  std::string Run(const std::vector<std::string>& words, int want_status = kExitOK) {
    std::ostringstream out, err;
    const context::Context ctx{.out = out, .err = err};
    EXPECT_EQ(developmentCommand(ctx, words), want_status) << out.str();
    EXPECT_EQ(err.str(), "");
    return out.str();
  }

  trelvik::testing::ScopedEnv env_;
  std::string bench_, coding_;
};

TEST_F(DevelopmentTest, StatusShowsTheLinkAndEveryExecutionOldestFirst) {
  EXPECT_EQ(Run({}),
            "Origin:          (none)\n"
            "Registered:      no\n"
            "Microsoft:       (none)\n");

  devwork::Config cfg;
  cfg.Origin = "https://dev.quenlo.example";
  cfg.OwnerID = "own-1";
  cfg.OrganizationID = "org-7";
  cfg.MicrosoftClientID = "client-9";
  ASSERT_TRUE(devwork::WriteConfig(coding_, cfg).has_value());
  // An epoch of 0 is no registration, whatever else is stored.
  EXPECT_EQ(Run({"status"}),
            "Origin:          https://dev.quenlo.example\n"
            "Registered:      no\n"
            "Microsoft:       client-9\n");

  cfg.RegistrationEpoch = 3;
  ASSERT_TRUE(devwork::WriteConfig(coding_, cfg).has_value());
  const struct {
    const char* id;
    const char* session;
    const char* phase;
    const char* server;
    const char* reason;
    int minute;
  } journals[] = {
      {"ex-late", "2026-12-13-fix-login", "running", "running", "", 30},
      {"ex-early", "2026-12-12-docs", "done", "succeeded", "finished", 10},
  };
  for (const auto& j : journals) {
    devwork::Journal journal;
    journal.ExecutionID = j.id;
    journal.Session = j.session;
    journal.Phase = j.phase;
    journal.ServerState = j.server;
    journal.StopReason = j.reason;
    const core::Time at = core::Time(std::chrono::hours(24 * 20000) + std::chrono::minutes(j.minute));
    ASSERT_TRUE(journal.Save(coding_, at).has_value());
  }
  EXPECT_EQ(Run({"Status"}),
            "Origin:          https://dev.quenlo.example\n"
            "Registered:      yes, epoch 3, owner own-1, organization org-7\n"
            "Microsoft:       client-9\n"
            "Execution ex-early  2026-12-12-docs  done  server succeeded  finished\n"
            "Execution ex-late  2026-12-13-fix-login  running  server running  \n");
}

TEST_F(DevelopmentTest, SetupChangesOnlyTheGivenSwitchesAndANewOriginDropsTheRegistration) {
  devwork::Config cfg;
  cfg.Origin = "https://dev.quenlo.example";
  cfg.EnrollmentRef = "enr-1";
  cfg.LinkPage = "https://quenlo.example/link";
  cfg.RegistrationEpoch = 2;
  cfg.OwnerID = "own-1";
  cfg.OrganizationID = "org-7";
  cfg.MicrosoftClientID = "client-9";
  cfg.MicrosoftTenant = "contoso.example";
  ASSERT_TRUE(devwork::WriteConfig(coding_, cfg).has_value());
  const std::string wrote = "wrote " + Path("dev/.bench/development.md") + "\n";

  // No switch: the file is rewritten unchanged.
  EXPECT_EQ(Run({"setup"}), wrote);
  EXPECT_EQ(devwork::ReadConfig(coding_), cfg);

  // The same origin (with a path of "/") keeps the registration; trimmed
  // values are stored and an empty one clears its field.
  EXPECT_EQ(Run({"setup", "--origin", "https://dev.quenlo.example/", "--microsoft-client-id", "  client-10 ",
                 "--link-page", ""}),
            wrote);
  devwork::Config want = cfg;
  want.MicrosoftClientID = "client-10";
  want.LinkPage = "";
  EXPECT_EQ(devwork::ReadConfig(coding_), want);

  // Another origin starts afresh but keeps the link page and Microsoft.
  EXPECT_EQ(Run({"setup", "--origin", "https://other.quenlo.example", "--link-page", "https://l.example/"}), wrote);
  devwork::Config fresh;
  fresh.Origin = "https://other.quenlo.example";
  fresh.LinkPage = "https://l.example/";
  fresh.MicrosoftClientID = "client-10";
  fresh.MicrosoftTenant = "contoso.example";
  EXPECT_EQ(devwork::ReadConfig(coding_), fresh);

  // A plain http origin is refused and nothing is written.
  const std::string out = Run({"setup", "--origin", "http://dev.quenlo.example", "--link-page", "x"}, kExitFailure);
  EXPECT_EQ(out, "the development origin must be https://host, not \"http://dev.quenlo.example\"\n");
  EXPECT_EQ(devwork::ReadConfig(coding_), fresh);
}

TEST_F(DevelopmentTest, SignOutRemovesTheSealedSignInAndItsKey) {
  trelvik::testing::ScopedEnv env("XDG_CONFIG_HOME", Path("config").c_str());
  identity::testing::FakeKeychain keychain(Path("keychain"));
  auto store = identity::NewOSStore();
  ASSERT_TRUE(store.has_value()) << store.error().message;
  ASSERT_TRUE((*store)->Save("{}").has_value());
  ASSERT_TRUE(core::Exists(Path("config/Kelmora/Trelvik/identity.bin")));

  EXPECT_EQ(Run({"signout"}), "Signed out on this bench.\n");
  EXPECT_FALSE(core::Exists(Path("config/Kelmora/Trelvik/identity.bin")));
  EXPECT_FALSE(keychain.Password().has_value());
  // Nothing left to remove is no failure.
  EXPECT_EQ(Run({"SignOut"}), "Signed out on this bench.\n");
}

TEST_F(DevelopmentTest, SignInWithoutAClientSaysHowToSetItUp) {
  trelvik::testing::ScopedEnv env("XDG_CONFIG_HOME", Path("config").c_str());
  EXPECT_EQ(Run({"signin"}, kExitFailure),
            "Microsoft sign-in is not set up on this bench: register a native client and run trelvik development "
            "setup --microsoft-client-id <id>\n");
}

TEST_F(DevelopmentTest, AnUnknownWordGetsTheUsageLine) {
  EXPECT_EQ(Run({"frobnicate"}, kExitUsage), "trelvik development setup|link|status|signin|signout\n");
  // The first word is the subcommand even when it is a switch.
  EXPECT_EQ(Run({"--verbose", "status"}, kExitUsage), "trelvik development setup|link|status|signin|signout\n");
  EXPECT_EQ(Run({"--bench-file", "/x", "status"}, kExitUsage), "trelvik development setup|link|status|signin|signout\n");
}

TEST_F(DevelopmentTest, WithoutABenchNothingElseIsLookedAt) {
  std::ostringstream out, err;
  const context::Context ctx{.out = out, .err = err};
  const std::vector<std::string> words = {"frobnicate", "--bench-file", Path("missing/BENCH.md")};
  EXPECT_EQ(developmentCommand(ctx, words), kExitFailure);
  EXPECT_EQ(out.str().substr(0, 13), "development: ");
}

}  // namespace
}  // namespace trelvik::cli::detail
