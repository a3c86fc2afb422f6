#include "portal/flush.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/hash.hpp"
#include "effects/git_fixture.hpp"
#include "portal/fake_portal.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

using testing::Canned;
using testing::FakePortal;
using testing::Seen;
using testing::TestKey;

class FlushTest : public testing::EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartPortal();
    Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() +
                              "\n\n## Projects\n\n| Project | Folder |\n|---|---|\n| Web App | web/sessions |\n");
    auto link = Open(Path("dev/BENCH.md"));
    ASSERT_TRUE(link.has_value()) << link.error();
    link_ = std::move(*link);
  }

  // Queues events numbered from `first`, each of its own session.
  void Queue(int first, int count, const std::string& at = "2099-01-01T00:00:00Z",
             const std::string& session_prefix = "0601_ab_s") {
    for (int i = first; i < first + count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%019d-aaaaaa", i);
      Write("dev/.bench/portal/outbox/" + std::string(id) + ".json",
            "{\"id\":\"" + std::string(id) + "\",\"session\":\"" + session_prefix + std::to_string(i) +
                "\",\"state\":\"running\",\"at\":\"" + at + "\",\"statePath\":\"" + Path("plan/web/sessions/x.state.md") +
                "\"}");
    }
  }
  size_t EventsIn(const Seen& s) {
    auto doc = core::json::Document::Parse(s.body);
    return doc ? doc->Root().Find("events")->Items().size() : 0;
  }

  Link link_;
};

TEST_F(FlushTest, EventsGoInSignedBatchesOf50) {
  Queue(1, 120);
  ASSERT_TRUE(Flush(link_, nullptr).has_value());
  const auto sent = portal_->Requests("POST /bench/events");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(EventsIn(sent[0]), 50u);
  EXPECT_EQ(EventsIn(sent[1]), 50u);
  EXPECT_EQ(EventsIn(sent[2]), 20u);
  for (const auto& s : sent) EXPECT_TRUE(s.signed_ok);
  // Without a view events go as queued, less the path of their record.
  EXPECT_TRUE(sent[0].body.starts_with(
      R"({"events":[{"id":"0000000000000000001-aaaaaa","session":"0601_ab_s1","state":"running","at":"2099-01-01T00:00:00Z"},)"))
      << sent[0].body.substr(0, 200);
  EXPECT_TRUE(Pending(Path("dev")).empty());
}

TEST_F(FlushTest, TheBatchesOfAFlushShareAConnection) {
  // Eight batches: more than the fake portal serves on one connection (it
  // closes a connection after five requests), so the link must open a new
  // one when the kept one is gone, and lose no batch doing so.
  Queue(1, 400);
  ASSERT_TRUE(Flush(link_, nullptr).has_value());
  const auto sent = portal_->Requests("POST /bench/events");
  ASSERT_EQ(sent.size(), 8u);
  std::set<int> connections;
  for (const auto& s : sent) connections.insert(s.remote_port);
  EXPECT_EQ(connections.size(), 2u);
  EXPECT_TRUE(Pending(Path("dev")).empty());
}

TEST_F(FlushTest, ARefusedBatchIsDroppedOtherFailuresKeepTheRest) {
  Queue(1, 150);
  portal_->AnswerInTurn("POST /bench/events", {{200, "{}"}, {400, "{}"}, {200, "{}"}});
  ASSERT_TRUE(Flush(link_, nullptr).has_value());
  EXPECT_EQ(portal_->Requests("POST /bench/events").size(), 3u);
  EXPECT_TRUE(Pending(Path("dev")).empty());

  Queue(1000, 150);
  portal_->AnswerInTurn("POST /bench/events", {{200, "{}"}, {503, R"({"message":"busy"})"}, {200, "{}"}});
  auto flushed = Flush(link_, nullptr);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().what(), "busy (HTTP 503)");
  const auto left = Pending(Path("dev"));
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left.front().Session, "0601_ab_s1050");
}

TEST_F(FlushTest, JournalledMomentsAreSentAndOnlyTheUnsentBecomeFiles) {
  Write("dev/.bench/portal/outbox/" + testing::EventID(1) + ".json", testing::EventJSON(1));
  Write("dev/.bench/portal/outbox/journal", testing::JournalOf(2, 149));
  portal_->AnswerInTurn("POST /bench/events", {{200, "{}"}, {503, R"({"message":"busy"})"}});
  ASSERT_FALSE(Flush(link_, nullptr).has_value());
  std::vector<std::string> files;
  for (const auto& e : core::Folder::Open(Path("dev/.bench/portal/outbox"))->Entries()) files.push_back(e.name);
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 100u) << "the failed batch and the one after it, and no journal";
  EXPECT_EQ(files.front(), testing::EventID(51) + ".json");
  EXPECT_EQ(files.back(), testing::EventID(150) + ".json");

  portal_->AnswerInTurn("POST /bench/events", {{200, "{}"}, {200, "{}"}});
  ASSERT_TRUE(Flush(link_, nullptr).has_value());
  const auto sent = portal_->Requests("POST /bench/events");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[2].body.find(testing::EventID(51)), std::string::npos);
  EXPECT_NE(sent[3].body.find(testing::EventID(150)), std::string::npos);
  EXPECT_EQ(core::Folder::Open(Path("dev/.bench/portal/outbox"))->Entries().size(), 0u);
}

