/*
 * Exercises capacity entries from their JSON text through to their files and liveness. The pure
 * helpers (encode/decode, safe names and keys, stamps, Verdict::Reason, HoldReasonKind) are
 * checked against literal expected text. readDir, prune and updateEntry run in a temporary folder.
 * The prune tests hand prune a FakeMachine whose only chosen fact is which entries live, so they
 * need no real processes. Entry::Live and ChildStamp instead run against this process, a live
 * child and a reaped pid.
 */
#include "capacity/entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capacity/fake_machine.hpp"
#include "capacity/folder.hpp"
#include "testing/procs.hpp"
#include "core/files.hpp"
#include "proc/proc.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::capacity {
namespace {

using testing::Child;
using testing::DeadPid;

// Start and Since are fixed stamps, so the tests vary only session, pid, phase and queued.
Entry Make(std::string session, int pid, std::string phase, std::string queued = "") {
  Entry e;
  e.Session = std::move(session);
  e.Pid = pid;
  e.Start = "2025-01-01T00:00:00.0000000Z";
  e.Phase = std::move(phase);
  e.Since = "2025-01-01T00:00:00Z";
  e.Queued = std::move(queued);
  return e;
}

// A machine on which an entry lives when `alive` says so.
FakeMachine AliveWhen(std::function<bool(const Entry&)> alive) {
  FakeMachine machine;
  // Only the alive fact is chosen here; FakeMachine reads ancestors, memory total and samples from
  // the real machine.
  machine.alive = std::move(alive);
  return machine;
}

TEST(EntryFormat, EncodesCompactInFieldOrderLeavingOutEmptyOptionals) {
  Entry bare;
  // Required keys appear even when empty or zero, and optional keys not at all. The text is one
  // compact line ending in a newline.
  EXPECT_EQ(detail::encode(bare),
            R"({"session":"","pid":0,"start":"","phase":"","since":""})"
            "\n");

  // The braced values follow Entry's member order (session, tool, command, pid, start, phase,
  // since, queued, reason, child, child_start), which is also the order the keys are written in.
  Entry full{"260411_ab_api", "claude", "make test", 42, "2025-04-11T09:00:00.0000000Z",
             "waiting", "2025-04-11T09:00:01Z", "2025-04-11T09:00:00Z",
             "waiting for a session slot - 1 of 1 in use (x)", 43,
             "2025-04-11T09:00:02.0000000Z"};
  EXPECT_EQ(detail::encode(full),
            R"({"session":"260411_ab_api","tool":"claude","command":"make test","pid":42,)"
            R"("start":"2025-04-11T09:00:00.0000000Z","phase":"waiting",)"
            R"("since":"2025-04-11T09:00:01Z","queued":"2025-04-11T09:00:00Z",)"
            R"j("reason":"waiting for a session slot - 1 of 1 in use (x)","child":43,)j"
            R"("child_start":"2025-04-11T09:00:02.0000000Z"})"
            "\n");
  // Decoding the encoded text gives back an equal entry, so a round trip loses no field.
  EXPECT_EQ(detail::decode(detail::encode(full)), full);
}

TEST(EntryFormat, CommandCutInsideACharacterIsStillWritten) {
  Entry e = Make("s", 1, "active");
  e.Command = std::string("go test \xE2\x80", 10);  // "…" cut after two of its bytes
  // Encoding does not fail on bytes that end partway through a character. The cut bytes are
  // replaced in the written text, and after decoding only the intact prefix is checked.
  const std::string text = detail::encode(e);
  EXPECT_NE(text.find("\"command\":\"go test \xEF\xBF\xBD\""), std::string::npos) << text;
  auto back = detail::decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Command.substr(0, 8), "go test ");
}

