/*
 * Tests the work module against a fake portal and a shell script that stands in for the launcher.
 * Parsing, keys and step bodies are checked directly. The rest drive whole passes of the link loop
 * and compare the steps the portal received, written as "step|reason|outcome|key", and the journal
 * step left on disk. The cases cover refusals, hostile or missing ids, pausing, slot limits,
 * racing first saves, interrupted starts, matching a record to a run, and how the list and claim
 * answers are handled.
 */
#include "portal/work.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capacity/entry.hpp"
#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "benchfile/stamp.hpp"
#include "state/ending.hpp"
#include "portal/agent.hpp"
#include "portal/fake_portal.hpp"
#include "state/keys.hpp"
#include "testing/clock.hpp"
#include "testing/procs.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;
using testing::FakeClosed;
using testing::FakeWork;
namespace key = state::key;

TEST(WorkList, ReadsItemsAndRefusesWhatIsNotAList) {
  auto list = detail::ParseWork(
      R"({"work":[{"id":"w-1","fence":7,"session":"0601_ab_x","briefSha256":"ab","by":"ann","claimed":false,)"
      R"("extra":{"a":1}},{"id":"../../BENCH","fence":1}],"closed":[{"id":"w-0","session":"0601_ab_y","state":"expired"}],)"
      R"("serverTime":"x"})");
  ASSERT_TRUE(list.has_value()) << list.error().what();
  // The second item has only an id and a fence, so absent keys do not fail an item; the unknown
  // "extra" and "serverTime" keys are ignored as well.
  ASSERT_EQ(list->Work.size(), 2u);
  EXPECT_EQ(list->Work[0].ID, "w-1");
  EXPECT_EQ(list->Work[0].Fence, 7);
  EXPECT_EQ(list->Work[0].Session, "0601_ab_x");
  EXPECT_EQ(list->Work[0].BriefSHA256, "ab");
  EXPECT_EQ(list->Work[0].By, "ann");
  // An id the bench cannot use is kept, so that the item can be refused.
  EXPECT_EQ(list->Work[1].ID, "../../BENCH");
  ASSERT_EQ(list->Closed.size(), 1u);
  EXPECT_EQ(list->Closed[0].State, "expired");

  const struct {
    const char* name;
    const char* body;
  } bad[] = {
      {"not JSON", "<html>"},
      {"not an object", "[]"},
      {"work not a list", R"({"work":{}})"},
      {"an item not an object", R"({"work":[1]})"},
      {"a fence with a fraction", R"({"work":[{"id":"a","fence":1.5}]})"},
      {"an id that is a number", R"({"work":[{"id":5}]})"},
      {"closed not a list", R"({"closed":"x"})"},
  };
  // Each malformed body must fail the whole list, not just drop the bad part.
  for (const auto& c : bad) EXPECT_FALSE(detail::ParseWork(c.body).has_value()) << c.name;
  // A null "work" is read as an empty list, not as a failure.
  EXPECT_TRUE(detail::ParseWork(R"({"work":null})")->Work.empty());
}

TEST(WorkList, KeysAndStepBodies) {
  const WorkItem item{.ID = "w-1", .Fence = 7, .Session = "0601_ab_x"};
  // There is no detail, so the key is only step-id-fence.
  EXPECT_EQ(detail::KeyFor("claimed", "", item), "claimed-w-1-7");
  EXPECT_EQ(detail::KeyFor("completed", "its Result is on mainfinished", item),
            "completed-w-1-7-" + core::Sha256Hex("its Result is on mainfinished").substr(0, 8));
  // The keys appear in the order fence, step, key, and empty reason and outcome are left out.
  EXPECT_EQ(detail::StepBody("claimed", "k", "", "", item), R"({"fence":7,"step":"claimed","key":"k"})");
  // The reason is redacted first, then cut to 300 characters (not bytes).
  const std::string secret = "token ghp_" + std::string(36, 'a') + " ";
  const std::string body = detail::StepBody("refused", "k", secret + std::string(400, 'e') + "é", "failed", item);
  auto doc = core::json::Document::Parse(body);
  ASSERT_TRUE(doc.has_value());
  std::string reason, outcome;
  ASSERT_TRUE(doc->Root().Read("reason", reason).has_value());
  ASSERT_TRUE(doc->Root().Read("outcome", outcome).has_value());
  EXPECT_EQ(outcome, "failed");
  EXPECT_EQ(core::RuneCount(reason), 300u);
  EXPECT_EQ(reason.find("ghp_"), std::string::npos) << reason;
  EXPECT_TRUE(reason.starts_with("token [redacted] eee")) << reason;
}