TEST_F(FlushTest, EventsLeaveOnlyAfterTheirAnswerAndAllAreGoneOnReturn) {
  // The portal looks into the outbox while it takes each batch: every event
  // it is sent must still be there (nothing leaves before its answer). It
  // also puts a folder in the place of one event's file of the first batch,
  // so that removal fails: the flush passes over it as before and goes on.
  Queue(1, 250);
  const std::string outbox = Path("dev/.bench/portal/outbox");
  const std::string blocked = "0000000000000000007-aaaaaa.json";
  std::mutex mu;
  std::vector<std::string> missing;
  std::atomic<int> batches = 0;
  portal_->Respond("POST /bench/events", [&](const Seen& s) {
    auto doc = core::json::Document::Parse(s.body);
    if (!doc) return Canned{500, "{}"};
    for (const auto& e : doc->Root().Find("events")->Items()) {
      const std::string name = e.Find("id")->Text().value_or("") + ".json";
      if (!core::IsRegular(core::Join(outbox, name))) {
        std::lock_guard lock(mu);
        missing.push_back(name);
      }
    }
    if (++batches == 1) {
      (void)::unlink(core::Join(outbox, blocked).c_str());
      (void)core::MakeDirs(core::Join(outbox, blocked, "held"));
    }
    if (batches == 4) return Canned{503, R"({"message":"busy"})"};
    return Canned{batches == 2 ? 400 : 200, "{}"};
  });
  auto flushed = Flush(link_, nullptr);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().what(), "busy (HTTP 503)");
  EXPECT_EQ(batches.load(), 4);
  std::lock_guard lock(mu);
  EXPECT_TRUE(missing.empty()) << missing.front();
  // The accepted and the refused batches are gone, the failed one and the
  // one after it stay; the folder that could not be removed is still there.
  const auto left = Pending(Path("dev"));
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left.front().Session, "0601_ab_s151");
  EXPECT_EQ(left.back().Session, "0601_ab_s250");
  EXPECT_TRUE(core::IsDir(core::Join(outbox, blocked)));
}

