/*
 * Tests registration and the chat notice transport against in-memory fakes. RegisterAPI records
 * every register request and returns a preset answer, while every other operation fails.
 * RegisterTest writes unregistered settings with an origin, a link page and sign-in fields into a
 * temporary folder before each test. NoticeAPI plays the notice operation and can echo the
 * request's own notice id. The tests check the fields sent, what reaches the settings file,
 * refusals before and after sending, how kinds, codes and states map to results, and when no
 * transport is built.
 */
#include "devwork/link.hpp"

#include <gtest/gtest.h>

#include "devwork/canonical.hpp"
#include "devwork/test_dispatch.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::devwork {
namespace {

// Answers register with `answer` and records the request.
class RegisterAPI final : public devwork::API {
 public:
  // The reply each Register call returns; tests change it between calls.
  Reply<devwork::Bench> answer;
  // Every request received, in order; an empty list proves nothing was sent.
  std::vector<RegisterRequest> seen;
  Reply<devwork::Bench> Register(const RegisterRequest& r) override {
    seen.push_back(r);
    return answer;
  }
  // Register needs none of these; each one returns a failure.
  Reply<Execution> Begin(const BeginRequest&) override { return std::unexpected(Failure("x")); }
  Reply<BriefCheckResult> BriefCheck(const BriefCheckRequest&) override { return std::unexpected(Failure("x")); }
  Reply<BriefChecksResult> BriefChecks(std::int64_t) override { return std::unexpected(Failure("x")); }
  Reply<Execution> Claim(const ClaimRequest&) override { return std::unexpected(Failure("x")); }
  Reply<Execution> Event(const EventRequest&) override { return std::unexpected(Failure("x")); }
  Reply<PollResult> Poll(std::int64_t) override { return std::unexpected(Failure("x")); }
  Reply<devwork::Bench> Presence(const PresenceRequest&) override { return std::unexpected(Failure("x")); }
  Reply<Execution> Reconcile(const ReconcileRequest&) override { return std::unexpected(Failure("x")); }
};

class RegisterTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Settings with an origin but no registration, plus fields that must survive a Register
    // unchanged.
    Write("dev/.bench/development.md", "Origin: https://q.example\nLinkPage: https://q.example/link\n"
                                       "MicrosoftClientId: app\nMicrosoftTenant: common\n");
    // A fitting answer: the fixture's bench id, epoch 4 and valid owner and organisation ids.
    api_.answer = devwork::Bench{testing::kBench, 4, "owner-1", "org-1", {}, "", 0, 0, 1};
  }
  RegisterAPI api_;
};

TEST_F(RegisterTest, StoresTheAnswerAndKeepsTheRest) {
  // An 81-character name and a link id wrapped in whitespace check clipping to 80 and trimming.
  auto [cfg, err] = Register(Path("dev"), api_, testing::kBench, std::string(81, 'n'), "  link-1 \n");
  ASSERT_FALSE(err.has_value()) << err->message;
  ASSERT_EQ(api_.seen.size(), 1u);
  const RegisterRequest& r = api_.seen[0];
  EXPECT_EQ(r.EnrollmentRef, testing::kBench);
  EXPECT_EQ(r.LinkID, "link-1");
  EXPECT_EQ(r.IdempotencyKey, "register:link-1");
  EXPECT_EQ(r.Name, std::string(80, 'n'));
  EXPECT_EQ(r.Capabilities, std::vector<std::string>{"development_v1"});
  const Config stored = ReadConfig(Path("dev"));
  // What Register returns equals what it wrote.
  EXPECT_EQ(stored, cfg);
  EXPECT_TRUE(stored.Registered());
  EXPECT_EQ(stored.EnrollmentRef, testing::kBench);
  EXPECT_EQ(stored.RegistrationEpoch, 4);
  // LinkPage and MicrosoftTenant come only from the fixture file, so they show the write kept the
  // rest.
  EXPECT_EQ(stored.LinkPage, "https://q.example/link");
  EXPECT_EQ(stored.MicrosoftTenant, "common");

  // Again with the same link: the same key, the new answer's values.
  api_.answer->RegistrationEpoch = 5;
  (void)Register(Path("dev"), api_, testing::kBench, "bench", "link-1");
  EXPECT_EQ(api_.seen[1].IdempotencyKey, "register:link-1");
  EXPECT_EQ(api_.seen[1].EnrollmentRef, testing::kBench);
  EXPECT_EQ(ReadConfig(Path("dev")).RegistrationEpoch, 5);
}