TEST(EntryFormat, DecodeRefusesWrongShapesAndIgnoresUnknownKeys) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown keys are skipped whatever their value, and a null pid is accepted. A wrong type, a
  // fractional pid, a child beyond the int range, a non-object, empty text or a cut-off object
  // each make decode fail.
  const Case cases[] = {
      {R"({"session":"a","pid":3,"extra":[1,2]})", true},
      {R"({"session":"a","pid":null})", true},
      {R"({"session":7})", false},
      {R"({"pid":"3"})", false},
      {R"({"pid":1.5})", false},
      {R"({"child":99999999999})", false},
      {R"(["session"])", false},
      {"", false},
      {R"({"session":"a")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::decode(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(EntryNames, SafeNameReplacesTheNineCharacters) {
  EXPECT_EQ(detail::safeName(R"(a/b\c:d*e?f"g<h>i|j k.é)"), "a_b_c_d_e_f_g_h_i_j k.é");
  // A slot key is the session run through safeName, so the slash and the colon each become an
  // underscore.
  EXPECT_EQ(detail::slotKey(Make("260411_ab/api:v2", 5, "active")), "260411_ab_api_v2");
  // A heavy key is the holder pid in decimal; the empty session plays no part.
  EXPECT_EQ(detail::heavyKey(Make("", 12345, "active")), "12345");
  EXPECT_EQ(detail::entryPath("/d/slots", "k"), "/d/slots/k.json");
}

TEST(EntryStamps, WholeSecondsInUtcAndZeroForAnythingElse) {
  // The 900 ms past a whole second shows that stamp drops the fraction rather than rounding up.
  const Time t = Time(std::chrono::seconds(1744362000)) + std::chrono::milliseconds(900);
  EXPECT_EQ(detail::stamp(t), "2025-04-11T09:00:00Z");
  EXPECT_EQ(detail::parseStamp("2025-04-11T09:00:00Z"), Time(std::chrono::seconds(1744362000)));
  // A stamp with an offset is brought to UTC: 11:00 at +02:00 is the same instant as 09:00Z.
  EXPECT_EQ(detail::parseStamp("2025-04-11T11:00:00+02:00"),
            Time(std::chrono::seconds(1744362000)));
  // Empty text, free words and a space in place of the T all parse to the zero Time instead of
  // failing.
  EXPECT_EQ(detail::parseStamp(""), Time{});
  EXPECT_EQ(detail::parseStamp("yesterday"), Time{});
  EXPECT_EQ(detail::parseStamp("2025-04-11 09:00:00"), Time{});
}

TEST(EntryVerdict, ReasonTexts) {
  // holder builds an active entry whose session or command the expected reason quotes.
  auto holder = [](std::string session, std::string command = "") {
    Entry e = Make(std::move(session), 1, "active");
    e.Command = std::move(command);
    return e;
  };
  struct Case {
    Verdict v;
    std::string_view kind;
    std::string want;
  };
  // Each Verdict gives, in order: whether it admits, the limit, the current holders, how many wait
  // ahead, and a pressure word. An admitting verdict has no reason. Holders are named in
  // parentheses only when there are any, and "ahead" shows only when nonzero. With no holders, a
  // pressure word replaces the count. A holder without a session is named by its command. In the
  // last case, with a holder listed, the pressure word does not show.
  const Case cases[] = {
      {{true, 1, {}, 0, ""}, "session slot", ""},
      {{false, 2, {holder("260411_ab_api")}, 1, ""},
       "session slot",
       "waiting for a session slot - 1 of 2 in use (260411_ab_api), 1 ahead"},
      {{false, 2, {holder("260411_ab_api"), holder("260412_cd_ui")}, 1, ""},
       "session slot",
       "waiting for a session slot - 2 of 2 in use (260411_ab_api, 260412_cd_ui), 1 ahead"},
      {{false, 1, {}, 1, ""}, "session slot", "waiting for a session slot - 0 of 1 in use, 1 ahead"},
      {{false, 2, {}, 0, "memory pressure"},
       "session slot",
       "waiting for a session slot - the bench is under memory pressure"},
      {{false, 1, {holder("", "go test ./...")}, 0, "disk pressure"},
       "heavy-check lease",
       "waiting for a heavy-check lease - 1 of 1 in use (go test ./...)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Reason(c.kind), c.want);
}

// Gives each test its own temporary folder, with the Path, Write, Read and dir helpers used below.
class EntryFilesTest : public trelvik::testing::TempDirTest {};

TEST(EntryReasons, HoldReasonKinds) {
  struct Case {
    const char* what;
    std::string reason;
    HoldReason want;
  };
  // A WaitingReason counts as on purpose even with nothing named, and so does a needs-person text
  // with more after it. kChildWork gets its own kind only when the text matches exactly. A waiting
  // text without the colon falls to kOther.
  const std::vector<Case> cases = {
      {"waiting on a limit", WaitingReason("usage limit until 14:00"), HoldReason::kOnPurpose},
      {"waiting with nothing named", WaitingReason(""), HoldReason::kOnPurpose},
      {"a person must act", std::string(kNeedsPerson), HoldReason::kOnPurpose},
      {"a person, said more", "needs a person - reply retry x", HoldReason::kOnPurpose},
      {"children at work", std::string(kChildWork), HoldReason::kChildWork},
      {"children at work, said more", std::string(kChildWork) + " (2)", HoldReason::kOther},
      {"at its prompt", std::string(kAtPrompt), HoldReason::kOther},
      {"waiting without a colon", "waiting for a session slot", HoldReason::kOther},
      {"empty", "", HoldReason::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldReasonKind(c.reason), c.want) << c.what;
  // WaitingReason puts "waiting: " before the text it is given.
  EXPECT_EQ(WaitingReason("usage limit until 14:00"), "waiting: usage limit until 14:00");
}

TEST_F(EntryFilesTest, ReadDirTakesJsonFilesInNameOrderAndSkipsTheRest) {
  const std::string folder = Path("slots");
  // b is written before a, so the order checked below comes from the file names, not from the
  // order of writing.
  ASSERT_TRUE(detail::writeEntry(folder + "/b.json", Make("b", 2, "active")).has_value());
  ASSERT_TRUE(detail::writeEntry(folder + "/a.json", Make("a", 1, "waiting")).has_value());
  // A temporary name after .json, unparseable text, a non-.json name and a folder whose name ends
  // in .json are each skipped.
  Write("slots/c.json.tmp.x1y2", detail::encode(Make("c", 3, "active")));
  Write("slots/d.json", "not json");
  Write("slots/e.txt", detail::encode(Make("e", 5, "active")));
  Write("slots/f.json/inner", "");
  const auto entries = detail::readDir(folder);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Session, "a");
  EXPECT_EQ(entries[1].Session, "b");
  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(detail::readDir(Path("missing")).empty());

  struct stat st {};
  ASSERT_EQ(::stat((folder + "/a.json").c_str(), &st), 0);
  // Entry files are written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(EntryFilesTest, PruneRemovesTheFileNamedByADeadEntrysKey) {
  const std::string folder = Path("heavy");
  // A dead entry stored under a stale name: the file removed is its key's.
  Write("heavy/100.json", detail::encode(Make("x", 100, "active")));
  Write("heavy/old.json", detail::encode(Make("y", 200, "active")));
  Write("heavy/200.json", "{}");
  Write("heavy/300.json", detail::encode(Make("z", 300, "waiting")));
  const FakeMachine machine = AliveWhen([](const Entry& e) { return e.Pid == 300; });
  // prune returns only the live entries. For each dead entry it deletes the file at that entry's
  // key path in the folder.
  const auto live = detail::prune(machine, folder, detail::heavyKey);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Pid, 300);
  EXPECT_FALSE(core::Exists(folder + "/100.json"));
  EXPECT_FALSE(core::Exists(folder + "/200.json"));  // key of the entry in old.json
  // old.json stays because removal goes by the dead entry's key, not by the file the entry was
  // read from.
  EXPECT_TRUE(core::Exists(folder + "/old.json"));
  EXPECT_TRUE(core::Exists(folder + "/300.json"));
}

TEST_F(EntryFilesTest, PruneNeverRemovesTheFileOfALiveEntry) {
  const std::string folder = Path("slots");
  // A stray copy of an old entry under another name, and the session's live
  // entry in its own file: only the stray copy's process is gone.
  Entry old = Make("s", 100, "active");
  // Both entries share session s, so the dead copy's key names s.json, which is the live entry's
  // file.
  Entry now = Make("s", 200, "active");
  Write("slots/copy.json", detail::encode(old));
  Write("slots/s.json", detail::encode(now));
  const FakeMachine machine = AliveWhen([](const Entry& e) { return e.Pid == 200; });
  const auto live = detail::prune(machine, folder, detail::slotKey);
  ASSERT_EQ(live.size(), 1u);
  // s.json survives even though the dead copy's key points at it, because a live entry holds that
  // key.
  EXPECT_TRUE(core::Exists(folder + "/s.json"));
}

TEST_F(EntryFilesTest, UpdateEntryOnlyTouchesTheGivenPidsExistingEntry) {
  const std::string path = Path("slots/s.json");
  int calls = 0;
  auto change = [&](Entry& e) {
    ++calls;
    e.Reason = "changed";
  };
  // With no file, updateEntry still succeeds.
  ASSERT_TRUE(detail::updateEntry(dir(), path, 7, change).has_value());
  EXPECT_FALSE(core::Exists(path));  // missing: nothing created

  ASSERT_TRUE(detail::writeEntry(path, Make("s", 7, "active")).has_value());
  // A pid other than the stored one leaves the entry untouched and never calls change.
  ASSERT_TRUE(detail::updateEntry(dir(), path, 8, change).has_value());
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(detail::updateEntry(dir(), path, 7, change).has_value());
  // Pid 0 matches whatever pid is stored, so change runs here too, making two calls in all.
  ASSERT_TRUE(detail::updateEntry(dir(), path, 0, change).has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(detail::decode(Read("slots/s.json"))->Reason, "changed");

  Write("slots/s.json", "garbage");
  // Text that does not decode is left as it is, and the call still succeeds.
  ASSERT_TRUE(detail::updateEntry(dir(), path, 7, change).has_value());
  EXPECT_EQ(Read("slots/s.json"), "garbage");
}

TEST(EntryLive, HolderOrItsRecordedChildMustBeTheSameLiveProcess) {
  const proc::Identity me = proc::Self();
  Child child;
  ASSERT_TRUE(child.ok());
  const auto childStart = proc::StartTime(child.pid());
  ASSERT_TRUE(childStart.has_value());
  const std::string childStamp = proc::FormatStamp(*childStart);
  // DeadPid gives a pid whose process is gone.
  const int dead = DeadPid();

  auto entry = [](int pid, std::string start, int childPid = 0, std::string childStart = "") {
    Entry e;
    e.Pid = pid;
    e.Start = std::move(start);
    e.Child = childPid;
    e.ChildStart = std::move(childStart);
    return e;
  };
  struct Case {
    const char* what;
    Entry e;
    bool live;
  };
  // An entry lives when its pid runs with the recorded start time, or else when its recorded child
  // runs with the recorded child start. The start check stops a reused pid from counting, and a
  // child with no start stamp does not count.
  const Case cases[] = {
      {"this process", entry(me.pid, me.start), true},
      {"no pid", entry(0, me.start), false},
      {"a reaped process", entry(dead, me.start), false},
      {"this pid started at another time", entry(me.pid, "2001-01-01T00:00:00.0000000Z"), false},
      {"dead holder, live child", entry(dead, me.start, child.pid(), childStamp), true},
      {"dead holder, child without start", entry(dead, me.start, child.pid(), ""), false},
      {"dead holder, dead child", entry(dead, me.start, DeadPid(), childStamp), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Live(), c.live) << c.what;
  // ChildStamp gives a live pid together with its formatted start, and pid 0 for a dead pid or for
  // 0.
  EXPECT_EQ(ChildStamp(child.pid()).start, childStamp);
  EXPECT_EQ(ChildStamp(child.pid()).pid, child.pid());
  EXPECT_EQ(ChildStamp(dead).pid, 0);
  EXPECT_EQ(ChildStamp(dead).start, "");
  EXPECT_EQ(ChildStamp(0).pid, 0);
}

}  // namespace
}  // namespace trelvik::capacity
