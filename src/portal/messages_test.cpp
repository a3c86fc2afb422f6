/*
 * Tests how the bench handles portal messages. It parses the portal's list, refuses what cannot be
 * sent without writing a journal, resumes a stopped session with the text as an instruction file,
 * and settles messages queued to Codex from the thread's rollout log. The fixture builds a bench
 * with session records, a launcher script and a portal whose answers and recorded requests each
 * test sets and inspects. Several tests run one message through two passes or two loops to show
 * two things: the exclusive journal keeps a message from being sent twice, and an answer the
 * portal refused is posted again on the next pass.
 */
#include "portal/messages.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/test_sessions.hpp"
#include "state/keys.hpp"

namespace trelvik::portal {
namespace {

namespace key = state::key;

TEST(ParseMessages, ReadsMessagesAndPendingEntries) {
  // The second message has a path-like id and no session, yet both come back. An empty object
  // parses to two empty lists. A numeric id, or a "pending" that is an object rather than an
  // array, fails the whole body.
  auto list = detail::ParseMessages(
      R"({"messages":[{"id":"m-1","session":"0601_ab_x","attempt":"codex:t1","mode":"now","text":"hi","by":"ann"},)"
      R"({"id":"../x","mode":"resume"}],"pending":[{"id":"m-0","session":"0601_ab_y","attempt":"codex:t0"}]})");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->Messages.size(), 2u);
  EXPECT_EQ(list->Messages[0].Attempt, "codex:t1");
  EXPECT_EQ(list->Messages[0].By, "ann");
  // Kept, to be answered failed without a file being looked at.
  EXPECT_EQ(list->Messages[1].ID, "../x");
  ASSERT_EQ(list->Pending.size(), 1u);
  EXPECT_EQ(list->Pending[0].Session, "0601_ab_y");
  EXPECT_TRUE(detail::ParseMessages("{}").has_value());
  EXPECT_FALSE(detail::ParseMessages(R"({"messages":[{"id":7}]})").has_value());
  EXPECT_FALSE(detail::ParseMessages(R"({"pending":{}})").has_value());
}

TEST(MessageOutcome, LeavesOutEmptyFields) {
  // Adapter and detail are left out when empty. The quotes inside a detail come out escaped in the
  // JSON string.
  EXPECT_EQ((MessageOutcome{.State = "failed"}).JSON(), R"({"state":"failed"})");
  EXPECT_EQ((MessageOutcome{.State = "pending", .Adapter = "codex-queue", .Detail = "a \"b\""}).JSON(),
            R"({"state":"pending","adapter":"codex-queue","detail":"a \"b\""})");
}

class MessagesTest : public testing::SessionsBenchTest {
 protected:
  void SetUp() override {
    SessionsBenchTest::SetUp();
    // Rollouts written by Queued land under this CODEX_HOME, and instruction files under this
    // TMPDIR. The folder is made here so that tests can check it holds nothing once an instruction
    // file is gone.
    env_.Set("CODEX_HOME", Path("codex")).Set("TMPDIR", Path("tmp"));
    ASSERT_TRUE(core::MakeDirs(Path("tmp")).has_value());
  }
  void Record(const std::string& name, const std::string& st, const std::string& tool, const std::string& attempt) {
    // Sets the tool and attempt on a fresh record. The refusal cases turn on these fields: Codex
    // with no thread, Claude Code, or an attempt other than the one the message names.
    Session(name, st);
    auto r = state::Read(RecordPath(name));
    r->Set(key::kTool, tool);
    r->Set(key::kAttempt, attempt);
    ASSERT_TRUE(state::Write(RecordPath(name), *r, {}));
  }
  static Message Msg(const std::string& session, const std::string& mode, const std::string& attempt = "") {
    // Every message built here has id m-1 and ends in "(message m-1)". The Codex log cases look
    // for that marker in the session's user lines.
    return {.ID = "m-1", .Session = session, .Attempt = attempt, .Mode = mode, .Text = "Fix it (message m-1)",
            .By = "ann", .CreatedAt = ""};
  }
  std::string MsgDir() const { return Path("dev/.bench/portal/messages"); }
  // Message m-1, queued on the Codex thread kThread of session 0601_ab_cx:
  // its journal, and the thread's rollout holding `log`, whose path it
  // answers.
  std::string Queued(const std::string& log) {
    // The journal names the codex-queue adapter and the attempt codex:<kThread>. The Settle tests
    // depend on this; a journal naming the resume adapter is skipped.
    Write("dev/.bench/portal/messages/m-1.md", "Id: m-1\nSession: 0601_ab_cx\nAttempt: codex:" + std::string(kThread) +
                                                   "\nAdapter: codex-queue\nSent: 2026-06-01T09:59:00Z\n");
    // The rollout's file name ends with the thread id, the same id the journal's attempt carries
    // after "codex:".
    return Write("codex/sessions/2026/06/01/rollout-2026-06-01T10-00-00-" + std::string(kThread) + ".jsonl", log);
  }
  static constexpr std::string_view kThread = "0199aaaa-bbbb-cccc";
  // A Codex session log line of a user message.
  static std::string UserLine(const std::string& at, const std::string& text) {
    // The text is spliced into the JSON as given. Callers therefore write escapes such as \\r\\n
    // themselves, as the log would hold them.
    return R"({"timestamp":")" + at + R"(","type":"response_item","payload":{"type":"message","role":"user",)" +
           R"("content":[{"type":"input_text","text":")" + text + R"("}]}})" + "\n";
  }
};

