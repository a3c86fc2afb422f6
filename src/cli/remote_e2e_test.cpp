// Remote work with real processes: the dispatcher that the tray server
// hosts, built as the tray builds it, takes an execution from a development
// platform on 127.0.0.1 (HTTPS with a certificate made here, every request's
// signature checked), verifies its brief in a real clone, starts a real
// headless runner whose fake coding tool (testdata/fake-tools) does the
// work, renews the lease while it runs and reports its end with evidence.
// A dispatcher that goes away while its runner works, as a killed tray
// server leaves it, is followed by a new one that reconciles and reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/flags.hpp"
#include "cli/tray.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "devwork/canonical.hpp"
#include "devwork/contract.hpp"
#include "devwork/journal.hpp"
#include "devwork/starter.hpp"
#include "devwork/test_records.hpp"
#include "nativecall/nativecall.hpp"
#include "portal/fake_portal.hpp"
#include "state/state.hpp"
#include "testing/paths.hpp"

namespace trelvik::cli::detail {
namespace {

using namespace std::chrono_literals;
using portal::testing::Canned;
using portal::testing::Seen;

const std::string kFakeTools = std::string(trelvik::testing::SourceDir()) + "/testdata/fake-tools";
constexpr const char* kOp = "POST /api/development/v1/bench/";
constexpr const char* kBrief = "# Fix the widget\n\nRepo: widget\nTool: Claude Code\n\n## Launcher\nFix the widget.\n";
constexpr std::int64_t kFence = 3;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Canned Complete(const core::json::Node& result) {
  return {.body = R"({"ok":true,"version":1,"status":"complete","result":)" + result.Dump() + "}"};
}

class RemoteWorkTest : public portal::testing::EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    ASSERT_TRUE(core::MakeDirs(Path("home/tmp")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("fake-home")).has_value());
    env_.Set("HOME", Path("home"))
        .Set("XDG_CONFIG_HOME", Path("home/.config"))
        .Set("GIT_CONFIG_NOSYSTEM", "1")
        .Set("PATH", kFakeTools + ":/usr/bin:/bin")
        .Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_DETACH", "1")  // runners really start, detached
        .Set("TRELVIK_TEST_RECORD", Path("record"))
        .Set("TRELVIK_LOG_DIR", Path("logs"))
        .Set("TRELVIK_TEST_SLOT_POLL", "0.05")
        .Set("TRELVIK_TEST_FREE_BYTES", "500000000000")
        .Set("FAKE_GH_ROOT", Path("github"))
        .Set("FAKE_TOOL_LOG", Path("tool.log"))
        .Set("FAKE_TOOL_HOME", Path("fake-home"))
        .Unset("TRELVIK_TEST_FAIL");
    Write("home/.gitconfig", "[user]\n\tname = Bench Person\n\temail = person@example.invalid\n");

    // GitHub's acme/widget as the fake gh serves it, with the brief on main.
    const std::string origin = Path("github/acme/widget.git");
    Git({"init", "--quiet", "--bare", "--initial-branch=main", origin});
    Git({"init", "--quiet", "--initial-branch=main", Path("author")});
    Write("author/README.md", "# widget\n");
    Write("author/docs/briefs/s1.md", kBrief);
    Git({"-C", Path("author"), "add", "."});
    Git({"-C", Path("author"), "commit", "--quiet", "-m", "brief s1"});
    Git({"-C", Path("author"), "push", "--quiet", origin, "main"});
    revision_ = Git({"-C", Path("author"), "rev-parse", "HEAD"});
    Git({"clone", "--quiet", origin, Path("dev/widget")});

    bench_ = Write("dev/BENCH.md", "# Bench\nName: studio\nCodingFolder: " + Path("dev") +
                                       "\nPlanningFolder: " + Path("plan") +
                                       "\nGitHubOwner: acme\n"
                                       "## Projects\n| Project | Sessions folder |\n|---|---|\n"
                                       "| widget | widget/sessions |\n"
                                       "## Repos\n| Project | Repo | Local path |\n|---|---|---|\n"
                                       "| widget | widget | widget |\n");
    ASSERT_TRUE(core::MakeDirs(Path("plan/widget/sessions")).has_value());

    StartPortal();
    // The runners send their notices to the platform too.
    env_.Set("SSL_CERT_FILE", Path("srv/server-cert.pem"));
    Serve();
    cfg_.Origin = portal_->Url();
    cfg_.RegistrationEpoch = 1;
    cfg_.OwnerID = "owner-1";
    cfg_.OrganizationID = "org-1";
    ASSERT_TRUE(devwork::WriteConfig(Path("dev"), cfg_).has_value());

