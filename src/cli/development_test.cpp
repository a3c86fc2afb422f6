/*
 * Tests the development subcommand against a temporary bench by calling developmentCommand with
 * captured streams and comparing the exact text on the output stream, while requiring the error
 * stream to stay empty. DevelopmentTest finds the bench through an environment variable and
 * prepares the link settings and journals with the devwork helpers. DevelopmentLinkTest adds an
 * enrolled key, a loopback platform with canned answers, and a swapped standard input, so the link
 * prompt can be fed typed text. Each test checks its outcome both in the printed lines and by
 * reading the settings back from the bench's folder.
 */
#include "cli/development.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/exit_status.hpp"
#include "core/files.hpp"
#include "devwork/contract.hpp"
#include "devwork/journal.hpp"
#include "identity/fake_keychain.hpp"
#include "identity/store.hpp"
#include "portal/fake_portal.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {
namespace {

// Each test gets a fresh temporary folder; bench_ is dev/BENCH.md and coding_ is its folder dev,
// where WriteConfig and Journal::Save put their files, so the command and the test read the same
// settings.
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
    // Separate streams let Run check that nothing reaches err, since the command prints its errors
    // on the output stream too.
    std::ostringstream out, err;
    const context::Context ctx{.out = out, .err = err};
    // On a wrong status the output is added to the failure message, so the printed reason is
    // visible.
    EXPECT_EQ(developmentCommand(ctx, words), want_status) << out.str();
    EXPECT_EQ(err.str(), "");
    return out.str();
  }

  // Held for the fixture's lifetime so the bench variable set in SetUp lasts through every Run of
  // a test.
  trelvik::testing::ScopedEnv env_;
  std::string bench_, coding_;
};

// With no settings file, status prints each field as none or no and lists no executions.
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

  // A nonzero epoch turns Registered into the yes line with epoch, owner and organization.
  cfg.RegistrationEpoch = 3;
  ASSERT_TRUE(devwork::WriteConfig(coding_, cfg).has_value());
  // The later journal is saved first, so the printed order shows the sort by time and not by save
  // order: ex-early at minute 10 comes before ex-late at minute 30.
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
    // Both times are 20000 days plus a few minutes past core::Time's zero, so the two differ by
    // exactly 20 minutes.
    const core::Time at = core::Time(std::chrono::hours(24 * 20000) + std::chrono::minutes(j.minute));
    ASSERT_TRUE(journal.Save(coding_, at).has_value());
  }
  // "Status" is matched regardless of case; ex-late's empty stop reason still leaves the two
  // separating spaces at the end of its line.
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
  // Every successful setup prints the path of the settings file it wrote, under dev/.bench.
  const std::string wrote = "wrote " + Path("dev/.bench/development.md") + "\n";

  // No switch: the file is rewritten unchanged.
  EXPECT_EQ(Run({"setup"}), wrote);
  EXPECT_EQ(devwork::ReadConfig(coding_), cfg);

  // The same origin (with a path of "/") keeps the registration; trimmed
  // values are stored and an empty one clears its field.
  EXPECT_EQ(Run({"setup", "--origin", "https://dev.quenlo.example/", "--microsoft-client-id", "  client-10 ",
                 "--link-page", ""}),
            wrote);
  // Only the switches given change: "  client-10 " is stored trimmed as client-10, an empty
  // --link-page clears LinkPage, and the trailing "/" on the same origin keeps the registration
  // fields.
  devwork::Config want = cfg;
  want.MicrosoftClientID = "client-10";
  want.LinkPage = "";
  EXPECT_EQ(devwork::ReadConfig(coding_), want);

  // Another origin starts afresh but keeps the link page and Microsoft.
  EXPECT_EQ(Run({"setup", "--origin", "https://other.quenlo.example", "--link-page", "https://l.example/"}), wrote);
  // A default Config with four fields set: the enrollment ref, epoch, owner and organization go
  // with the old origin, while the link page, client id and tenant carry over.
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
  // Pointing the config home into the temporary folder keeps the OS store's sealed file under
  // config, where the test can check for it.
  trelvik::testing::ScopedEnv env("XDG_CONFIG_HOME", Path("config").c_str());
  identity::testing::FakeKeychain keychain(Path("keychain"));
  auto store = identity::NewOSStore();
  ASSERT_TRUE(store.has_value()) << store.error().message;
  // Saving any sign-in creates both the sealed file and the keychain password that signout must
  // remove.
  ASSERT_TRUE((*store)->Save("{}").has_value());
  ASSERT_TRUE(core::Exists(Path("config/Kelmora/Trelvik/identity.bin")));

  EXPECT_EQ(Run({"signout"}), "Signed out on this bench.\n");
  EXPECT_FALSE(core::Exists(Path("config/Kelmora/Trelvik/identity.bin")));
  EXPECT_FALSE(keychain.Password().has_value());
  // Nothing left to remove is no failure.
  EXPECT_EQ(Run({"SignOut"}), "Signed out on this bench.\n");
}