TEST_F(MessagesTest, RefusalsSendNothingAndWriteNoJournal) {
  Record("0601_ab_claude", "running", "claude", "");
  Record("0601_ab_cx", "running", "codex", "");
  Record("0601_ab_moved", "finished", "codex", "codex:new-thread");
  Record("0601_ab_done", "finished", "claude", "");
  const struct {
    const char* name;
    Message message;
    MessageOutcome want;
  } cases[] = {
      {"not a session name", Msg("../BENCH", "resume"), {"failed", "", "not a session name: ../BENCH"}},
      {"no record", Msg("0601_ab_none", "resume"), {"failed", "", "0601_ab_none has no state record on studio"}},
      {"the attempt moved", Msg("0601_ab_moved", "resume", "codex:old-thread"),
       {"failed", "", "the session moved to another attempt (codex:new-thread) since the message was written; nothing was sent"}},
      {"now, not running", Msg("0601_ab_done", "now"),
       {"unavailable", "", "it is finished: nothing is running to send to; resume it with the instruction instead"}},
      {"now, Codex without a thread", Msg("0601_ab_cx", "now"),
       {"unavailable", "",
        "this Codex session has no thread this bench can queue on (or this Codex has no `queue`); nothing was sent"}},
      {"now, Claude Code", Msg("0601_ab_claude", "now"),
       {"unavailable", "",
        "Claude Code takes no message into a running session from outside it; nothing was typed into its terminal. "
        "Stop it, then resume it with this instruction"}},
      {"resume, running", Msg("0601_ab_claude", "resume"),
       {"unavailable", "resume",
        "it is running: it is resumed only once it has stopped, so the running conversation is not interrupted"}},
      {"unknown mode", Msg("0601_ab_done", "later"), {"failed", "", "this trelvik does not know the mode later"}},
  };
  // One loop answers every case in turn. None of them may create the journal folder, which is
  // checked once after all have run.
  detail::Loop loop = NewLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loop.Instruct(c.message), c.want);
  }
  EXPECT_FALSE(core::Exists(MsgDir()));
  // The first case's log line is printed even though its session name is refused. The sender is
  // logged before the name is judged.
  EXPECT_EQ(printed_.front(), "portal: instruction m-1 for ../BENCH, from ann");
}