TEST_F(RegisterTest, RefusedBeforeSendingOrAfterAnUnfitAnswer) {
  // Ids IsID rejects: a leading "-" or ".", a space, a slash and 129 characters; each is refused
  // with the id quoted.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"-link", "\"-link\" is not a link id"}, {".link", "\".link\" is not a link id"},
      {"li nk", "\"li nk\" is not a link id"},  {"a/b", "\"a/b\" is not a link id"},
      {std::string(129, 'l'), "\"" + std::string(129, 'l') + "\" is not a link id"},
  };
  for (const auto& [link, want] : links) {
    auto [cfg, err] = Register(Path("dev"), api_, testing::kBench, "bench", link);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, want);
  }
  // No bad link reached the API: the refusals happen before sending.
  EXPECT_TRUE(api_.seen.empty());
  // The "empty" folder has no settings, so there is no origin.
  EXPECT_EQ(Register(Path("empty"), api_, testing::kBench, "b", "l").second->message,
            "no development origin is set - run trelvik development setup --origin https://<host>");

  // Each change spoils one field: epoch 0, epoch one past kMaxSafe, an owner id with a space, an
  // empty organisation id, another bench id.
  const std::vector<std::function<void(devwork::Bench&)>> unfit = {
      [](devwork::Bench& b) { b.RegistrationEpoch = 0; },
      [](devwork::Bench& b) { b.RegistrationEpoch = kMaxSafe + 1; },
      [](devwork::Bench& b) { b.OwnerID = "owner 1"; },
      [](devwork::Bench& b) { b.OrganizationID = ""; },
      [](devwork::Bench& b) { b.BenchID = std::string(64, 'e'); },
  };
  for (const auto& change : unfit) {
    // Reset before each change so exactly one field is unfit.
    api_.answer = devwork::Bench{testing::kBench, 4, "owner-1", "org-1", {}, "", 0, 0, 1};
    change(*api_.answer);
    auto [cfg, err] = Register(Path("dev"), api_, testing::kBench, "bench", "link-1");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "the registration answer does not name this bench");
    // After each unfit answer the settings read back as still unregistered.
    EXPECT_FALSE(ReadConfig(Path("dev")).Registered());
  }
}

// Answers the notice operation with `answer`.
class NoticeAPI final : public NoticeSender {
 public:
  Reply<NoticeResult> answer;
  std::vector<NoticeRequest> seen;
  Reply<NoticeResult> Notice(const NoticeRequest& r) override {
    seen.push_back(r);
    // An id of "same" echoes the request's notice id, so cases need not spell out the hash and
    // still pass Send's id check.
    if (answer && answer->NoticeID == "same") return NoticeResult{r.NoticeID, std::nullopt, answer->State};
    return answer;
  }
};

TEST(QuenloNotices, RequestMapsKindsAndFillsEmptyTexts) {
  QuenloNotices q;
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"limit", "limit"},           {"usage-wait", "limit"},   {"model-fallback", "limit"},
      {"stalled", "stalled"},       {"needs-you", "stalled"},  {"attention", "attention"},
      {"heavy-overdue", "attention"}, {"Limit", "attention"}, {"", "attention"},
  };
  // Only the exact lower-case kinds map; "Limit" and "" go to attention.
  for (const auto& [kind, sent] : kinds) EXPECT_EQ(q.Request({"k", kind}).Kind, sent) << kind;
  // A blank session and empty purpose, blocker and action exercise every fill-in at once.
  const NoticeRequest empty = q.Request({"key-1", "limit", "bench", "  ", "", "", ""});
  EXPECT_EQ(empty.NoticeID, "trelvik-" + hexSHA256("key-1"));
  EXPECT_EQ(empty.Session, "unnamed session");
  EXPECT_FALSE(empty.Purpose.has_value());
  EXPECT_EQ(empty.Blocker, "not stated");
  EXPECT_EQ(empty.Action, "not stated");
  // The missing purpose is encoded as JSON null.
  EXPECT_EQ(Encode(empty).Dump().find("\"purpose\":null") != std::string::npos, true);
  // 200 characters fit the 128 limit as 125 characters plus "...".
  EXPECT_EQ(q.Request({"k", "", "", std::string(200, 's')}).Session, std::string(125, 's') + "...");
}