TEST_F(FlushTest, OldEventsAndUnsafeNamesAreDroppedUnsent) {
  const std::string old = benchfile::Stamp(context::SystemClock().Now() - std::chrono::hours(24 * 91));
  const std::string recent = benchfile::Stamp(context::SystemClock().Now() - std::chrono::hours(24 * 89));
  Queue(1, 1, old);
  Queue(2, 1, recent);
  Queue(3, 1, "not a time");
  Queue(4, 1, recent, "-");
  Queue(5, 1, recent, "../");
  ASSERT_TRUE(Flush(link_, nullptr).has_value());
  const auto sent = portal_->Requests("POST /bench/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(EventsIn(sent[0]), 2u);
  EXPECT_NE(sent[0].body.find("0601_ab_s2"), std::string::npos);
  EXPECT_NE(sent[0].body.find("0601_ab_s3"), std::string::npos);
  EXPECT_TRUE(Pending(Path("dev")).empty());
}

TEST_F(FlushTest, EventsAreEnrichedAndDocumentsSentOnceWhileUnchanged) {
  View view;
  view.b = std::make_shared<benchfile::Config>(*link_.Bench);
  auto s = std::make_shared<board::Session>();
  s->Name = "0601_ab_s1";
  s->Project = "Web App";
  s->Summary = "Adds a page";
  s->Raw = std::string(70000, 'b');
  view.bd.Sessions.push_back(s);
  view.bd.ByName[s->Name] = s;
  Queue(1, 1);
  Queue(2, 1);  // not on the board: its project comes from where its record lies
  ASSERT_TRUE(Flush(link_, [&] { return &view; }).has_value());
  const auto sent = portal_->Requests("POST /bench/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("session":"0601_ab_s1","project":"web app","projectName":"Web App","state":"running","at":"2099-01-01T00:00:00Z","summary":"Adds a page"})"),
            std::string::npos)
      << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("session":"0601_ab_s2","project":"web app","projectName":"Web App","state":"running","at":"2099-01-01T00:00:00Z"})"),
            std::string::npos)
      << sent[0].body;
  const auto docs = portal_->Requests("PUT /bench/sessions/0601_ab_s1/documents");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs[0].signed_ok);
  // Cut to 65536 characters; the marker holds the digest of the whole text.
  EXPECT_EQ(docs[0].body, R"({"project":"web app","brief":")" + std::string(65536, 'b') + "\"}");
  EXPECT_TRUE(WasSent(Path("dev"), s->Name, "brief", core::Sha256Hex(s->Raw)));

  Queue(3, 1, "2099-01-01T00:00:00Z", "0601_ab_s");  // session 0601_ab_s3: not on the board, no documents
  Queue(4, 1, "2099-01-01T00:00:00Z", "0601_ab_s1x");
  Write("dev/.bench/portal/outbox/0000000000000000009-aaaaaa.json",
        R"({"id":"0000000000000000009-aaaaaa","session":"0601_ab_s1","state":"finished","at":"2099-01-01T00:00:00Z"})");
  ASSERT_TRUE(Flush(link_, [&] { return &view; }).has_value());
  EXPECT_EQ(portal_->Requests("PUT /bench/sessions/0601_ab_s1/documents").size(), 1u);  // unchanged brief

  // A failed documents request is offered again with the next moment.
  s->Raw = "changed";
  portal_->AnswerInTurn("PUT /bench/sessions/0601_ab_s1/documents", {{500, "{}"}, {200, "{}"}});
  Queue(10, 1, "2099-01-01T00:00:00Z", "0601_ab_s");  // 0601_ab_s10 is not on the board
  Write("dev/.bench/portal/outbox/0000000000000000011-aaaaaa.json",
        R"({"id":"0000000000000000011-aaaaaa","session":"0601_ab_s1","state":"running","at":"2099-01-01T00:00:00Z"})");
  ASSERT_TRUE(Flush(link_, [&] { return &view; }).has_value());
  Write("dev/.bench/portal/outbox/0000000000000000012-aaaaaa.json",
        R"({"id":"0000000000000000012-aaaaaa","session":"0601_ab_s1","state":"running","at":"2099-01-01T00:00:00Z"})");
  ASSERT_TRUE(Flush(link_, [&] { return &view; }).has_value());
  const auto again = portal_->Requests("PUT /bench/sessions/0601_ab_s1/documents");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].body, R"({"project":"web app","brief":"changed"})");
}

TEST(ResultOf, TheSectionRunsToTheEnd) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"none", "# Brief\nno result\n", ""},
      {"at the start", "## Result\ndone\n", "## Result\ndone\n"},
      {"with a later heading", "# B\r\n\r\n## Result\r\nok  \r\n## Notes\r\nmore\r\n\r\n",
       "## Result\nok  \n## Notes\nmore\n"},
      {"not at a line start", "x ## Result\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ResultOf(c.text), c.want) << c.name;
}

// A finished session's Result is the "## Result" section of its brief,
// docs/briefs/<session>.md, as origin's main holds it in the session's clone.
class ResultSectionTest : public effects::GitFixture {};

TEST_F(ResultSectionTest, TheResultIsReadFromTheSessionsBriefOnOriginMain) {
  MakeOrigin();
  Publish({{"docs/briefs/0601_ab_fix.md", "# Fix\n\n## Result\nmerged in #7\n"},
           {"docs/briefs/0601_ab_elsewhere/0601_ab_moved.md", "## Result\nin a folder\n"},
           {"docs/0601_ab_moved.md", "## Result\nbeside the briefs\n"}});
  const std::string clone = Clone("clone");
  // A commit of the clone alone: not on origin's main.
  Write("clone/docs/briefs/0601_ab_fix.md", "## Result\nonly here\n");
  Write("clone/docs/briefs/0601_ab_local.md", "## Result\nonly here\n");
  Git({"-C", clone, "add", "docs"});
  Git({"-C", clone, "commit", "--quiet", "-m", "local"});
  const auto repo = std::make_shared<benchfile::Repo>(benchfile::Repo{"App", "app", "clone", clone, ""});
  const struct {
    const char* session;
    bool repo;
    std::string want;
  } cases[] = {
      {"0601_ab_fix", true, "## Result\nmerged in #7\n"},
      {"0601_ab_moved", true, ""},
      {"0601_ab_local", true, ""},
      {"0601_ab_fix", false, ""},
  };
  for (const auto& c : cases) {
    board::Session s;
    s.Name = c.session;
    if (c.repo) s.RepoCfg = repo;
    EXPECT_EQ(ResultSection(s), c.want) << c.session << (c.repo ? "" : " without a repository");
  }
}