TEST_F(MessagesTest, AHostileIDIsAnsweredFailedAndNoFileIsTouched) {
  Session("0601_ab_done", "finished");
  const std::string bench = Read("dev/BENCH.md");
  // As a file name in the journal folder, this id is dev/BENCH.md.
  portal_->Answer("GET /bench/messages",
                  {200, R"({"messages":[{"id":"../../../BENCH","session":"0601_ab_done","mode":"resume","text":"x"}],)"
                        R"("pending":[{"id":"../../../BENCH","session":"0601_ab_done","attempt":"codex:t"}]})"});
  detail::Loop loop = NewLoop();
  loop.Messages();
  EXPECT_EQ(Read("dev/BENCH.md"), bench);
  EXPECT_FALSE(core::Exists(MsgDir()));
  EXPECT_FALSE(core::Exists(Path("bin/launched")));
  // The slashes of the id are percent-escaped in the path the answer is posted to.
  const auto posted = portal_->Requests("POST /bench/messages/..%2F..%2F..%2FBENCH");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"state":"failed","detail":"not a message id: ../../../BENCH"})");
  // Exactly two requests: the GET and this one answer. The pending entry with the same id posts
  // nothing at all.
  EXPECT_EQ(portal_->Requests().size(), 2u);
}

TEST_F(MessagesTest, ResumeDeliversOnceEvenWhenItsOutcomeIsLost) {
  Session("0601_ab_done", "finished");
  // The launcher child keeps the instruction it was handed and starts the
  // session.
  Launcher("echo \"$*\" >>" + Path("bin/launched") + "\nwhile [ $# -gt 1 ]; do\n"
           "  [ \"$1\" = --instruction-file ] && cp \"$2\" " + Path("bin/instruction") + "\n  shift\ndone\n"
           "sed -i 's/^State: .*/State: running/' " + RecordPath("0601_ab_done") + "\necho started\n");
  portal_->Answer("GET /bench/messages",
                  {200, R"({"messages":[{"id":"m-1","session":"0601_ab_done","mode":"resume","text":"Go on\nplease"}]})"});
  // The first answer gets 500, so the portal has not taken the outcome. The second pass gets 200.
  portal_->AnswerInTurn("POST /bench/messages/m-1", {{500, "{}"}, {200, "{}"}});
  detail::Loop loop = NewLoop();
  loop.Messages();
  EXPECT_EQ(Read("bin/instruction"), "Go on\nplease");
  // The instruction file went with the delivery; the journal stays, as the
  // portal did not take the outcome.
  EXPECT_TRUE(core::Exists(MsgDir() + "/m-1.md"));
  EXPECT_EQ(Read("dev/.bench/portal/messages/m-1.txt"), "Go on\nplease");
  struct stat st {};
  ASSERT_EQ(::stat((MsgDir() + "/m-1.txt").c_str(), &st), 0);
  // The text copy is private (0600). The journal, by contrast, is 0644 (see
  // TheMessageJournalHasOneWriter).
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  loop.forget();
  // On the second pass the journal already exists. The message is answered "tried once" instead of
  // being launched again. That answer is taken with 200, so the journal and its text copy are
  // removed.
  loop.Messages();
  const auto posted = portal_->Requests("POST /bench/messages/m-1");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].body, R"j({"state":"delivered","adapter":"resume","detail":"resumed with it as the first message (running)"})j");
  EXPECT_EQ(posted[1].body,
            R"({"state":"failed","adapter":"resume","detail":"this bench already tried it once and will not send it twice"})");
  const std::string launched = Read("bin/launched");
  // One line in the launcher's log means one launch across both passes.
  EXPECT_EQ(std::count(launched.begin(), launched.end(), '\n'), 1) << launched;
  EXPECT_FALSE(core::Exists(MsgDir() + "/m-1.md"));
  EXPECT_FALSE(core::Exists(MsgDir() + "/m-1.txt"));
  // The instruction file handed to the launcher is gone from the temporary folder once delivery
  // ends.
  EXPECT_TRUE(core::Folder::Open(Path("tmp"))->Entries().empty());
}