    work_ = devwork::testing::ValidWork(key_.id);
    work_.BriefPath = "docs/briefs/s1.md";
    work_.SourceRevision = revision_;
    work_.BriefSHA256 = core::Sha256Hex(kBrief);
    work_.ExpiresAt = UnixNow() + 3600;
  }

  void TearDown() override {
    // No runner outlives the test.
    if (auto j = devwork::LoadJournal(Path("dev"), "ex-1"); j && j->ChildPid > 0) {
      devwork::RunnerStarter().Stop({j->ChildPid, j->ChildStart});
    }
    EnrolledBenchTest::TearDown();
  }

  std::string Git(const std::vector<std::string>& args) {
    const nativecall::Result r = nativecall::Run("", {}, "git", args);
    EXPECT_EQ(r.Code, 0) << "git: " << r.Err;
    return std::string(core::TrimSpace(r.Stdout));
  }

  // The execution record the platform answers with.
  devwork::Execution Record(const std::string& state, std::int64_t sequence = 0) const {
    devwork::Execution x = devwork::testing::ExecutionOf(work_, "ex-1", state);
    x.Fence = state == "delivered" ? 0 : kFence;
    x.Sequence = sequence;
    x.ServerTime = UnixNow();
    if (state == "starting" || state == "running") x.LeaseExpiresAt = x.ServerTime + 60;
    return x;
  }

  // The platform: one execution offered until it is claimed; every event
  // and reconciliation accepted as sent.
  void Serve() {
    portal_->Respond(std::string(kOp) + "presence", [this](const Seen&) {
      devwork::Bench b;
      b.BenchID = key_.id;
      b.RegistrationEpoch = 1;
      b.OwnerID = "owner-1";
      b.OrganizationID = "org-1";
      b.Capabilities = {"development_v1"};
      b.Presence = "available";
      b.ServerTime = UnixNow();
      return Complete(devwork::Encode(b));
    });
    portal_->Respond(std::string(kOp) + "brief_checks", [](const Seen&) {
      return Complete(devwork::Encode(devwork::BriefChecksResult{{}, UnixNow()}));
    });
    portal_->Respond(std::string(kOp) + "poll", [this](const Seen&) {
      std::lock_guard lock(mu_);
      devwork::PollResult r{std::nullopt, UnixNow()};
      if (offered_) r.dispatch = devwork::Dispatch{Record("delivered"), work_};
      return Complete(devwork::Encode(r));
    });
    portal_->Respond(std::string(kOp) + "claim", [this](const Seen&) {
      std::lock_guard lock(mu_);
      offered_ = false;
      return Complete(devwork::Encode(Record("claimed")));
    });
    portal_->Respond(std::string(kOp) + "begin",
                     [this](const Seen&) { return Complete(devwork::Encode(Record("starting"))); });
    portal_->Respond(std::string(kOp) + "event", [this](const Seen& s) {
      devwork::EventRequest req;
      auto wire = devwork::ParseWire(s.body);
      EXPECT_TRUE(wire && devwork::Decode(*wire, req, true)) << s.body;
      return Complete(devwork::Encode(Record(req.State, req.Sequence)));
    });
    portal_->Respond(std::string(kOp) + "reconcile", [this](const Seen& s) {
      auto doc = core::json::Document::Parse(s.body);
      double sequence = 0;
      EXPECT_TRUE(doc && doc->Root().Read("journal_sequence", sequence)) << s.body;
      return Complete(devwork::Encode(Record("running", static_cast<std::int64_t>(sequence))));
    });
  }

  // The dispatcher as the tray server builds it, renewing every second.
  std::shared_ptr<devwork::Dispatcher> Dispatcher() {
    flags f;
    f.vals["benchfile"] = bench_;
    auto bench = benchFor(f);
    EXPECT_TRUE(bench.has_value());
    auto d = dispatcherFor(*bench, trelvik::testing::TrelvikBinary(), devwork::ReadConfig(Path("dev")));
    EXPECT_TRUE(d.has_value()) << d.error().message;
    (*d)->RenewEvery = 1s;
    (*d)->Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
    return *d;
  }

