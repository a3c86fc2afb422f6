/*
 * Tests the client against a fake portal that records each request it receives and replies with
 * canned answers. PinOrigin and IdempotencyKey are checked as plain functions. The fixture enrolls
 * a key, starts the portal and builds a Client with a five-second timeout; each test then sets the
 * answer for one operation path before calling it. Tables cover every way an answer can fall short
 * of a result, with the expected message, code, status and Retry-After. The last tests cover a
 * broken connection, an unreachable port and an untrusted certificate.
 */
#include "devwork/client.hpp"

#include <gtest/gtest.h>

#include "devwork/test_records.hpp"
#include "portal/fake_portal.hpp"

namespace trelvik::devwork {
namespace {

using portal::testing::Canned;

struct OriginCase {
  std::string given;
  std::string pinned;  // "" when refused
};

TEST(PinOrigin, HttpsHostWithItsPortAndNothingElse) {
  // Only the last case is plain http, and it is accepted because its host is loopback; plain http
  // to any other host is refused.
  const std::vector<OriginCase> cases = {
      {"https://quenlo.example", "https://quenlo.example"},
      {"  https://quenlo.example/  ", "https://quenlo.example"},
      {"HTTPS://quenlo.example:8443", "https://quenlo.example:8443"},
      {"https://quenlo.example/api", ""},
      {"https://quenlo.example?x=1", ""},
      {"https://quenlo.example#top", ""},
      {"https://me:pw@quenlo.example", ""},
      {"http://quenlo.example", ""},
      {"https://", ""},
      {"quenlo.example", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const OriginCase& c : cases) {
    auto got = PinOrigin(c.given);
    if (c.pinned.empty()) {
      ASSERT_FALSE(got.has_value()) << c.given;
      // The refusal quotes the input untrimmed, so the expected text uses c.given exactly as
      // written.
      EXPECT_EQ(got.error().message, "the development origin must be https://host, not \"" + c.given + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << c.given;
      EXPECT_EQ(*got, c.pinned);
    }
  }
}

// 122 bytes after "claim:" make exactly 128 and stay whole; 123 bytes are hashed. A hashed key is
// the word, a colon and 64 hex digits.
TEST(IdempotencyKey, HashedOnlyPast128Bytes) {
  const std::string id122(122, 'x'), id123(123, 'x');
  EXPECT_EQ(IdempotencyKey("claim", id122), "claim:" + id122);
  EXPECT_EQ(IdempotencyKey("claim", id122).size(), 128u);
  EXPECT_EQ(IdempotencyKey("claim", id123), "claim:" + hexSHA256(id123));
  EXPECT_EQ(IdempotencyKey("register", std::string(120, 'l')).size(), 73u);
}

class ClientTest : public portal::testing::EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartPortal();
    auto key = portal::EnrolledKey(Path("dev"));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    // The portal's URL must pass PinOrigin here, so it has to be https or loopback http.
    auto made = NewClient(portal_->Url(), *key);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    client_ = *made;
    // Shorter than the 20-second default, so a hung exchange fails the test within five seconds.
    client_.Timeout = std::chrono::seconds(5);
  }

  // Wraps a result in the complete version 1 success envelope that judgeAnswer accepts.
  static std::string Complete(const std::string& result) {
    return R"({"ok":true,"version":1,"status":"complete","result":)" + result + "}";
  }
  // Code and message are spliced in without escaping, so they must not contain quotes or
  // backslashes.
  static std::string Failed(const std::string& code, const std::string& message) {
    return R"({"ok":false,"version":1,"status":"failed","code":")" + code + R"(","error":")" + message +
           R"(","request_id":"req-1"})";
  }

  void AnswerClaim(Canned c) { portal_->Answer("POST /api/development/v1/bench/claim", std::move(c)); }
  // The arguments follow ClaimRequest's order: execution id, a 64-character work digest and the
  // idempotency key.
  Reply<Execution> Claim() { return client_.Claim({"ex-1", std::string(64, 'd'), "claim:ex-1"}); }

  Client client_;
};