// Of two link processes handed one queued message, the one that did not send
// it answers "tried once" and leaves the journal that settling the queued
// message reads; a journal that could not be written for another reason sends
// nothing and says why.
TEST_F(MessagesTest, AJournalOfAnotherPassStaysAndOneNotWrittenSendsNothing) {
  Record("0601_ab_cx", "running", "codex", "codex:0199aaaa-bbbb");
  // A journal already written by another pass stands for a message this bench queued before. It
  // has an Adapter line but no Attempt or Sent.
  Write("dev/.bench/portal/messages/m-1.md", "Id: m-1\nSession: 0601_ab_cx\nAdapter: codex-queue\n");
  portal_->Answer("GET /bench/messages",
                  {200, R"j({"messages":[{"id":"m-1","session":"0601_ab_cx","mode":"now","text":"x (message m-1)"}]})j"});
  detail::Loop loop = NewLoop();
  loop.Messages();
  const auto posted = portal_->Requests("POST /bench/messages/m-1");
  ASSERT_EQ(posted.size(), 1u);
  // The answer carries the journal's adapter. The journal stays, because settling the queued
  // message reads it.
  EXPECT_EQ(posted[0].body,
            R"({"state":"failed","adapter":"codex-queue","detail":"this bench already tried it once and will not send it twice"})");
  EXPECT_TRUE(core::Exists(MsgDir() + "/m-1.md"));

  Session("0601_ab_done", "finished");
  loop.forget();
  Launcher("touch " + Path("bin/launched") + "\n");
  ASSERT_EQ(::unlink((MsgDir() + "/m-1.md").c_str()), 0);
  ASSERT_EQ(::rmdir(MsgDir().c_str()), 0);
  // A plain file where the journal folder belongs makes the exclusive create fail for a reason
  // other than an existing journal.
  Write("dev/.bench/portal/messages", "a file where the journal folder belongs");
  const MessageOutcome got = loop.Instruct(Msg("0601_ab_done", "resume"));
  EXPECT_EQ(got.State, "failed");
  EXPECT_TRUE(got.Detail.starts_with("the journal could not be written: ")) << got.Detail;
  // This failure keeps no journal and launches nothing. That differs from the "already sent once"
  // answer above, which keeps the journal.
  EXPECT_FALSE(got.KeepJournal);
  EXPECT_FALSE(core::Exists(Path("bin/launched")));
}

