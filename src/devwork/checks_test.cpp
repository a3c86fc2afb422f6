/*
 * Tests brief checks through DispatcherTest. FakeAttester stands in for the bench's Attester, and
 * ScriptedAPI returns scripted listings and answers while recording every request and listing
 * call. Each d_->Step() runs one pass of the dispatcher. PublicReason and Clip are also tested
 * directly on strings.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "devwork/dispatcher.hpp"
#include "devwork/test_dispatch.hpp"

namespace trelvik::devwork {
namespace {

using namespace std::chrono_literals;
using testing::DispatcherTest;
using testing::ScriptedAPI;

TEST(PublicReason, PathsAndSecretsLeaveAndTheTextIsTidy) {
  // The longer path is the clone, so it becomes its base name; a path not in the list becomes "a
  // local path", and the newline becomes a space.
  const std::vector<std::string> paths = {"/Users/p/dev", "/Users/p/dev/name"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"owner/name is not cloned at /Users/p/dev/name", "owner/name is not cloned at name."},
      {"fetch failed in\n /tmp/other/clone", "fetch failed in a local path."},
      {"ends with a stop.", "ends with a stop."},
      {"", "this bench refused the check."},
      {"  \t ", "this bench refused the check."},
      {"C:\\work\\x failed", "a local path failed."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PublicReason(text, paths), want) << text;
  // 300 characters clip to 237 plus "...", which is the 240-character limit.
  const std::string clipped = PublicReason(std::string(300, 'r'), paths);
  EXPECT_EQ(clipped, std::string(237, 'r') + "...");
}

TEST(Clip, CountsCharactersAndEndsInDots) {
  EXPECT_EQ(Clip(std::string(128, 's'), 128), std::string(128, 's'));
  // 200 characters at limit 128 keep 125 plus the three dots.
  EXPECT_EQ(Clip(std::string(200, 's'), 128), std::string(125, 's') + "...");
  EXPECT_EQ(Clip("  a\tb\x01 ", 10), "a b");
  const std::string e = "\xC3\xA9";  // one character, two bytes
  std::string many;
  for (int i = 0; i < 10; ++i) many += e;
  EXPECT_EQ(Clip(many, 10), many);
  // Eleven two-byte characters exceed 10, so 7 characters (14 bytes) are kept before the dots.
  EXPECT_EQ(Clip(many + e, 10), many.substr(0, 14) + "...");
  // The first 7 characters are "aaaaa" and two spaces; trimming drops the spaces before the dots
  // are added.
  EXPECT_EQ(Clip(std::string(5, 'a') + "   " + std::string(10, 'b'), 10), "aaaaa...");
  // C1 controls and DEL become spaces; an invalid byte stays and counts as one.
  EXPECT_EQ(Clip("a\xC2\x85" "b\x7F" "c\xC2\xA0", 10), "a b c\xC2\xA0");
  EXPECT_EQ(Clip("a\xFF" "b", 10), "a\xFF" "b");
  // Twelve invalid bytes count as twelve characters, so 7 are kept plus "...".
  EXPECT_EQ(Clip(std::string(12, '\xFF'), 10), std::string(7, '\xFF') + "...");
}

// Verifies the brief of revision "good..." and refuses the rest.
class FakeAttester final : public Preparer, public Attester {
 public:
  std::string failure;  // a failure that may pass, when set
  int checked = 0;
  trelvik::Result<Brief> CheckBrief(std::string_view, std::string_view revision, std::string_view,
                                    std::string_view approved) override {
    ++checked;
    EXPECT_EQ(approved, "");
    if (!failure.empty()) return Fail(failure);
    // Only an all-'a' revision is verified, with the SHA-256 of "brief"; any other revision is
    // refused with a reason that holds a path.
    if (revision == std::string(40, 'a')) return Brief{{}, std::string(40, 'a'), "brief", hexSHA256("brief"), {}};
    return std::unexpected(refuse("acme/widget is not cloned at /srv/dev/widget"));
  }
  trelvik::Result<Prepared> Prepare(const Work&, const std::string&, const std::optional<Journal>&) override {
    return Fail("not here");
  }
  trelvik::Status Recheck(const Prepared&, const Work&) override { return {}; }
};

class ChecksTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    d_->Local = attester_;
    d_->SetPresence("available");
  }
  // By default a check expires 600 seconds after the server time the tests list with.
  static BriefCheck Check(const std::string& id, char revision, std::int64_t expires = 1700000600) {
    return {id, "acme/widget", std::string(40, revision), "docs/briefs/s1.md", expires};
  }
  std::shared_ptr<FakeAttester> attester_ = std::make_shared<FakeAttester>();
};

// Of the five listed, "bad id" fails IsID and c3 expires at the server time, so only three are
// proved and sent. The answers are lost, so State stays empty and the records wait to be resent.
TEST_F(ChecksTest, EachCheckIsProvedOnceAndItsAnswerSentUntilTaken) {
  std::string long_id(117, 'k');
  api_->briefChecks = {BriefChecksResult{{Check("c1", 'a'), Check("c2", 'b'), Check("bad id", 'a'),
                                          Check("c3", 'a', 1700000000), Check(long_id, 'a')},
                                         1700000000}};
  api_->briefCheck = {std::unexpected(ScriptedAPI::Lost())};
  d_->Step();
  ASSERT_EQ(api_->briefCheckReqs.size(), 3u);
  const BriefCheckRequest& verified = api_->briefCheckReqs[0];
  EXPECT_EQ(verified.Outcome, "verified");
  EXPECT_EQ(verified.BriefSHA256, hexSHA256("brief"));
  EXPECT_FALSE(verified.Reason.has_value());
  EXPECT_EQ(verified.IdempotencyKey, "brief-check:c1");
  const BriefCheckRequest& refused = api_->briefCheckReqs[1];
  EXPECT_EQ(refused.Outcome, "refused");
  EXPECT_EQ(refused.Reason, "acme/widget is not cloned at a local path.");
  // A long id is not used raw: its idempotency key carries the id's SHA-256.
  EXPECT_EQ(api_->briefCheckReqs[2].IdempotencyKey, "brief-check:" + hexSHA256(long_id));
  EXPECT_FALSE(core::Exists(checkPath(Path("dev"), "c3")));
  EXPECT_EQ(attester_->checked, 3);

  auto stored = loadCheck(checkPath(Path("dev"), "c1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Sent, 1);
  EXPECT_EQ(stored->State, "");

  // No longer listed: the stored answers go again, the briefs are not
  // proved again; once taken they stop.
  api_->briefChecks = {BriefChecksResult{{}, 1700000010}};
  api_->briefCheckById = {{"c1", BriefCheckResult{"c1", "verified"}},
                         {"c2", BriefCheckResult{"c2", "refused"}},
                         {long_id, std::unexpected(ScriptedAPI::Coded("not_found"))}};
  Advance(10s);
  d_->Step();
  EXPECT_EQ(api_->briefCheckReqs.size(), 6u);
  EXPECT_EQ(attester_->checked, 3);
  EXPECT_EQ(loadCheck(checkPath(Path("dev"), "c1"))->State, "verified");
  EXPECT_TRUE(loadCheck(checkPath(Path("dev"), long_id))->Dropped());
  Advance(10s);
  d_->Step();
  EXPECT_EQ(api_->briefCheckReqs.size(), 6u);

  // A day after the deadline the records go.
  Advance(25h);
  d_->Step();
  EXPECT_TRUE(CheckRecords(Path("dev")).empty());
}

// 300 seconds are left, more than the last minute, so nothing is sent and the error is kept. At
// server time 250 only 50 seconds are left, so the check goes out refused with the prefixed
// reason.
TEST_F(ChecksTest, ACheckThatCannotBeMadeWaitsUntilItsLastMinute) {
  attester_->failure = "could not fetch origin/main for acme/widget: timed out";
  api_->briefChecks = {BriefChecksResult{{Check("c1", 'a', 1700000300)}, 1700000000}};
  d_->Step();
  EXPECT_TRUE(api_->briefCheckReqs.empty());
  EXPECT_EQ(d_->Status().AttestError,
            "brief check c1: could not fetch origin/main for acme/widget: timed out");
  api_->briefChecks = {BriefChecksResult{{Check("c1", 'a', 1700000300)}, 1700000250}};
  api_->briefCheck = {BriefCheckResult{"c1", "refused"}};
  d_->Step();
  ASSERT_EQ(api_->briefCheckReqs.size(), 1u);
  EXPECT_EQ(api_->briefCheckReqs[0].Reason,
            "this bench could not make the check: could not fetch origin/main for acme/widget: timed out.");
}

// A coded refusal of the listing starts the 60-second backoff, so the second step does not list;
// after 60 seconds it lists again.
TEST_F(ChecksTest, ListingRefusedWithACodeWaitsAMinute) {
  api_->briefChecks = {std::unexpected(ScriptedAPI::Coded("rate_limited"))};
  d_->Step();
  d_->Step();
  EXPECT_EQ(api_->briefChecksCount, 1);
  Advance(60s);
  d_->Step();
  EXPECT_EQ(api_->briefChecksCount, 2);
  EXPECT_EQ(d_->Status().AttestError, "brief checks: rate_limited: refused (HTTP 409)");
}

}  // namespace
}  // namespace trelvik::devwork