TEST_F(ClientTest, SignedPostWithTheRequestAndItsHeaders) {
  // Fence 7 has to come back in the decoded result, which shows the answer was read rather than
  // defaulted.
  Execution x = testing::ExecutionOf(testing::ValidWork(key_.id), "ex-1", "claimed");
  x.Fence = 7;
  AnswerClaim({200, Complete(Encode(x).Dump())});
  auto got = Claim();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Fence, 7);
  auto seen = portal_->Requests("POST /api/development/v1/bench/claim");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signed_ok);
  // The body is the compact dump with keys in Encode's order.
  EXPECT_EQ(seen[0].body, R"({"execution_id":"ex-1","work_digest":")" + std::string(64, 'd') +
                              R"(","idempotency_key":"claim:ex-1"})");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(seen[0].headers["Accept"], "application/json");
  EXPECT_TRUE(seen[0].headers["User-Agent"].starts_with("trelvik/"));
}

TEST_F(ClientTest, OversizedRequestIsNeverSent) {
  RegisterRequest req{key_.id, "ref", "link-1", "", {"development_v1"}, "register:link-1"};
  // Padding Name up to the limit works byte for byte because 'n' needs no escaping, so the dump is
  // exactly 16384 bytes.
  const size_t base = Encode(req).Dump().size();
  req.Name = std::string(16384 - base, 'n');
  // This request is at the limit and is sent; its answer does not matter, only that the portal
  // sees exactly one register request.
  auto exact = client_.Register(req);  // 16384 bytes go out
  req.Name += "n";
  auto over = client_.Register(req);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "the register request is 16385 bytes, over the contract's 16384");
  // A size refusal is not an API error, so it has no code.
  EXPECT_EQ(CodeOf(over.error()), "");
  EXPECT_EQ(portal_->Requests("POST /api/development/v1/bench/register").size(), 1u);
  (void)exact;
}

struct AnswerCase {
  std::string what;
  Canned answer;
  std::string error;  // the failure's text
  std::string code;   // its code
  int status = 0;
  std::int64_t retry_after = 0;
};

TEST_F(ClientTest, EveryAnswerThatIsNotAResult) {
  Execution x = testing::ExecutionOf(testing::ValidWork(key_.id), "ex-1", "claimed");
  std::string good = Encode(x).Dump();
  x.State = "Claimed";
  const std::string odd_state = Encode(x).Dump();
  const std::string not_envelope = "the claim answer is not the contract's envelope: ";
  const std::string incomplete = "the claim answer is not a complete version 1 envelope";
  // Unreadable error answers share this prefix; each case appends its status and ')'.
  const std::string unreadable = "unavailable: the answer is not the contract's error envelope (HTTP ";
  Canned redirect{301, "", portal_->Url() + "/elsewhere"};
  Canned temporary{307, "", portal_->Url() + "/elsewhere"};
  Canned limited{429, Failed("rate_limited", "slow down")};
  // An integer Retry-After passes through as 30; the date form below reads as 0.
  limited.headers = {{"Retry-After", "30"}};
  Canned dated{429, Failed("rate_limited", "slow down")};
  dated.headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  // Three cases need a closer look. A null result decodes to a default Execution and then fails
  // Validate. "Claimed" fails because states are case-sensitive. A body over 256 KiB is cut at
  // 262144 bytes, so its string never closes and the offset in the message is the cap.
  const std::vector<AnswerCase> cases = {
      {"301 is not followed", redirect,
       "unavailable: the development origin redirected; redirects are refused (HTTP 301)", "unavailable", 301},
      {"307 is not followed", temporary,
       "unavailable: the development origin redirected; redirects are refused (HTTP 307)", "unavailable", 307},
      {"204 without a body", {204, ""}, not_envelope + "unexpected end of JSON input"},
      {"an extra envelope key", {200, R"({"ok":true,"version":1,"status":"complete","result":null,"x":1})"},
       not_envelope + "json: unknown field \"x\""},
      {"status not complete", {200, R"({"ok":true,"version":1,"status":"pending","result":)" + good + "}"},
       incomplete},
      {"version 2", {200, R"({"ok":true,"version":2,"status":"complete","result":)" + good + "}"}, incomplete},
      {"no result", {200, R"({"ok":true,"version":1,"status":"complete"})"}, incomplete},
      {"ok false", {200, R"({"ok":false,"version":1,"status":"complete","result":)" + good + "}"}, incomplete},
      {"a null result fails the record check", {200, Complete("null")},
       "execution record: an identifier is malformed"},
      {"a state outside the thirteen", {200, Complete(odd_state)}, "execution record: unknown state \"Claimed\""},
      {"an extra key in the result", {200, Complete(good.substr(0, good.size() - 1) + ",\"x\":1}")},
       "the claim result does not match the contract: json: unknown field \"x\""},
      {"500 in plain text", {500, "Internal Server Error"}, unreadable + "500)", "unavailable", 500},
      {"an error envelope with ok true",
       {409, R"({"ok":true,"version":1,"status":"failed","code":"conflict","error":"e","request_id":"r"})"},
       unreadable + "409)", "unavailable", 409},
      {"an error envelope without a code", {409, Failed("", "no code")}, unreadable + "409)", "unavailable", 409},
      {"an error envelope with an extra key",
       {409, R"({"ok":false,"version":1,"status":"failed","code":"conflict","error":"e","request_id":"r","x":1})"},
       unreadable + "409)", "unavailable", 409},
      {"429 with Retry-After 30", limited, "rate_limited: slow down (HTTP 429)", "rate_limited", 429, 30},
      {"429 with a date", dated, "rate_limited: slow down (HTTP 429)", "rate_limited", 429, 0},
      {"an answer past 256 KiB is cut", {200, Complete("\"" + std::string(300000, 'x') + "\"")},
       not_envelope + "invalid JSON at offset 262144: unterminated string"},
  };
  for (const AnswerCase& c : cases) {
    AnswerClaim(c.answer);
    auto got = Claim();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message, c.error) << c.what;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.what;
    // Status and Retry-After are compared only when the failure carries an API error.
    if (got.error().api) {
      EXPECT_EQ(got.error().api->Status, c.status) << c.what;
      EXPECT_EQ(got.error().api->RetryAfter, c.retry_after) << c.what;
    }
  }
  // Neither method ever reaches the redirect target, so the Location was not followed.
  EXPECT_TRUE(portal_->Requests("GET /elsewhere").empty());
  EXPECT_TRUE(portal_->Requests("POST /elsewhere").empty());
}