// The journal is created exclusively: of two writers of one message (two
// link processes), the second is told it was sent once, and the first one's
// journal stays as written. Raced from two threads, exactly one wins.
TEST_F(MessagesTest, TheMessageJournalHasOneWriter) {
  detail::Loop first = NewLoop();
  detail::Loop second = NewLoop();
  const Message m = Msg("0601_ab_cx", "now", "codex:t1");
  ASSERT_TRUE(first.WriteMessageJournal("codex-queue", m).has_value());
  // The second writer names another adapter, yet still fails with EEXIST and "already sent once".
  // The id alone decides who writes.
  const auto again = second.WriteMessageJournal("resume", m);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "already sent once");
  EXPECT_EQ(again.error().code, EEXIST);
  const std::string journal = Read("dev/.bench/portal/messages/m-1.md");
  // The journal's lines come in this order, with the first writer's adapter. Sent ends the line
  // group with a timestamp.
  EXPECT_TRUE(journal.starts_with("Id: m-1\nSession: 0601_ab_cx\nAttempt: codex:t1\nAdapter: codex-queue\nSent: "))
      << journal;
  struct stat st {};
  ASSERT_EQ(::stat((MsgDir() + "/m-1.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Twenty fresh ids, each raced by the two loops from two threads. In every pair, exactly one
  // write succeeds.
  for (int i = 0; i < 20; ++i) {
    Message raced = m;
    raced.ID = "m-race-" + std::to_string(i);
    bool wrote[2] = {false, false};
    std::thread other([&] { wrote[1] = second.WriteMessageJournal("resume", raced).has_value(); });
    wrote[0] = first.WriteMessageJournal("codex-queue", raced).has_value();
    other.join();
    EXPECT_NE(wrote[0], wrote[1]) << raced.ID;
  }
}

// An attended session is with its person, not running: a message to resume
// it is tried, and one to type into it now finds nothing running.
TEST_F(MessagesTest, AnAttendedSessionIsResumedNotRefusedAsRunning) {
  Session("0601_ab_desk", "attended");
  Launcher("echo \"$*\" >>" + Path("bin/launched") + "\nsed -i 's/^State: .*/State: running/' " +
           RecordPath("0601_ab_desk") + "\necho started\n");
  detail::Loop loop = NewLoop();
  // An attended session has nothing running, so "now" is unavailable and nothing is launched. The
  // wording matches the finished case except for the state's name.
  EXPECT_EQ(loop.Instruct(Msg("0601_ab_desk", "now")),
            (MessageOutcome{"unavailable", "",
                            "it is attended: nothing is running to send to; resume it with the instruction instead"}));
  EXPECT_FALSE(core::Exists(Path("bin/launched")));
  EXPECT_EQ(loop.Instruct(Msg("0601_ab_desk", "resume")),
            (MessageOutcome{"delivered", "resume", "resumed with it as the first message (running)"}));
  // A resume is launched as a retry of the session, with the instruction file passed by flag.
  EXPECT_NE(Read("bin/launched").find("--select retry 0601_ab_desk --no-color --no-pull --instruction-file "),
            std::string::npos)
      << Read("bin/launched");
}

TEST_F(MessagesTest, AResumeThatDidNotStartSaysWhyFromTheLauncher) {
  Session("0601_ab_done", "finished");
  // The launcher prints a row, a message and an empty line, then exits 1. The detail must carry
  // "Nothing was started.", not "row 1" or the blank line.
  Launcher("echo 'row 1'\necho 'Nothing was started.'\necho\nexit 1\n");
  detail::Loop loop = NewLoop();
  EXPECT_EQ(loop.Instruct(Msg("0601_ab_done", "resume")),
            (MessageOutcome{"failed", "resume", "the resume did not start: Nothing was started."}));
}

TEST_F(MessagesTest, AnInstructionThatCannotBeWrittenIsNotDelivered) {
  Session("0601_ab_done", "finished");
  // TMPDIR names a folder that does not exist, so the instruction file cannot be created and the
  // launcher is never run.
  env_.Set("TMPDIR", Path("no-such-folder"));
  detail::Loop loop = NewLoop();
  const MessageOutcome got = loop.Instruct(Msg("0601_ab_done", "resume"));
  EXPECT_EQ(got.State, "failed");
  EXPECT_TRUE(got.Detail.starts_with("the instruction could not be written: ")) << got.Detail;
  EXPECT_FALSE(core::Exists(Path("bin/launched")));
}

TEST_F(MessagesTest, AShortWriteOfTheInstructionIsAFailure) {
  // Files may grow to 4 KiB only: the write of a longer instruction is cut.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit drops to 4096 bytes; the hard limit stays, so it can be set back
  // afterward.
  const struct rlimit small {.rlim_cur = 4096, .rlim_max = old.rlim_max};
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the test
  // process.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 10000 bytes exceed the 4096-byte limit, so the write comes up short. That must fail the call,
  // not yield a truncated file.
  auto cut = detail::InstructionFile(std::string(10000, 'x'));
  auto fits = detail::InstructionFile("Go on");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code, EFBIG) << cut.error().message;
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  const std::string name = core::Base(fits->path());
  // "trelvik-instruction-" is 20 characters and ".txt" is 4, so a length of 30 leaves 6 characters
  // between them.
  EXPECT_TRUE(name.starts_with("trelvik-instruction-") && name.ends_with(".txt") && name.size() == 30) << name;
  EXPECT_EQ(Read("tmp/" + core::Base(fits->path())), "Go on");
  // Nothing of the cut one is left behind.
  EXPECT_EQ(core::Folder::Open(Path("tmp"))->Entries().size(), 1u);
}

TEST_F(MessagesTest, PendingMessagesSettleFromTheCodexLog) {
  const struct {
    const char* name;
    std::string state;    // of the session now
    std::string log;      // the rollout's lines
    bool keep_copy;
    std::string want;     // the posted body, empty: nothing posted
  } cases[] = {
      {"read, all of it", "running",
       UserLine("2026-06-01T10:00:00Z", "other") + UserLine("2026-06-01T10:05:00Z", "Fix it\\r\\n(message m-1)"), true,
       R"({"state":"delivered","adapter":"codex-queue","detail":"read by the session at 2026-06-01T10:05:00Z, all of it"})"},
      {"read, cut", "running", UserLine("2026-06-01T10:05:00Z", "Fix (message m-1)"), true,
       R"({"state":"failed","adapter":"codex-queue","detail":"the session received only part of the message at 2026-06-01T10:05:00Z; the rest never arrived"})"},
      {"read, no copy kept", "running", UserLine("2026-06-01T10:05:00Z", "Fix it (message m-1)"), false,
       R"({"state":"failed","adapter":"codex-queue","detail":"the session read a message at 2026-06-01T10:05:00Z, but this bench kept no copy of what was sent, so it cannot say all of it arrived"})"},
      {"the marker only in an assistant line", "finished",
       R"j({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"(message m-1)"}]}})j"
       "\n",
       true, R"j({"state":"failed","adapter":"codex-queue","detail":"the session ended (finished) before it read the message"})j"},
      {"not read yet, still running", "running", UserLine("2026-06-01T10:00:00Z", "other"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session("0601_ab_cx", c.state);
    Queued(c.log);
    if (c.keep_copy) {
      Write("dev/.bench/portal/messages/m-1.txt", "Fix it\r\n(message m-1)\n");
    } else {
      (void)::unlink((MsgDir() + "/m-1.txt").c_str());
    }
    portal_->AnswerInTurn("POST /bench/messages/m-1", {{200, "{}"}});
    // The portal's recorded requests build up across cases, so each case compares against the
    // count before it.
    const size_t before = portal_->Requests("POST /bench/messages/m-1").size();
    // A fresh loop per case, so no watch state carries over from the previous case's log.
    detail::Loop loop = NewLoop();
    loop.Settle({.ID = "m-1", .Session = "0601_ab_cx", .Attempt = "codex:" + std::string(kThread)});
    const auto posted = portal_->Requests("POST /bench/messages/m-1");
    if (c.want.empty()) {
      EXPECT_EQ(posted.size(), before);
      EXPECT_TRUE(core::Exists(MsgDir() + "/m-1.md"));
    } else {
      ASSERT_EQ(posted.size(), before + 1);
      EXPECT_EQ(posted.back().body, c.want);
      EXPECT_FALSE(core::Exists(MsgDir() + "/m-1.md"));
    }
  }
}

// Each pass looks for a pending message only in what its session's log
// gained since the pass before: a line already read is not read again (here
// the first line is rewritten in place to name the message at another
// time), and a line is read only once it is complete.
TEST_F(MessagesTest, APendingMessageIsLookedForOnlyInWhatItsLogGained) {
  Session("0601_ab_cx", "running");
  // The first line has the same shape as a read but lacks the marker, so the first pass posts
  // nothing.
  const std::string log = Queued(UserLine("2026-06-01T10:00:00Z", "something else here!"));
  Write("dev/.bench/portal/messages/m-1.txt", "Fix it\r\n(message m-1)\n");
  portal_->Answer("GET /bench/messages", {200, R"({"pending":[{"id":"m-1","session":"0601_ab_cx","attempt":"codex:)" +
                                                   std::string(kThread) + R"("}]})"});
  portal_->Answer("POST /bench/messages/m-1", {200, "{}"});
  detail::Loop loop = NewLoop();
  loop.Messages();
  EXPECT_TRUE(portal_->Requests("POST /bench/messages/m-1").empty());

  const std::string early = UserLine("2026-06-01T09:00:00Z", "Fix it (message m-1)");
  // "something else here!" and "Fix it (message m-1)" are both 20 characters. The rewritten line
  // therefore keeps the file's length, and only a watch that rereads from the start would see the
  // 09:00 marker.
  ASSERT_EQ(early.size(), core::ReadFile(log)->size());
  {
    auto fd = core::Open(log, O_WRONLY);
    ASSERT_TRUE(fd.has_value()) << fd.error().message;
    ASSERT_EQ(::pwrite(fd->get(), early.data(), early.size(), 0), static_cast<ssize_t>(early.size()));
  }
  const std::string read = UserLine("2026-06-01T10:05:00Z", "Fix it\\r\\n(message m-1)");
  // The first 60 bytes carry no line end. The line is incomplete and must not be matched yet.
  ASSERT_TRUE(core::AppendFile(log, read.substr(0, 60)).has_value());
  loop.Messages();
  EXPECT_TRUE(portal_->Requests("POST /bench/messages/m-1").empty());

  // The rest of the line, with its line end, completes it. The read is answered with 10:05, not
  // the rewritten 09:00.
  ASSERT_TRUE(core::AppendFile(log, read.substr(60)).has_value());
  loop.Messages();
  const auto posted = portal_->Requests("POST /bench/messages/m-1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(
      posted[0].body,
      R"({"state":"delivered","adapter":"codex-queue","detail":"read by the session at 2026-06-01T10:05:00Z, all of it"})");
}