  // Steps `d` every 200 ms until `done` holds or 90 s pass.
  bool StepUntil(devwork::Dispatcher& d, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      d.Step();
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::optional<devwork::Journal> J() const { return devwork::LoadJournal(Path("dev"), "ex-1"); }
  bool Phase(const std::string& phase) const { return J() && J()->Phase == phase; }

  std::vector<devwork::EventRequest> Events() const {
    std::vector<devwork::EventRequest> out;
    for (const Seen& s : portal_->Requests(std::string(kOp) + "event")) {
      devwork::EventRequest req;
      auto wire = devwork::ParseWire(s.body);
      if (wire && devwork::Decode(*wire, req, true)) out.push_back(req);
    }
    return out;
  }

  std::string Diagnosis() const {
    std::string text = "journal phase " + (J() ? J()->Phase + " / " + J()->StopReason : std::string("none")) + "\n";
    std::lock_guard lock(mu_);
    for (const std::string& line : log_) text += "remote: " + line + "\n";
    return text;
  }

  std::string bench_, revision_;
  devwork::Config cfg_;
  devwork::Work work_;
  mutable std::mutex mu_;
  bool offered_ = true;
  std::vector<std::string> log_;
};

TEST_F(RemoteWorkTest, OfferedWorkIsClaimedRunLeasedAndReported) {
  env_.Set("FAKE_TOOL_SLEEP", "3");  // long enough for renewals
  auto d = Dispatcher();
  d->SetPresence("available");
  ASSERT_TRUE(StepUntil(*d, [&] { return Phase("running"); })) << Diagnosis();

  // Claimed and begun with the fence the claim gave, every request signed.
  for (const Seen& s : portal_->Requests()) EXPECT_TRUE(s.signed_ok) << s.target;
  const auto claims = portal_->Requests(std::string(kOp) + "claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_NE(claims[0].body.find(R"("idempotency_key":"claim:ex-1")"), std::string::npos) << claims[0].body;
  const auto begins = portal_->Requests(std::string(kOp) + "begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_NE(begins[0].body.find(R"("fence":3)"), std::string::npos) << begins[0].body;
  EXPECT_GT(J()->ChildPid, 0);
  EXPECT_EQ(J()->Session, "s1");
  EXPECT_TRUE(devwork::ReadLeaseDeadline(devwork::LeasePath(Path("dev"), "ex-1")).has_value());

  // The runner's fake tool works and ends; the end goes out with evidence.
  ASSERT_TRUE(StepUntil(*d, [&] { return Phase("done"); })) << Diagnosis();
  const auto events = Events();
  // The lease was renewed while the tool worked: "running" at the start and
  // at least once more, each event one sequence number on.
  ASSERT_GE(events.size(), 3u);
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].State, "running") << i;
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].Sequence, static_cast<std::int64_t>(i + 1));
  // The session finished with its Result on main, but no pull request
  // merged it (the fake gh knows none): "failed", with partial evidence.
  const auto record = state::Read(J()->StatePath);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State(), "finished");
  const devwork::EventRequest& last = events.back();
  EXPECT_EQ(last.State, "failed");
  ASSERT_TRUE(last.evidence.has_value());
  EXPECT_EQ(last.evidence->Outcome, "partial");
  EXPECT_EQ(last.evidence->ResultRef, std::optional<std::string>("docs/briefs/s1.md"));
  EXPECT_EQ(J()->ServerState, last.State);
  EXPECT_FALSE(core::Exists(devwork::LeasePath(Path("dev"), "ex-1")));
  // The tool worked in the execution's worktree on the verified brief.
  EXPECT_TRUE(core::Exists(Path("dev/wt-s1/fake-work-s1.txt"))) << Diagnosis();
  EXPECT_FALSE(d->Status().Running.has_value());
}

TEST_F(RemoteWorkTest, ADispatcherThatWentAwayIsFollowedByOneThatReconciles) {
  env_.Set("FAKE_TOOL_SLEEP", "4");  // the tool still works when the first one goes
  {
    auto first = Dispatcher();
    first->SetPresence("available");
    ASSERT_TRUE(StepUntil(*first, [&] { return Phase("running"); })) << Diagnosis();
    // Gone without a word to the platform, as a killed process goes.
  }
  const std::int64_t child = J()->ChildPid;
  ASSERT_TRUE(devwork::RunnerStarter().Alive({child, J()->ChildStart}));

  auto second = Dispatcher();
  second->SetPresence("available");
  second->Step();
  const auto reconciles = portal_->Requests(std::string(kOp) + "reconcile");
  ASSERT_EQ(reconciles.size(), 1u) << Diagnosis();
  EXPECT_NE(reconciles[0].body.find(R"("observation":"running")"), std::string::npos) << reconciles[0].body;
  ASSERT_TRUE(second->Status().Running.has_value()) << Diagnosis();
  EXPECT_EQ(J()->ChildPid, child);
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(log_.begin(), log_.end(), "reconciled ex-1: still running; attached"), log_.end());
  }

  ASSERT_TRUE(StepUntil(*second, [&] { return Phase("done"); })) << Diagnosis();
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().State, "failed");
  EXPECT_EQ(events.back().Sequence, J()->Sequence);
  EXPECT_EQ(portal_->Requests(std::string(kOp) + "claim").size(), 1u);
  EXPECT_EQ(portal_->Requests(std::string(kOp) + "begin").size(), 1u);
}

}  // namespace
}  // namespace trelvik::cli::detail