struct SendCase {
  std::string what;
  Reply<NoticeResult> answer;
  std::string kind;  // "delivered", "answer", "not-configured" or "error"
  std::string text;
};

TEST(QuenloNotices, SendTurnsAnswersIntoDeliveryResults) {
  // A failed reply carrying `code`, which Send reads through CodeOf.
  auto coded = [](const std::string& code) { return std::unexpected(Failure(Error{403, code, "no", "r", 0})); };
  const std::vector<SendCase> cases = {
      {"delivered", NoticeResult{"same", std::nullopt, "delivered"}, "delivered", ""},
      {"pending", NoticeResult{"same", std::nullopt, "pending"}, "answer", "queued: queued in Quenlo"},
      {"unknown", NoticeResult{"same", std::nullopt, "unknown"}, "answer",
       "unknown: Quenlo does not know whether it reached the owner"},
      {"suppressed", NoticeResult{"same", std::nullopt, "suppressed"}, "answer",
       "not-delivered: Quenlo suppressed it: the owner has no consent or no personal chat for notices"},
      {"queued is no known state", NoticeResult{"same", std::nullopt, "queued"}, "error",
       "Quenlo personal chat: unknown state \"queued\""},
      {"another notice", NoticeResult{"trelvik-other", std::nullopt, "delivered"}, "error",
       "Quenlo personal chat: the answer names another notice"},
      {"setup required", coded("setup_required"), "not-configured",
       "Quenlo personal chat: Quenlo answered setup_required"},
      {"forbidden", coded("forbidden"), "not-configured", "Quenlo personal chat: Quenlo answered forbidden"},
      {"rate limited", coded("rate_limited"), "error",
       "Quenlo is limiting this bench's notices (rate_limited); it is sent again later"},
      {"no answer", std::unexpected(Failure("connection refused")), "error",
       "Quenlo personal chat: connection refused"},
  };
  for (const SendCase& c : cases) {
    auto api = std::make_shared<NoticeAPI>();
    api->answer = c.answer;
    QuenloNotices q;
    q.API = api;
    int observed = 0;
    // Counting proves Observe runs exactly once per Send whatever the answer.
    q.Observe = [&](const NoticeRequest&, const Reply<NoticeResult>&) { ++observed; };
    auto got = q.Send({"key", "limit", "bench", "s1", "p", "b", "a"});
    EXPECT_EQ(observed, 1) << c.what;
    if (c.kind == "delivered") {
      EXPECT_TRUE(got.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    // Each failure is checked for its text and for which of not-configured, Answer or plain error
    // it is.
    EXPECT_EQ(notices::Text(got.error()), c.text) << c.what;
    EXPECT_EQ(notices::IsNotConfigured(got.error()), c.kind == "not-configured") << c.what;
    EXPECT_EQ(std::holds_alternative<notices::Answer>(got.error()), c.kind == "answer") << c.what;
  }
}

TEST_F(RegisterTest, NoTransportWithoutARegisteredEnrolledBench) {
  // The fixture settings are unregistered, so there is no transport.
  EXPECT_EQ(NoticeTransport(Path("dev")), nullptr);
  // Registered settings now; the key folder below was never created, so there is no enrolled key
  // and still no transport.
  Write("dev/.bench/development.md",
        "Origin: https://q.example\nRegistrationEpoch: 3\nOwnerId: o\nOrganizationId: g\n");
  trelvik::testing::ScopedEnv env;
  env.Set("TRELVIK_KEY_DIR", Path("nokeys"));
  EXPECT_EQ(NoticeTransport(Path("dev")), nullptr);
}

}  // namespace
}  // namespace trelvik::devwork