// A read found stays found: when its answer did not reach the portal, the
// next pass answers it again, though its line was read by the pass before.
TEST_F(MessagesTest, AReadWhoseAnswerWasLostIsAnsweredAgain) {
  Session("0601_ab_cx", "running");
  Queued(UserLine("2026-06-01T10:05:00Z", "Fix it (message m-1)"));
  Write("dev/.bench/portal/messages/m-1.txt", "Fix it (message m-1)");
  // The first answer gets 500, the second 200.
  portal_->AnswerInTurn("POST /bench/messages/m-1", {{500, "{}"}, {200, "{}"}});
  detail::Loop loop = NewLoop();
  const PendingMessage pending{.ID = "m-1", .Session = "0601_ab_cx", .Attempt = "codex:" + std::string(kThread)};
  loop.Settle(pending);
  // The journal stays after the refused answer, so the next Settle still has something to settle.
  EXPECT_TRUE(core::Exists(MsgDir() + "/m-1.md"));
  loop.Settle(pending);
  const auto posted = portal_->Requests("POST /bench/messages/m-1");
  ASSERT_EQ(posted.size(), 2u);
  const std::string delivered =
      R"({"state":"delivered","adapter":"codex-queue","detail":"read by the session at 2026-06-01T10:05:00Z, all of it"})";
  EXPECT_EQ(posted[0].body, delivered);
  // The second answer repeats the same timestamp, though the pass before already read the line:
  // the found read is kept.
  EXPECT_EQ(posted[1].body, delivered);
  EXPECT_FALSE(core::Exists(MsgDir() + "/m-1.md"));
}