// A bench with one project whose sessions lie in plan/app/sessions, a fake
// portal, and a stand-in for the program the launcher child runs: it prints
// its arguments and, as the launcher and the runner it starts would, writes
// the session's state record with the state in `next-state` (none when that
// file is missing).
class WorkTest : public testing::EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartPortal();
    Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() +
                              "\n\n## Projects\n\n| Project | Folder |\n|---|---|\n| App | app/sessions |\n");
    env_.Set("TRELVIK_LOG_DIR", Path("logs")).Set("TRELVIK_SELF", Path("bin/trelvik"));
    // The launcher calls this script as "launch --bench-file <path> --select <name> ...", so $5 is
    // the session name. The "Waiting" line is where the reason "queued here: after 0601_ab_first"
    // comes from.
    Launcher(
        "echo \"launcher $*\"\n"
        "[ -f " + Path("next-state") + " ] || exit 0\n"
        "name=$5\n"
        "printf 'Session: %s\\nState: %s\\nBench: studio\\nWaiting: %s\\nUpdated: %s\\n' \"$name\" \"$(cat " +
        Path("next-state") + ")\" \"after 0601_ab_first\" \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" > " +
        Path("plan/app/sessions") + "/$name.state.md\n");
    // The test clock starts at the real time, so the records the script stamps with date(1) sit
    // close to the loop's "now".
    clock_.Set(context::SystemClock().Now());
  }
  void Launcher(const std::string& body) {
    const std::string path = Write("bin/trelvik", "#!/bin/sh\n" + body);
    // Without the execute bit, the launcher child could not run the script.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // A session file; its SHA-256.
  std::string Session(const std::string& name, const std::string& extra = "") {
    const std::string text = "# " + name + "\n\nRepo: app\n" + extra + "\n## Brief\n\nDo it.\n";
    Write("plan/app/sessions/" + name + ".md", text);
    return core::Sha256Hex(text);
  }
  // Writes the session's record as its runner would, stamped at `at`.
  void Record(const std::string& name, const std::string& state, core::Time at, const std::string& bench = "studio") {
    state::Record r = state::New();
    r.Set(key::kSession, name);
    r.Set(key::kState, state);
    r.Set(key::kBench, bench);
    r.Set(key::kUpdated, benchfile::Stamp(at));
    r.Set(key::kReason, state == "failed" ? "the tool ended with status 1" : "");
    ASSERT_TRUE(state::Write(Path("plan/app/sessions/" + name + ".state.md"), r, {}));
  }
  void NextState(const std::string& state) { Write("next-state", state); }
  detail::Loop NewLoop() {
    auto link = Open(Path("dev/BENCH.md"));
    EXPECT_TRUE(link.has_value()) << link.error();
    return detail::Loop(std::move(*link), clock_, {}, [this](const std::string& line) { printed_.push_back(line); });
  }
  // The journals' folder as this bench's layout places it; the tests expect no file, and no
  // folder, there after a refusal.
  std::string JournalPath(const std::string& id) { return Path("dev/.bench/portal/work/" + id + ".md"); }
  std::string JournalStep(const std::string& id) {
    auto keys = state::ReadKeyFile(JournalPath(id));
    return keys ? (*keys)["Step"] : "(none)";
  }
  // One pass, as the cycle runs it.
  void Pass(detail::Loop& loop) {
    loop.forget();
    loop.Work();
  }

  trelvik::testing::TestClock clock_;
  std::vector<std::string> printed_;
};