TEST_F(ClientTest, AnAnswerThatBreaksOffIsJudgedOnWhatArrived) {
  const std::string conflict = Failed("conflict", "the fence moved");
  // The whole envelope arrives before the break, so it is judged as an ordinary 409.
  Canned whole_then_broken{409, conflict + std::string(100, ' ')};
  whole_then_broken.broken_after = conflict.size();
  Execution x = testing::ExecutionOf(testing::ValidWork(key_.id), "ex-1", "claimed");
  const std::string good = Complete(Encode(x).Dump());
  Canned cut{200, good};
  // Half a success envelope cannot parse. Only the message prefix is compared, because the parse
  // error's detail depends on where the cut falls.
  cut.broken_after = good.size() / 2;
  const std::vector<AnswerCase> cases = {
      {"an error envelope, then the connection breaks", whole_then_broken, "conflict: the fence moved (HTTP 409)",
       "conflict", 409},
      {"a result cut in the middle", cut, "the claim answer is not the contract's envelope: "},
  };
  for (const AnswerCase& c : cases) {
    AnswerClaim(c.answer);
    auto got = Claim();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.what;
    if (got.error().api) {
      EXPECT_EQ(got.error().api->Status, c.status) << c.what;
    }
  }
}

TEST_F(ClientTest, PollWithoutWorkAndATransportFailureWithoutCode) {
  // A null poll result decodes to an empty PollResult, so there is no dispatch.
  portal_->Answer("POST /api/development/v1/bench/poll", {200, Complete("null")});
  auto none = client_.Poll(3);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->dispatch.has_value());
  EXPECT_EQ(portal_->Requests("POST /api/development/v1/bench/poll")[0].body, R"({"registration_epoch":3})");

  Client nowhere = client_;
  // Nothing is expected to listen on port 1; the transport failure comes back without a code.
  nowhere.Origin = "https://127.0.0.1:1";
  auto lost = nowhere.Poll(3);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(CodeOf(lost.error()), "");
}

TEST_F(ClientTest, APeerWhoseCertificateIsNotTrustedGetsNoRequest) {
  // The test's certificate is trusted only through the trust file; without
  // it (and without SSL_CERT_FILE) the system's roots decide, and they do
  // not know it.
  portal::detail::TrustFile().clear();
  env_.Unset("SSL_CERT_FILE");
  auto refused = client_.Poll(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), "");
  // No request reached the portal at all, so the certificate check failed before the POST was
  // sent.
  EXPECT_TRUE(portal_->Requests().empty());
}

}  // namespace
}  // namespace trelvik::devwork