TEST_F(MessagesTest, APendingEntryOfAnotherAdapterOrWithoutJournalIsSkipped) {
  Session("0601_ab_done", "finished");
  Write("dev/.bench/portal/messages/m-2.md", "Id: m-2\nAdapter: resume\n");
  detail::Loop loop = NewLoop();
  // m-1 has no journal; m-2's journal names the resume adapter. Neither is settled, and no request
  // reaches the portal.
  loop.Settle({.ID = "m-1", .Session = "0601_ab_done", .Attempt = "codex:t"});
  loop.Settle({.ID = "m-2", .Session = "0601_ab_done", .Attempt = "codex:t"});
  EXPECT_TRUE(portal_->Requests().empty());
}

TEST_F(MessagesTest, TheDetailIsRedactedAndCut) {
  detail::Loop loop = NewLoop();
  std::string detail;
  // 200 repeats of "ab. " make 800 characters. With the 20-character "password=[redacted] " in
  // front, the posted detail is the first 500 characters of the redacted text.
  for (int i = 0; i < 200; ++i) detail += "ab. ";
  loop.AnswerMessage("m-9", {.State = "failed", .Detail = "password=abc " + detail});
  const auto posted = portal_->Requests("POST /bench/messages/m-9");
  ASSERT_EQ(posted.size(), 1u);
  const std::string sent = "password=[redacted] " + detail;
  // The redaction is applied before the cut, so the cut is measured on the redacted text.
  EXPECT_EQ(posted[0].body, R"({"state":"failed","detail":")" + sent.substr(0, 500) + R"("})");
}

TEST_F(MessagesTest, APortalWithoutMessagesIsAskedAgainOnlyAfterAnHour) {
  const struct {
    int status;
    size_t asked;  // of two passes in a row
  } cases[] = {{404, 1}, {405, 1}, {500, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    portal_->Answer("GET /bench/messages", {c.status, "{}"});
    const size_t before = portal_->Requests("GET /bench/messages").size();
    // A fresh loop per case, so each status is judged without an earlier case's wait.
    detail::Loop loop = NewLoop();
    loop.Messages();
    loop.Messages();
    EXPECT_EQ(portal_->Requests("GET /bench/messages").size() - before, c.asked);
  }
}

}  // namespace
}  // namespace trelvik::portal