// Fence 1 is the fence the fake portal's items carry in these tests, so these keys equal the ones
// the loop sends.
std::string Key(const std::string& step, const std::string& id, const std::string& detail = "") {
  return detail::KeyFor(step, detail, WorkItem{.ID = id, .Fence = 1});
}

TEST_F(WorkTest, AClaimedItemIsStartedAndFollowedToItsEnding) {
  const std::string sha = Session("0601_ab_x");
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = sha}});
  NextState("queued");
  detail::Loop loop = NewLoop();
  // In one pass the item goes received, claimed, launched, and ends at "waiting-claimed", because
  // the script left a "queued" record.
  Pass(loop);
  EXPECT_EQ(JournalStep("w-1"), "waiting-claimed");
  EXPECT_EQ(printed_.at(0),
            "portal: started 0601_ab_x for ann: launcher launch --bench-file " + Path("dev/BENCH.md") +
                " --select 0601_ab_x --no-color --no-pull");
  auto journal = state::ReadKeyFile(JournalPath("w-1"));
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ((*journal)["Reported"], "waiting|queued here: after 0601_ab_first|");
  EXPECT_FALSE((*journal)["Intent"].empty());

  // The queued session begins to run, then ends with its pull request open.
  clock_.Set(clock_.Now() + 30s);
  Record("0601_ab_x", "running", clock_.Now());
  // A "running" record stamped 30 s on moves the item to "started"; the following pass finds
  // nothing new, so Report posts nothing.
  Pass(loop);
  EXPECT_EQ(JournalStep("w-1"), "started");
  Pass(loop);  // nothing new: nothing sent
  Record("0601_ab_x", "pr-open", clock_.Now());
  // "pr-open" is reported as "completed" with outcome "finished", and the journal is removed.
  Pass(loop);
  EXPECT_FALSE(core::Exists(JournalPath("w-1")));

  const std::string queued = "queued here: after 0601_ab_first";
  const std::string review = "its Result waits for review at its pull request";
  const std::vector<std::string> want = {
      "received|||" + Key("received", "w-1"),
      "claimed|||" + Key("claimed", "w-1"),
      "waiting|" + queued + "||" + Key("waiting", "w-1", queued),
      "started|||" + Key("started", "w-1"),
      "completed|" + review + "|finished|" + Key("completed", "w-1", review + "finished"),
  };
  EXPECT_EQ(portal_->Steps("w-1"), want);
  // Every request the fake received, GET and POST alike, carries a valid signature.
  for (const auto& s : portal_->Requests()) EXPECT_TRUE(s.signed_ok) << s.target;
}

