#include "notices/notices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::notices {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// 2025-01-02T09:30:00Z
const Time kT0 = Time(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2)) + 9h + 30min;

// A channel whose answer the test chooses; it counts its sends.
class FakeChannel : public Channel {
 public:
  using Answerer = std::function<SendResult(const Notice&)>;
  FakeChannel(std::string name, Answerer answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string Name() const override { return name_; }
  SendResult Send(const Notice& notice) override {
    ++sends;
    return answer_(notice);
  }
  int sends = 0;

 private:
  std::string name_;
  Answerer answer_;
};

std::shared_ptr<FakeChannel> succeeding(std::string name) {
  return std::make_shared<FakeChannel>(std::move(name), [](const Notice&) { return SendResult{}; });
}
std::shared_ptr<FakeChannel> failing(std::string name, std::string text) {
  return std::make_shared<FakeChannel>(std::move(name), [text](const Notice&) -> SendResult {
    return std::unexpected(Error(text));
  });
}

// A chat transport that keeps what it was handed and answers as told.
class FakeTransport : public QuenloTransport {
 public:
  explicit FakeTransport(SendResult answer) : answer_(std::move(answer)) {}
  SendResult Send(const QuenloMessage& message) override {
    messages.push_back(message);
    return answer_;
  }
  std::vector<QuenloMessage> messages;