// No client id has been set up on this bench, so signin fails with the setup instructions instead
// of starting a sign-in.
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

// The bench file named after the unknown word is missing, and the status is a failure rather than
// usage: the bench is resolved before the word is judged.
TEST_F(DevelopmentTest, WithoutABenchNothingElseIsLookedAt) {
  std::ostringstream out, err;
  const context::Context ctx{.out = out, .err = err};
  const std::vector<std::string> words = {"frobnicate", "--bench-file", Path("missing/BENCH.md")};
  EXPECT_EQ(developmentCommand(ctx, words), kExitFailure);
  // Only the prefix is compared, since the rest of the message names the temporary path.
  EXPECT_EQ(out.str().substr(0, 13), "development: ");
}

// A bench enrolled with its key and a development platform on loopback
// that answers the register request.
class DevelopmentLinkTest : public portal::testing::EnrolledBenchTest {
 protected:
  using Canned = portal::testing::Canned;
  // The method and path under which canned answers are set and received requests are listed.
  static constexpr const char* kRegister = "POST /api/development/v1/bench/register";

  void SetUp() override {
    EnrolledBenchTest::SetUp();
    // Opened later reads record/open.log, the file under the record folder where the link page is
    // noted instead of being opened.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record"));
    bench_ = Write("dev/BENCH.md", "# Bench\n\nName: studio\n");
    StartPortal();
    // The loopback platform's address becomes the origin, so register requests reach it.
    cfg_.Origin = portal_->Url();
  }

  // The register answer naming `bench`.
  static Canned RegisterAnswer(const std::string& bench, std::int64_t epoch = 4) {
    // A complete success envelope wrapping the encoded Bench; passing key_.id names this bench,
    // and any other id provokes the mismatch failure.
    devwork::Bench b;
    b.BenchID = bench;
    b.RegistrationEpoch = epoch;
    b.OwnerID = "own-1";
    b.OrganizationID = "org-7";
    b.Capabilities = {"development_v1"};
    b.Presence = "offline";
    return {.body = R"({"ok":true,"version":1,"status":"complete","result":)" + devwork::Encode(b).Dump() + "}"};
  }

  // Runs `development link` with `words` after it and `typed` as standard
  // input; the output.
  std::string Link(std::vector<std::string> words, const std::string& typed, int want_status) {
    // The settings are rewritten on every call, so changes to cfg_ apply and each loop case starts
    // from the same unregistered file.
    EXPECT_TRUE(devwork::WriteConfig(Path("dev"), cfg_).has_value());
    // "link" goes in front and --bench-file after, so the given words are the link's own
    // arguments.
    words.insert(words.begin(), "link");
    words.push_back("--bench-file");
    words.push_back(bench_);
    ui::BufferedReader in = ui::BufferedReader::FromText(typed);
    // The previous reader is kept and restored after the call, so later reads use the real input
    // again.
    ui::BufferedReader* was = ui::SetIn(&in);
    std::ostringstream out, err;
    const context::Context ctx{.out = out, .err = err};
    EXPECT_EQ(developmentCommand(ctx, words), want_status) << out.str();
    ui::SetIn(was);
    EXPECT_EQ(err.str(), "");
    return out.str();
  }

  // A missing log reads as empty, meaning nothing was opened.
  std::string Opened() const { return core::ReadFile(Path("record/open.log")).value_or(""); }

  std::string bench_;
  devwork::Config cfg_;
};