TEST_F(WorkTest, WhatTheRecordSaysAfterTheLauncher) {
  const struct {
    const char* name;
    std::string next;  // the state the launcher leaves; "" for no record
    std::string launcher;  // replaces the stand-in when given
    std::string steps;     // the last step sent
    std::string journal;   // its step afterwards, "(none)" when gone
  } cases[] = {
      {"running at once", "running", "", "started|||", "started"},
      {"failed at once", "failed", "", "completed|failed|failed|", "(none)"},
      {"finished on main", "finished", "", "completed|its Result is on main|finished|", "(none)"},
      {"attended without a reason", "attended", "", "completed|attended|stopped|", "(none)"},
      {"no record yet", "", "", "claimed|||", "launched"},
      {"a launcher that refused", "", "echo 'Row 1: not startable'\necho 'Nothing was started.' >&2\nexit 1\n",
       "completed|the launcher did not start it: Nothing was started.|failed|", "(none)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "0601_ab_s" + std::to_string(++n);
    const std::string id = "w-" + std::to_string(n);
    const std::string sha = Session(name);
    // Without next-state the script exits 0 and writes no record, so the item stays "launched" and
    // the last step sent is the claim.
    if (c.next.empty()) {
      (void)::unlink(Path("next-state").c_str());
    } else {
      NextState(c.next);
    }
    if (!c.launcher.empty()) Launcher(c.launcher);
    portal_->Work({{.id = id, .session = name, .brief_sha = sha}});
    detail::Loop loop = NewLoop();
    Pass(loop);
    const auto steps = portal_->Steps(id);
    // Each case uses its own id, session and loop, so the steps of earlier cases cannot show up
    // here.
    ASSERT_FALSE(steps.empty());
    EXPECT_TRUE(steps.back().starts_with(c.steps)) << steps.back();
    EXPECT_EQ(JournalStep(id), c.journal);
  }
}

TEST_F(WorkTest, ChecksRefuseAndLeaveNoJournal) {
  const std::string sha = Session("0601_ab_x");
  const std::string desk = Session("0601_ab_desk", "Attended: yes\n");
  const std::string busy = Session("0601_ab_busy");
  const core::Time stalled_at = context::SystemClock().Now();
  Record("0601_ab_busy", "stalled", stalled_at);
  // The row's label as the board words it.
  const std::string stalled_label =
      "stalled on studio since " + benchfile::FormatWhen(*benchfile::ParseStamp(benchfile::Stamp(stalled_at)));
  const std::string far = Session("0601_ab_far", "Requires: windows\n");
  const struct {
    const char* name;
    FakeWork item;
    std::string reason;
  } cases[] = {
      {"not on the board", {.id = "w-1", .session = "0601_ab_gone", .brief_sha = sha},
       "0601_ab_gone is not in a sessions folder studio reads"},
      {"not a session name", {.id = "w-2", .session = "drop 0601_ab_x", .brief_sha = sha},
       "not a session name: drop 0601_ab_x"},
      {"attended", {.id = "w-3", .session = "0601_ab_desk", .brief_sha = desk},
       "0601_ab_desk is attended: it is started at the bench, with its person there"},
      {"edited since approved", {.id = "w-4", .session = "0601_ab_x", .brief_sha = core::Sha256Hex("old")},
       "the brief changed since it was approved (its SHA-256 differs): it needs a renewed approval"},
      {"already under way", {.id = "w-5", .session = "0601_ab_busy", .brief_sha = busy},
       "it is already " + stalled_label + " on studio"},
      {"not for this machine", {.id = "w-6", .session = "0601_ab_far", .brief_sha = far},
       "it cannot run on studio: "},
  };
  // One loop serves every case; each case swaps the portal's list for the next item.
  detail::Loop loop = NewLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal_->Work({c.item});
    printed_.clear();
    Pass(loop);
    std::string reason = c.reason;
    // Why a session cannot run here is the fit check's to word.
    if (reason.ends_with(": ")) reason += loop.view()->Session(c.item.session)->Fit.Blocked;
    EXPECT_FALSE(reason.ends_with(": "));
    EXPECT_EQ(portal_->Steps(c.item.id),
              std::vector<std::string>{"refused|" + reason + "||" + Key("refused", c.item.id, reason)});
    EXPECT_EQ(printed_, std::vector<std::string>{"portal: not taking " + c.item.session + ": " + reason});
    // A new item is refused before its first Save, so no journal is ever written.
    EXPECT_FALSE(core::Exists(JournalPath(c.item.id)));
  }
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/work")));
}