// An enrolled bench with a fake portal, beside an origin and its clone: the
// repository of the bench's sessions.
class FinishedMomentTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    env_.Set("TRELVIK_KEY_DIR", Path("keys")).Unset("TRELVIK_PORTAL").Unset("TRELVIK_BENCH");
    Write("keys/bench.key", key_.File());
    Write("dev/.bench/enroll.md", "BenchId: " + key_.id + "\n");
    portal_.emplace(Path("srv"), key_);
    portal_->Start();
    Write("dev/BENCH.md",
          "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() + "\n");
  }
  void TearDown() override {
    portal_.reset();
    GitFixture::TearDown();
  }

  TestKey key_ = TestKey::Make();
  std::optional<FakePortal> portal_;
};

// Several moments of one session in one batch make one documents request,
// and the newest of them decides whether it carries the Result, which is
// read from the session's brief on the clone's origin/main; the brief goes
// only when it changed since it was last sent.
TEST_F(FinishedMomentTest, TheNewestMomentOfASessionDecidesItsOneDocumentsRequest) {
  MakeOrigin();
  Publish({{"docs/briefs/0601_ab_done.md", "# Done\n\n## Result\nmerged in #7\n"},
           {"docs/briefs/0601_ab_again.md", "# Again\n\n## Result\nmerged in #8\n"},
           {"docs/briefs/0601_ab_known.md", "# Known\n\n## Result\nmerged in #9\n"}});
  const std::string clone = Clone("clone");
  auto link = Open(Path("dev/BENCH.md"));
  ASSERT_TRUE(link.has_value()) << link.error();
  View view;
  view.b = std::make_shared<benchfile::Config>(*link->Bench);
  const auto repo = std::make_shared<benchfile::Repo>(benchfile::Repo{"App", "app", "clone", clone, ""});
  for (const char* name : {"0601_ab_done", "0601_ab_again", "0601_ab_known"}) {
    auto s = std::make_shared<board::Session>();
    s->Name = name;
    s->Project = "App";
    s->Raw = "# " + std::string(name) + "\n\nDo it.\n";
    s->RepoCfg = repo;
    view.bd.Sessions.push_back(s);
    view.bd.ByName[s->Name] = s;
  }
  // The portal has this brief already.
  MarkSent(Path("dev"), "0601_ab_known", "brief", core::Sha256Hex("# 0601_ab_known\n\nDo it.\n"));

  const struct {
    const char* session;
    std::vector<const char*> moments;  // oldest first
    std::string documents;             // the one request's body
  } cases[] = {
      {"0601_ab_done",
       {"running", "running", "finished"},
       R"({"project":"app","brief":"# 0601_ab_done\n\nDo it.\n","result":"## Result\nmerged in #7\n"})"},
      {"0601_ab_again",
       {"finished", "running", "running"},
       R"({"project":"app","brief":"# 0601_ab_again\n\nDo it.\n"})"},
      {"0601_ab_known",
       {"running", "stalled", "finished"},
       R"({"project":"app","result":"## Result\nmerged in #9\n"})"},
  };
  // One batch, the sessions' moments interleaved.
  int n = 0;
  for (size_t m = 0; m < 3; ++m) {
    for (const auto& c : cases) {
      const std::string id = testing::EventID(++n);
      Write("dev/.bench/portal/outbox/" + id + ".json", R"({"id":")" + id + R"(","session":")" + c.session +
                                                            R"(","state":")" + c.moments[m] +
                                                            R"(","at":"2099-01-01T00:00:00Z"})");
    }
  }
  ASSERT_TRUE(Flush(*link, [&] { return &view; }).has_value());
  ASSERT_EQ(portal_->Requests("POST /bench/events").size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    const auto docs = portal_->Requests("PUT /bench/sessions/" + std::string(c.session) + "/documents");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].body, c.documents);
  }
  EXPECT_TRUE(WasSent(Path("dev"), "0601_ab_done", "result", core::Sha256Hex("## Result\nmerged in #7\n")));
}

TEST(SessionNameOK, LettersOrDigitsFirst) {
  for (const char* ok : {"0601_ab_x", "a", "A.b-c_d"}) EXPECT_TRUE(SessionNameOK(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("-x"), std::string("_x"), std::string("a/b"), std::string("a b"),
                          std::string(101, 'a')}) {
    EXPECT_FALSE(SessionNameOK(bad)) << bad;
  }
  EXPECT_TRUE(SessionNameOK(std::string(100, 'a')));
}

}  // namespace
}  // namespace trelvik::portal