 private:
  SendResult answer_;
};

Notice sample(std::string key = "s1|stalled|1") {
  return Notice{.Key = std::move(key),
                .Session = "s1",
                .Bench = "home",
                .Kind = "stalled",
                .Purpose = "fix the parser",
                .Blocker = "no progress for 90 minutes",
                .Action = "look at the tab"};
}

class NoticesTest : public testing::TempDirTest {
 protected:
  std::string folder() const { return dir(); }
  std::string path(std::string_view key) const { return detail::pathFor(folder(), key); }
  Notice stored(std::string_view key) const {
    auto n = detail::read(path(key));
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
    return n ? *n : Notice{};
  }
  std::string fileText(std::string_view key) const {
    auto data = core::ReadFile(path(key));
    return data ? *data : "<missing>";
  }
};

TEST_F(NoticesTest, KeyFolderAndFileName) {
  EXPECT_EQ(Key("s1", "heavy-overdue", "2025-01-02T09"), "s1|heavy-overdue|2025-01-02T09");
  EXPECT_EQ(Dir("/dev/root"), "/dev/root/.bench/notices");
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(detail::pathFor("/dev/root", "abc"), "/dev/root/.bench/notices/ba7816bf8f01cfea414140de.json");
}

TEST_F(NoticesTest, RaiseWithoutChannelsStoresTheNoticeAndSendsNothing) {
  Notice n{.Key = "s1|heavy-overdue|2025-01-02T09",
           .Session = "s1",
           .Kind = "heavy-overdue",
           .Blocker = "the lease stayed taken",
           .Action = "reply health"};
  // Whatever the caller filled in for these is replaced.
  n.Created = kT0 - 24h;
  n.Sent["desktop"] = Delivery{.Status = "delivered", .Attempts = 3};

  auto raised = Raise(folder(), n, {}, kT0 + 500ms);
  ASSERT_TRUE(raised.has_value()) << raised.error().message;
  EXPECT_TRUE(*raised);
  EXPECT_EQ(fileText(n.Key),
            "{\n"
            "  \"key\": \"s1|heavy-overdue|2025-01-02T09\",\n"
            "  \"session\": \"s1\",\n"
            "  \"kind\": \"heavy-overdue\",\n"
            "  \"blocker\": \"the lease stayed taken\",\n"
            "  \"action\": \"reply health\",\n"
            "  \"created\": \"2025-01-02T09:30:00.5Z\",\n"
            "  \"deliveries\": {}\n"
            "}");
}

TEST_F(NoticesTest, TheFileHoldsEveryFieldAndOneDeliveryPerChannelInNameOrder) {
  auto zeta = failing("zeta", "connection refused");
  auto alpha = succeeding("alpha");
  ASSERT_TRUE(Raise(folder(), sample(), {zeta, alpha}, kT0).has_value());
  EXPECT_EQ(fileText("s1|stalled|1"),
            "{\n"
            "  \"key\": \"s1|stalled|1\",\n"
            "  \"session\": \"s1\",\n"
            "  \"bench\": \"home\",\n"
            "  \"kind\": \"stalled\",\n"
            "  \"purpose\": \"fix the parser\",\n"
            "  \"blocker\": \"no progress for 90 minutes\",\n"
            "  \"action\": \"look at the tab\",\n"
            "  \"created\": \"2025-01-02T09:30:00Z\",\n"
            "  \"deliveries\": {\n"
            "    \"alpha\": {\n"
            "      \"status\": \"delivered\",\n"
            "      \"attempts\": 1,\n"
            "      \"last\": \"2025-01-02T09:30:00Z\",\n"
            "      \"next\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"status\": \"failed\",\n"
            "      \"detail\": \"connection refused\",\n"
            "      \"attempts\": 1,\n"
            "      \"last\": \"2025-01-02T09:30:00Z\",\n"
            "      \"next\": \"2025-01-02T09:31:00Z\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(stored("s1|stalled|1").Created, kT0);
}

TEST_F(NoticesTest, RaisingTheSameKeyAgainKeepsTheStoredNoticeAndTriesOnlyDueDeliveries) {
  auto ok = succeeding("ok");
  auto bad = failing("bad", "down");
  ASSERT_TRUE(Raise(folder(), sample(), {ok, bad}, kT0).has_value());
  const Notice first = stored("s1|stalled|1");

  Notice other = sample();
  other.Session = "renamed";
  other.Blocker = "something else";
  auto extra = succeeding("extra");  // a channel the stored notice was not raised for

  // Before the failed delivery is due: nothing is sent, nothing rewritten.
  const std::string before = fileText("s1|stalled|1");
  auto again = Raise(folder(), other, {ok, bad, extra}, kT0 + 59s);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(ok->sends, 1);
  EXPECT_EQ(bad->sends, 1);
  EXPECT_EQ(extra->sends, 0);
  EXPECT_EQ(fileText("s1|stalled|1"), before);

  // Once due, only the failed one is tried; the texts and time stay.
  again = Raise(folder(), other, {ok, bad, extra}, kT0 + 60s);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(ok->sends, 1);
  EXPECT_EQ(bad->sends, 2);
  EXPECT_EQ(extra->sends, 0);
  const Notice now = stored("s1|stalled|1");
  EXPECT_EQ(now.Session, first.Session);
  EXPECT_EQ(now.Blocker, first.Blocker);
  EXPECT_EQ(now.Created, first.Created);
  EXPECT_EQ(now.Sent.size(), 2u);
  EXPECT_EQ(now.Sent.at("bad").Attempts, 2);
}

TEST_F(NoticesTest, AlwaysFailingChannelBacksOffThenGivesUp) {
  auto bad = failing("bad", "could not post: token=abcdefgh");
  ASSERT_TRUE(Raise(folder(), sample(), {bad}, kT0).has_value());

  struct Step {
    std::chrono::seconds at;  // when Retry runs, after kT0
    int attempts;
    std::string_view status;
    std::chrono::seconds next;  // 0: the zero time
  };
  const Step steps[] = {
      {0s, 1, kFailed, 60s},
      {60s, 2, kFailed, 60s + 300s},
      {360s, 3, kFailed, 360s + 1800s},
      {2160s, 4, kGaveUp, 0s},
  };
  for (const Step& step : steps) {
    if (step.at > 0s) Retry(folder(), {bad}, kT0 + step.at);
    const Delivery d = stored("s1|stalled|1").Sent.at("bad");
    EXPECT_EQ(d.Attempts, step.attempts) << step.at.count();
    EXPECT_EQ(d.Status, step.status) << step.at.count();
    EXPECT_EQ(d.Last, kT0 + step.at);
    EXPECT_EQ(d.Next, step.next == 0s ? Time{} : kT0 + step.next) << step.at.count();
    EXPECT_EQ(d.Detail, "could not post: token=[redacted]");
  }
  Retry(folder(), {bad}, kT0 + 24h);
  EXPECT_EQ(bad->sends, 4);
}

TEST_F(NoticesTest, RetryBeforeTheNextTimeSendsNothingAndLeavesTheFile) {
  auto bad = failing("bad", "down");
  ASSERT_TRUE(Raise(folder(), sample(), {bad}, kT0).has_value());
  const std::string before = fileText("s1|stalled|1");
  // Rewriting would also change the file's inode; a replaced file gets a new one.
  struct stat st_before {};
  ASSERT_EQ(::stat(path("s1|stalled|1").c_str(), &st_before), 0);
  Retry(folder(), {bad}, kT0 + 59s);
  struct stat st_after {};
  ASSERT_EQ(::stat(path("s1|stalled|1").c_str(), &st_after), 0);
  EXPECT_EQ(bad->sends, 1);
  EXPECT_EQ(fileText("s1|stalled|1"), before);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
}

TEST_F(NoticesTest, ChannelOutcomesBecomeDeliveryStates) {
  struct Case {
    const char* name;
    SendResult answer;
    std::string status;
    std::string detail;
  };
  const Case cases[] = {
      {"delivered", SendResult{}, "delivered", ""},
      {"answer keeps its status, detail redacted",
       std::unexpected(SendError(Answer{"queued", "queued in Quenlo, password=hunter22"})), "queued",
       "queued in Quenlo, password=[redacted]"},
      {"unknown answer",
       std::unexpected(SendError(Answer{"unknown", "Quenlo does not know whether it reached the owner"})),
       "unknown", "Quenlo does not know whether it reached the owner"},
      {"bare not configured", std::unexpected(SendError(ErrNotConfigured())), "not-delivered",
       "not configured on this bench"},
      {"not configured keeps its text unredacted",
       std::unexpected(SendError(NotConfigured("Quenlo personal chat: Quenlo answered token=setup_required"))),
       "not-delivered", "Quenlo personal chat: Quenlo answered token=setup_required"},
      {"plain error", std::unexpected(SendError(Error("Quenlo personal chat: timeout"))), "failed",
       "Quenlo personal chat: timeout"},
  };
  for (const Case& c : cases) {
    auto channel = std::make_shared<FakeChannel>("c", [&](const Notice&) { return c.answer; });
    const std::string key = std::string("case|") + c.name;
    ASSERT_TRUE(Raise(folder(), sample(key), {channel}, kT0).has_value()) << c.name;
    const Delivery d = stored(key).Sent.at("c");
    EXPECT_EQ(d.Status, c.status) << c.name;
    EXPECT_EQ(d.Detail, c.detail) << c.name;
    EXPECT_EQ(d.Attempts, 1) << c.name;
    EXPECT_EQ(d.Next, c.status == "failed" ? kT0 + 60s : Time{}) << c.name;
    // Every status but "failed" is final.
    Retry(folder(), {channel}, kT0 + 24h);
    EXPECT_EQ(channel->sends, c.status == "failed" ? 2 : 1) << c.name;
  }
}

TEST_F(NoticesTest, DesktopOffAndChatWithoutTransportAreNotDelivered) {
  auto channels = ChannelList{std::make_shared<Desktop>("home", true), std::make_shared<QuenloChat>()};
  ASSERT_TRUE(Raise(folder(), sample(), channels, kT0).has_value());
  const Notice n = stored("s1|stalled|1");
  ASSERT_EQ(n.Sent.size(), 2u);
  EXPECT_EQ(n.Sent.at("desktop"),
            (Delivery{.Status = "not-delivered", .Detail = "not configured on this bench", .Attempts = 1, .Last = kT0}));
  EXPECT_EQ(n.Sent.at("quenlo-chat"),
            (Delivery{.Status = "not-delivered",
                      .Detail = "Quenlo personal chat: no transport is configured on this bench",
                      .Attempts = 1,
                      .Last = kT0}));
  EXPECT_TRUE(IsNotConfigured(QuenloChat().Send(n).error()));
  EXPECT_EQ(Text(ErrNotConfigured()), "not configured on this bench");
}

TEST_F(NoticesTest, DesktopNotificationGoesThroughTheEffectsLayer) {
  ScopedEnv env;
  env.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("rec")).Unset("TRELVIK_TEST_FAIL");
  ASSERT_TRUE(Raise(folder(), sample(), {std::make_shared<Desktop>("home", false)}, kT0).has_value());
  EXPECT_EQ(Read("rec/toast.log"), "Bench home\ts1 \u2014 no progress for 90 minutes \u2014 look at the tab\n");
  EXPECT_EQ(stored("s1|stalled|1").Sent.at("desktop").Status, "delivered");

  // A notification that fails still counts as handed over.
  env.Set("TRELVIK_TEST_FAIL", "toast");
  Desktop desktop("", false);
  EXPECT_TRUE(desktop.Send(sample()).has_value());
  EXPECT_EQ(Read("rec/toast.log"),
            "Bench home\ts1 \u2014 no progress for 90 minutes \u2014 look at the tab\n"
            "Bench \ts1 \u2014 no progress for 90 minutes \u2014 look at the tab\n");
}

TEST_F(NoticesTest, ChatChannelHandsTheNoticeToItsTransport) {
  auto transport = std::make_shared<FakeTransport>(
      std::unexpected(SendError(Answer{"queued", "queued in Quenlo"})));
  QuenloChat chat(transport);
  EXPECT_EQ(chat.Name(), "quenlo-chat");
  const SendResult sent = chat.Send(sample());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(Text(sent.error()), "queued: queued in Quenlo");
  ASSERT_EQ(transport->messages.size(), 1u);
  const QuenloMessage& m = transport->messages[0];
  EXPECT_EQ(m.ID, "s1|stalled|1");
  EXPECT_EQ(m.Kind, "stalled");
  EXPECT_EQ(m.Bench, "home");
  EXPECT_EQ(m.Session, "s1");
  EXPECT_EQ(m.Purpose, "fix the parser");
  EXPECT_EQ(m.Blocker, "no progress for 90 minutes");
  EXPECT_EQ(m.Action, "look at the tab");
}

TEST_F(NoticesTest, ChannelsAreDesktopThenChatOverTheGivenTransport) {
  auto transport = std::make_shared<FakeTransport>(SendResult{});
  const ChannelList channels = Channels("home", true, transport);

  ASSERT_EQ(channels.size(), 2u);
  auto* desktop = dynamic_cast<Desktop*>(channels[0].get());
  auto* chat = dynamic_cast<QuenloChat*>(channels[1].get());
  ASSERT_NE(desktop, nullptr);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(desktop->Name(), "desktop");
  EXPECT_EQ(desktop->Bench, "home");
  EXPECT_TRUE(desktop->Off);
  EXPECT_EQ(chat->Transport, transport);
}

TEST_F(NoticesTest, SecretLookingTextsAreStoredRedactedButKeyBenchAndKindAreNot) {
  Notice n = sample("s1|blocked|token=abcdefgh");
  n.Session = "s1";
  n.Bench = "bench password=hunter22";
  n.Blocker = "push failed: https://me:hunter22@github.com/x";
  n.Action = "run with --token abcdefgh";
  n.Purpose = "rotate api_key=0123456789";
  ASSERT_TRUE(Raise(folder(), n, {}, kT0).has_value());
  const Notice s = stored(n.Key);
  EXPECT_EQ(s.Key, "s1|blocked|token=abcdefgh");
  EXPECT_EQ(s.Bench, "bench password=hunter22");
  EXPECT_EQ(s.Blocker, "push failed: https://me:[redacted]@github.com/x");
  EXPECT_EQ(s.Action, "run with --token [redacted]");
  EXPECT_EQ(s.Purpose, "rotate api_key=[redacted]");
}

TEST_F(NoticesTest, AnUnreadableFileIsReplacedByAFreshNotice) {
  Write(core::Join(".bench/notices", core::Base(path("s1|stalled|1"))), "{ not json");
  auto raised = Raise(folder(), sample(), {}, kT0);
  ASSERT_TRUE(raised.has_value());
  EXPECT_TRUE(*raised);
  EXPECT_EQ(stored("s1|stalled|1").Blocker, "no progress for 90 minutes");
}

TEST_F(NoticesTest, ANoticeThatCannotBeStoredIsNotSent) {
  Write(".bench", "a file where the folder should be");
  auto ok = succeeding("ok");
  auto raised = Raise(folder(), sample(), {ok}, kT0);
  ASSERT_FALSE(raised.has_value());
  EXPECT_EQ(ok->sends, 0);
}

TEST_F(NoticesTest, ListIsNewestFirstAndSkipsWhatDoesNotRead) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Raise(folder(), sample("k" + std::to_string(i)), {}, kT0 + std::chrono::hours(i)).has_value());
  }
  Write(".bench/notices/broken.json", "[]");
  Write(".bench/notices/notes.txt", "{}");
  Write(".bench/notices/upper.JSON", "{}");
  ASSERT_TRUE(core::MakeDirs(Path(".bench/notices/folder.json")).has_value());

  const std::vector<Notice> list = List(folder());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Key, "k2");
  EXPECT_EQ(list[1].Key, "k1");
  EXPECT_EQ(list[2].Key, "k0");
  EXPECT_EQ(detail::files(folder()).size(), 4u);  // the three and broken.json
  EXPECT_TRUE(List(Path("elsewhere")).empty());
}