TEST_F(WorkTest, ARunWhoseRunnerIsGoneIsStoppedAndMayBeClaimed) {
  // After a reboot the record still says "running", but its runner is gone.
  const std::string sha = Session("0601_ab_x");
  state::Record r = state::New();
  r.Set(key::kSession, "0601_ab_x");
  r.Set(key::kState, "running");
  r.Set(key::kBench, "studio");
  // A pid that no process has: the board sees the runner as gone and treats the record as stopped,
  // so the session may be claimed.
  r.Set(key::kRunnerPid, trelvik::testing::kNoSuchPid);
  r.Set(key::kUpdated, benchfile::Stamp(clock_.Now()));
  ASSERT_TRUE(state::Write(Path("plan/app/sessions/0601_ab_x.state.md"), r, {}));
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = sha}});
  NextState("running");
  detail::Loop loop = NewLoop();
  Pass(loop);
  const auto steps = portal_->Steps("w-1");
  ASSERT_GE(steps.size(), 2u) << (steps.empty() ? "" : steps[0]);
  EXPECT_EQ(steps[0], "received|||" + Key("received", "w-1"));
  EXPECT_EQ(steps[1], "claimed|||" + Key("claimed", "w-1"));
}

TEST_F(WorkTest, AHostileIdIsRefusedWithNothingOnDiskTouched) {
  const std::string sha = Session("0601_ab_x");
  Write("dev/BENCH-keep.md", "keep\n");
  const std::string before = Read("dev/BENCH.md");
  for (const char* id : {"../../BENCH", "..", ".", "a/b", "w 1", "w%2F1"}) {
    SCOPED_TRACE(id);
    // Each id appears both open and closed. ReadJournal rejects it for the closed list, and
    // Advance refuses it for the open list.
    portal_->Work({{.id = id, .session = "0601_ab_x", .brief_sha = sha}}, {{.id = id, .session = "0601_ab_x"}});
    detail::Loop loop = NewLoop();
    Pass(loop);
    EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/work")));
    EXPECT_EQ(Read("dev/BENCH.md"), before);
    EXPECT_TRUE(printed_.back().starts_with("portal: not taking 0601_ab_x: its work id is not one this bench can use"))
        << printed_.back();
  }
  // The id went out as one escaped path segment, and only the refusal did.
  const auto steps = portal_->Requests("POST /bench/work/..%2F..%2FBENCH");
  // "../../BENCH" was posted once, and only as a refusal; no received or claimed step went out for
  // it.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_NE(steps[0].body.find(R"("step":"refused")"), std::string::npos) << steps[0].body;
  EXPECT_EQ(portal_->Requests("POST /bench/work/a%2Fb").size(), 1u);
  // "." and ".." are names of their own items too, not steps up the path.
  EXPECT_EQ(portal_->Requests("POST /bench/work/%2E%2E").size(), 1u);
  EXPECT_EQ(portal_->Requests("POST /bench/work/%2E").size(), 1u);
  for (const testing::Seen& s : portal_->Requests()) {
    if (s.method == "POST") {
      // "/bench/work/" is 12 characters long, so every POST named a segment that is not empty.
      EXPECT_TRUE(s.target.starts_with("/bench/work/") && s.target.size() > 12) << s.target;
    }
  }
  EXPECT_EQ(Read("dev/BENCH-keep.md"), "keep\n");
  // No state record was written, so the launcher never ran for any of these ids.
  EXPECT_EQ(::access(Path("plan/app/sessions/0601_ab_x.state.md").c_str(), F_OK), -1);
}

TEST_F(WorkTest, AnItemWithoutAnIdIsPassedOverUnanswered) {
  portal_->Work({{.id = "", .session = "0601_ab_x", .brief_sha = Session("0601_ab_x")}});
  detail::Loop loop = NewLoop();
  Pass(loop);
  EXPECT_EQ(printed_.back(), "portal: not taking 0601_ab_x: it has no work id");
  // No step at all is posted, since a refusal would have no address of its own.
  for (const testing::Seen& s : portal_->Requests()) EXPECT_NE(s.method, "POST") << s.target;
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/work")));
}