TEST_F(DevelopmentLinkTest, TypedLinkIdRegistersTheBenchAfterOpeningTheLinkPage) {
  cfg_.LinkPage = "https://quenlo.example/link?from=cli";
  // cfg_ has no enrollment ref here, so the key's id is shown, sent and then stored as the ref.
  portal_->Answer(kRegister, RegisterAnswer(key_.id));
  // "  link-42 " is trimmed to link-42, and the prompt has no line feed, so the answer's line
  // follows it.
  EXPECT_EQ(Link({}, "  link-42 \n", kExitOK),
            "This bench:      studio\n"
            "Bench id:        " + key_.id + "\n"
            "Enrollment ref:  " + key_.id + "\n"
            "Confirm the link in your Quenlo session: https://quenlo.example/link?from=cli\n"
            "Link id from Quenlo: Linked: registration 4, owner own-1, organization org-7.\n");
  // bench_id and enrollment_ref are added to the link page's query ahead of its own from=cli.
  EXPECT_EQ(Opened(), "https://quenlo.example/link?bench_id=" + key_.id + "&enrollment_ref=" + key_.id +
                          "&from=cli\n");

  const auto seen = portal_->Requests(kRegister);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signed_ok);
  EXPECT_NE(seen[0].body.find(R"("link_id":"link-42")"), std::string::npos) << seen[0].body;
  EXPECT_NE(seen[0].body.find(R"("name":"studio")"), std::string::npos) << seen[0].body;

  // Origin and LinkPage stay as written; the ref used, and the epoch, owner and organization from
  // the answer are added.
  devwork::Config want = cfg_;
  want.EnrollmentRef = key_.id;
  want.RegistrationEpoch = 4;
  want.OwnerID = "own-1";
  want.OrganizationID = "org-7";
  EXPECT_EQ(devwork::ReadConfig(Path("dev")), want);
}

TEST_F(DevelopmentLinkTest, ALinkIdWordIsNotPromptedForAndNoLinkPageOpensNothing) {
  cfg_.EnrollmentRef = "enr-9";
  portal_->Answer(kRegister, RegisterAnswer(key_.id, 7));
  // The link id is taken from the word, so the typed text is never read; an existing enrollment
  // ref enr-9 is shown and sent instead of the key's id.
  EXPECT_EQ(Link({"link-43"}, "never read\n", kExitOK),
            "This bench:      studio\n"
            "Bench id:        " + key_.id + "\n"
            "Enrollment ref:  enr-9\n"
            "Linked: registration 7, owner own-1, organization org-7.\n");
  EXPECT_EQ(Opened(), "");
  const auto seen = portal_->Requests(kRegister);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("enrollment_ref":"enr-9")"), std::string::npos) << seen[0].body;
}

TEST_F(DevelopmentLinkTest, FailuresSayWhyAndStoreNothing) {
  const std::string other(64, 'e');
  struct Case {
    const char* name;
    std::string typed;
    Canned answer;
    std::string want_last;  // the output after the prompt
  };
  // A bench id that is not this one, a link id with a leading dash and a space, and a refusal
  // whose code and error are printed as "code: error (HTTP status)".
  const Case cases[] = {
      {"another bench in the answer", "link-44\n", RegisterAnswer(other),
       "not linked: the registration answer does not name this bench\n"},
      {"a link id that is no identifier", "-bad id\n", RegisterAnswer(key_.id),
       "not linked: \"-bad id\" is not a link id\n"},
      {"the platform refuses", "link-44\n",
       {.status = 404,
        .body = R"({"ok":false,"version":1,"status":"failed","code":"link_not_found","error":"no such link",)"
                R"("request_id":"req-1"})"},
       "not linked: link_not_found: no such link (HTTP 404)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_->Answer(kRegister, c.answer);
    const std::string out = Link({}, c.typed, kExitFailure);
    const std::string prompt = "Link id from Quenlo: ";
    ASSERT_NE(out.find(prompt), std::string::npos) << out;
    // Only the text after the prompt is compared, leaving out the header lines printed before it.
    EXPECT_EQ(out.substr(out.find(prompt) + prompt.size()), c.want_last);
    EXPECT_FALSE(devwork::ReadConfig(Path("dev")).Registered());
  }
}

TEST_F(DevelopmentLinkTest, WithoutAnOriginOrAnEnrolmentNothingIsSent) {
  cfg_.Origin = "";
  EXPECT_EQ(Link({"link-45"}, "", kExitFailure), "the development origin must be https://host, not \"\"\n");
  ::unlink(Path("dev/.bench/enroll.md").c_str());
  // The origin is still empty, yet the enrollment message comes first, so enrollment is checked
  // before the origin.
  EXPECT_EQ(Link({"link-45"}, "", kExitFailure), std::string(portal::kNotEnrolled) + "\n");
  EXPECT_TRUE(portal_->Requests().empty());
}

}  // namespace
}  // namespace trelvik::cli::detail