TEST_F(NoticesTest, RetryWalksEveryNoticeOfTheFolder) {
  auto flaky = failing("c", "down");
  ASSERT_TRUE(Raise(folder(), sample("a"), {flaky}, kT0).has_value());
  ASSERT_TRUE(Raise(folder(), sample("b"), {flaky}, kT0 + 30s).has_value());
  Write(".bench/notices/broken.json", "nonsense");
  Retry(folder(), {flaky}, kT0 + 60s);  // "a" is due, "b" is not yet
  EXPECT_EQ(stored("a").Sent.at("c").Attempts, 2);
  EXPECT_EQ(stored("b").Sent.at("c").Attempts, 1);
  Retry(folder(), {flaky}, kT0 + 90s);
  EXPECT_EQ(stored("b").Sent.at("c").Attempts, 2);
  EXPECT_EQ(flaky->sends, 4);
}

TEST_F(NoticesTest, LineShowsLocalTimeTextsAndDeliveriesInNameOrder) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  Notice n = sample();
  n.Created = kT0;  // 10:30 in Berlin
  n.Sent["quenlo-chat"] = Delivery{.Status = "failed", .Detail = "Quenlo personal chat: timeout"};
  n.Sent["desktop"] = Delivery{.Status = "delivered", .Detail = "shown"};
  EXPECT_EQ(n.Line(),
            "01-02 10:30  s1: no progress for 90 minutes \u2014 look at the tab "
            "[desktop delivered; quenlo-chat failed (Quenlo personal chat: timeout)]");
  n.Sent.clear();
  EXPECT_EQ(n.Line(), "01-02 10:30  s1: no progress for 90 minutes \u2014 look at the tab []");
  n.Sent["desktop"] = Delivery{.Status = "not-delivered"};
  EXPECT_EQ(n.Line(), "01-02 10:30  s1: no progress for 90 minutes \u2014 look at the tab [desktop not-delivered]");
}