TEST_F(WorkTest, PausedWorkWaitsOnceAndIsClaimedWhenResumed) {
  const std::string sha = Session("0601_ab_x");
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = sha}});
  ASSERT_TRUE(SetPaused(Path("dev"), true, clock_).has_value());
  const std::string marker = Read("dev/.bench/portal/paused");
  EXPECT_EQ(marker, "Paused: " + benchfile::Stamp(clock_.Now()) + "\n");
  detail::Loop loop = NewLoop();
  Pass(loop);
  // The second paused pass matches the saved signature, so only one "waiting" is sent.
  Pass(loop);
  const std::string why = "remote work is paused on studio";
  EXPECT_EQ(portal_->Steps("w-1"), (std::vector<std::string>{"received|||" + Key("received", "w-1"),
                                                             "waiting|" + why + "||" + Key("waiting", "w-1", why)}));
  EXPECT_EQ(JournalStep("w-1"), "waiting");

  ASSERT_TRUE(SetPaused(Path("dev"), false, clock_).has_value());
  ASSERT_TRUE(SetPaused(Path("dev"), false, clock_).has_value());  // no marker: no failure
  Pass(loop);
  EXPECT_EQ(portal_->Steps("w-1").size(), 3u);
  EXPECT_TRUE(portal_->Steps("w-1").back().starts_with("claimed|||"));
  // next-state was never written in this test, so the launcher leaves no record and the item stays
  // "launched".
  EXPECT_EQ(JournalStep("w-1"), "launched");
}

TEST_F(WorkTest, WithEverySlotTakenTheItemWaitsAndSaysHowMany) {
  env_.Set("TRELVIK_TEST", "1");
  // Every slot entry's holder counts as live, and the memory allows two
  // sessions at once.
  capacity::FakeMachine machine;
  machine.alive = [](const capacity::Entry&) { return true; };
  // 16 GiB, which gives a limit of two sessions, so three live slot entries read as "3 of 2".
  machine.memory_total = [] { return uint64_t{16} << 30; };
  const auto slot = [&](const std::string& session) {
    capacity::Entry e;
    e.Session = session;
    e.Pid = 4242;
    e.Start = "2025-04-11T08:00:00.0000000Z";
    e.Phase = "active";
    const std::string folder = capacity::detail::slotsDir(Path("dev"));
    ASSERT_TRUE(capacity::detail::writeEntry(capacity::detail::entryPath(folder, capacity::detail::slotKey(e)), e));
  };
  slot("0601_ab_a");
  slot("0601_ab_b");
  slot("0601_ab_c");
  const std::string sha = Session("0601_ab_x");
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = sha}});
  detail::Loop loop = NewLoop();
  loop.machine = &machine;
  Pass(loop);
  // The second pass sees the same count, so the reason and signature are unchanged and nothing is
  // sent.
  Pass(loop);
  capacity::Entry third;
  third.Session = "0601_ab_c";
  const std::string gone = capacity::detail::entryPath(capacity::detail::slotsDir(Path("dev")), capacity::detail::slotKey(third));
  ASSERT_EQ(::unlink(gone.c_str()), 0) << gone;
  // With one entry removed, the count reads "2 of 2": a new reason and a new key, but the item
  // keeps waiting.
  Pass(loop);
  const std::string three = "waiting for a free slot: 3 of 2 sessions running";
  const std::string two = "waiting for a free slot: 2 of 2 sessions running";
  EXPECT_EQ(portal_->Steps("w-1"), (std::vector<std::string>{"received|||" + Key("received", "w-1"),
                                                             "waiting|" + three + "||" + Key("waiting", "w-1", three),
                                                             "waiting|" + two + "||" + Key("waiting", "w-1", two)}));
  EXPECT_EQ(JournalStep("w-1"), "waiting");
}

TEST_F(WorkTest, AFirstSaveNeverReplacesAJournalAnotherLinkMade) {
  const std::string sha = Session("0601_ab_x");
  const WorkItem item{.ID = "w-1", .Fence = 1, .Session = "0601_ab_x", .BriefSHA256 = sha};
  WorkJournal mine = NewJournal(Path("dev"), item);
  WorkJournal theirs = NewJournal(Path("dev"), item);
  ASSERT_TRUE(theirs.Save("claiming", clock_).has_value());
  const auto first = mine.Save("received", clock_);
  // mine was never on disk, so its first save is exclusive and fails with EEXIST, leaving the
  // other journal's "claiming" in place.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, EEXIST);
  EXPECT_EQ(JournalStep("w-1"), "claiming");
  // Read back, a journal is replaced as usual.
  auto read = ReadJournal(Path("dev"), "w-1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Step, "claiming");
  // A journal read from disk has OnDisk set, so its save replaces the file.
  ASSERT_TRUE(read->Save("claimed", clock_).has_value());
  EXPECT_EQ(JournalStep("w-1"), "claimed");
  // The path check runs before the file system is touched.
  EXPECT_EQ(ReadJournal(Path("dev"), "../w-1"), std::nullopt);
}

TEST_F(WorkTest, AnInterruptedStartIsReconciled) {
  const std::string sha = Session("0601_ab_x");
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = sha}});
  const WorkItem item{.ID = "w-1", .Fence = 1, .Session = "0601_ab_x", .BriefSHA256 = sha};
  // The journal a link process leaves when it is stopped while the
  // launcher runs.
  WorkJournal left = NewJournal(Path("dev"), item);
  // Intent and a claimed Reported are what a process stopped while the launcher ran leaves behind.
  left.Intent = benchfile::Stamp(clock_.Now());
  left.Reported = "claimed||";
  ASSERT_TRUE(left.Save("intent", clock_).has_value());

  detail::Loop loop = NewLoop();
  clock_.Set(clock_.Now() + 30s);
  // 30 s after the intent, with no record and the worktree free, the loop sends nothing and the
  // journal stays at "intent".
  Pass(loop);  // the worktree is free, but it is early: nothing yet
  EXPECT_TRUE(portal_->Steps("w-1").empty());
  EXPECT_EQ(JournalStep("w-1"), "intent");

  {
    // A runner holds the worktree's writer lock.
    trelvik::testing::Child writer([&] {
      // A child process holds the writer lock while this block runs; the lock is released when the
      // child is gone at the block's end.
      return writerlock::Acquire(Path("dev"), Path("dev/wt-0601_ab_x"), "runner");
    });
    ASSERT_TRUE(writer.ok());
    Pass(loop);
    const std::string held = "studio restarted while starting it, and a writer still holds its worktree";
    // While a writer holds the worktree, the run may exist, so the step is "unknown" and the
    // journal is kept.
    EXPECT_EQ(portal_->Steps("w-1"), std::vector<std::string>{"unknown|" + held + "||" + Key("unknown", "w-1", held)});
    EXPECT_EQ(JournalStep("w-1"), "intent");
  }
  clock_.Set(clock_.Now() + 100s);
  // 130 s after the intent, with no record and no writer, the item is completed as "stopped" and
  // its journal removed.
  Pass(loop);
  const std::string gone = "it did not start: studio restarted before the session began, and nothing is running for it";
  EXPECT_EQ(portal_->Steps("w-1").back(), "completed|" + gone + "|stopped|" + Key("completed", "w-1", gone + "stopped"));
  EXPECT_FALSE(core::Exists(JournalPath("w-1")));
}