TEST(NoticeCodecTest, RoundTripKeepsEveryFieldAndTime) {
  Notice n = sample();
  n.Created = kT0 + 123456789ns;
  n.Sent["a"] = Delivery{.Status = "failed", .Detail = "x", .Attempts = 2, .Last = kT0, .Next = kT0 + 300s};
  n.Sent["b"] = Delivery{.Status = "pending"};
  auto back = detail::decode(detail::encode(n));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, n);
  EXPECT_NE(detail::encode(n).find("\"created\": \"2025-01-02T09:30:00.123456789Z\""), std::string::npos);
  EXPECT_FALSE(detail::encode(n).ends_with("\n"));
}

TEST(NoticeCodecTest, DecodingIsLenientAboutMissingFieldsAndStrictAboutTypes) {
  auto minimal = detail::decode(R"({"key": "k", "deliveries": null})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->Key, "k");
  EXPECT_TRUE(minimal->Sent.empty());
  EXPECT_EQ(minimal->Created, Time{});
  EXPECT_TRUE(detail::decode(R"({"key": "k", "extra": [1, 2]})").has_value());

  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"key": 7})",
      R"({"created": "yesterday"})",
      R"({"deliveries": []})",
      R"({"deliveries": {"d": {"attempts": "one"}}})",
      R"({"deliveries": {"d": {"attempts": 1.5}}})",
      R"({"deliveries": {"d": {"next": "2025-13-01T00:00:00Z"}}})",
  };
  for (const char* text : bad) EXPECT_FALSE(detail::decode(text).has_value()) << text;
}

TEST(NoticeCodecTest, InvalidUtf8IsReplacedInTheFile) {
  Notice n = sample("k\xff");
  const std::string text = detail::encode(n);
  EXPECT_TRUE(core::ValidUtf8(text));
  EXPECT_NE(text.find("\"key\": \"k\uFFFD\""), std::string::npos);
}

// Several processes retry the same notice at once while this one reads it:
// every read sees a whole notice, never a half-written file.
TEST_F(NoticesTest, ReadersSeeWholeNoticesWhileOtherProcessesRewriteThem) {
  auto bad = failing("c", std::string(4000, 'x'));
  ASSERT_TRUE(Raise(folder(), sample(), {bad}, kT0).has_value());
  const std::string file = path("s1|stalled|1");

  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 25; ++i) {
        Notice n = *detail::read(file);
        n.Sent["c"].Attempts = i;
        n.Blocker = std::string(1000 + 100 * c + i, 'a' + c);
        (void)detail::write(file, n);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int bad_reads = 0;
  for (int i = 0; i < 100; ++i) {
    if (!detail::read(file)) ++bad_reads;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(bad_reads, 0);
  EXPECT_TRUE(detail::read(file).has_value());
}

}  // namespace
}  // namespace trelvik::notices