TEST_F(WorkTest, ARecordOfAnEarlierRunOrAnotherBenchIsNotThisRun) {
  const std::string sha = Session("0601_ab_x");
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = sha}});
  const WorkItem item{.ID = "w-1", .Fence = 1, .Session = "0601_ab_x", .BriefSHA256 = sha};
  const core::Time intent = clock_.Now();
  WorkJournal j = NewJournal(Path("dev"), item);
  j.Intent = benchfile::Stamp(intent);
  ASSERT_TRUE(j.Save("launched", clock_).has_value());
  detail::Loop loop = NewLoop();
  const struct {
    const char* name;
    std::chrono::seconds before_intent;
    std::string bench;
    bool counts;
  } cases[] = {
      {"6 s before the intent", 6s, "studio", false},
      {"another bench's", -10s, "other", false},
      {"3 s before, bench in capitals", 3s, "STUDIO", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record stamped 6 s before the intent is taken as an earlier run and 3 s before as this
    // one. A record from another bench does not count even when stamped after the intent, and the
    // bench name matches regardless of case.
    Record("0601_ab_x", "running", intent - c.before_intent, c.bench);
    loop.forget();
    EXPECT_EQ(loop.RecordSince(j, item).has_value(), c.counts);
  }
  // No record of the run 601 s after a good start: unknown, again each pass
  // under the same key.
  Record("0601_ab_x", "running", intent - 60s);
  clock_.Set(intent + 601s);
  Pass(loop);
  Pass(loop);
  const std::string why =
      "the launcher started it at " + benchfile::Stamp(intent) + " and no record of the run has appeared on studio";
  const std::string sent = "unknown|" + why + "||" + Key("unknown", "w-1", why);
  // The journal stays "launched", and the same signature and key go out on each pass.
  EXPECT_EQ(portal_->Steps("w-1"), (std::vector<std::string>{sent, sent}));
  EXPECT_EQ(JournalStep("w-1"), "launched");
}

TEST_F(WorkTest, TheListAndTheClaimAnswers) {
  const std::string sha = Session("0601_ab_x");
  detail::Loop loop = NewLoop();
  // A work list the portal does not serve is not asked for for an hour.
  portal_->Answer("GET /bench/work", {404, "{}"});
  Pass(loop);
  Pass(loop);
  // A 404 holds back the list for the next pass too: one GET across two passes.
  EXPECT_EQ(portal_->Requests("GET /bench/work").size(), 1u);
  clock_.Set(clock_.Now() + 3601s);
  portal_->Answer("GET /bench/work", {500, "{}"});
  Pass(loop);
  Pass(loop);
  // An hour on, a 500 does not hold back the list, so both passes ask for it: 3 GETs in all.
  EXPECT_EQ(portal_->Requests("GET /bench/work").size(), 3u);

  // A claim whose answer is lost goes again with the same key; one the
  // portal refuses as no longer this bench's ends the item.
  portal_->Work({{.id = "w-1", .session = "0601_ab_x", .brief_sha = sha}});
  portal_->AnswerInTurn("POST /bench/work/w-1",
                        {{200, "{}"}, {502, "{}"}, {409, R"({"error":"invalid_transition","message":"Too late."})"}});
  Pass(loop);
  EXPECT_EQ(JournalStep("w-1"), "claiming");
  Pass(loop);
  EXPECT_EQ(JournalStep("w-1"), "(none)");
  const auto steps = portal_->Steps("w-1");
  ASSERT_EQ(steps.size(), 3u);
  // The repeated claim carries the same body and key as the first.
  EXPECT_EQ(steps[1], steps[2]);
  EXPECT_EQ(printed_.back(), "portal: not starting 0601_ab_x: Too late. (HTTP 409)");

  // A closed item is forgotten unless a run is under way.
  portal_->Work({}, {{.id = "w-2", .session = "0601_ab_x"}, {.id = "w-3", .session = "0601_ab_y"}});
  // w-2's "waiting" is not a run under way, so its journal goes; w-3's "started" is, so its
  // journal stays.
  for (const auto& [id, step] : {std::pair{"w-2", "waiting"}, std::pair{"w-3", "started"}}) {
    WorkJournal j = NewJournal(Path("dev"), WorkItem{.ID = id, .Fence = 1});
    ASSERT_TRUE(j.Save(step, clock_).has_value());
  }
  Pass(loop);
  EXPECT_EQ(JournalStep("w-2"), "(none)");
  EXPECT_EQ(JournalStep("w-3"), "started");
  // The line names the closed item's session and the state the portal gave it.
  EXPECT_EQ(printed_.back(), "portal: 0601_ab_x is expired - not starting it");
}

}  // namespace
}  // namespace trelvik::portal
