#include "portal/status.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "state/keys.hpp"
#include "testing/env.hpp"
#include "testing/key_block.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

namespace key = state::key;

state::Record RecordOf(std::initializer_list<std::pair<const char*, std::string>> fields) {
  state::Record r = state::New();
  for (const auto& [k, v] : fields) r.Set(k, v);
  return r;
}

TEST(PhaseOf, ByTheFirstRowThatFits) {
  const struct {
    const char* name;
    state::Record record;
    std::string phase, blocker;
  } cases[] = {
      {"a limit while running", RecordOf({{key::kState, "running"}, {key::kLimit, "usage until 14:00"}}),
       "waiting for a usage limit to reset", "usage until 14:00"},
      {"queued without Waiting", RecordOf({{key::kState, "Queued"}}), "queued",
       "waiting for its prerequisite or a free slot"},
      {"queued with Waiting", RecordOf({{key::kState, "queued"}, {key::kWaiting, "0601_ab_a"}}), "queued",
       "waiting for 0601_ab_a"},
      {"running", RecordOf({{key::kState, "running"}, {key::kReason, "x"}}), "running", ""},
      {"stalled", RecordOf({{key::kState, "stalled"}, {key::kReason, "no output"}}),
       "stalled: nothing has moved for a while; nothing is killed", "no output"},
      {"pr-open has no blocker", RecordOf({{key::kState, "pr-open"}, {key::kLimit, "l"}, {key::kReason, "r"}}),
       "its Result waits for review at its pull request", ""},
      {"attended", RecordOf({{key::kState, "attended"}, {key::kReason, "by hand"}}), "handed to a person", "by hand"},
      {"failed", RecordOf({{key::kState, "failed"}, {key::kReason, "boom"}}), "failed", "boom"},
      {"finished", RecordOf({{key::kState, "finished"}, {key::kReason, "r"}}), "finished", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::PhaseOf(c.record), std::make_pair(c.phase, c.blocker));
  }
}

TEST(LineHelpers, LastFirstAndNonEmpty) {
  EXPECT_EQ(LastLines({"a", "b", "c", " ", ""}, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(LastLines({"", "a"}, 5), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(FirstLine("  one\ntwo "), "one");
  EXPECT_EQ(NonEmpty({"a\r\r", " ", "", " b "}), (std::vector<std::string>{"a", " b "}));
}

TEST(TranscriptStep, TheLastItemEventOrTheLastLine) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string step;
  } cases[] = {
      {"a command", {R"({"type":"item.started","item":{"type":"command_execution","command":"make test"}})", "output"},
       "running make test"},
      {"edits", {R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"a.go"},{"path":"b.go"}]}})"},
       "editing a.go, b.go"},
      {"a message, first line", {R"({"type":"item.completed","item":{"type":"agent_message","text":" done\nmore"}})"},
       "done"},
      {"a tool", {R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"search"}})"}, "calling search"},
      {"no item events", {R"({"type":"turn.started"})", "  last words  ", "", " "}, "last words"},
      {"nothing", {"", " "}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::TranscriptStep(c.lines), c.step) << c.name;
}

class StatusTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("CLAUDE_CONFIG_DIR", Path("claude")).Set("CODEX_HOME", Path("codex")).Set("TRELVIK_LOG_DIR", Path("logs"));
    ASSERT_TRUE(core::MakeDirs(Path("logs"), 0755).has_value());
    ASSERT_EQ(::chmod(Path("logs").c_str(), 0755), 0);
  }
  void Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@e", "-c", "commit.gpgsign=false"});
    core::RunOptions o;
    o.spawn.program = "/usr/bin/git";
    o.spawn.args = args;
    auto got = core::Run(o);
    ASSERT_TRUE(got && got->status.Code() == 0) << core::JoinWords(args);
  }
  trelvik::testing::ScopedEnv env_;
};

TEST_F(StatusTest, AClaudeConversationGivesOutputActivityAndStep) {
  std::string log;
  auto line = [&](const std::string& type, const std::string& content) {
    log += R"({"type":")" + type + R"(","timestamp":"2026-06-01T10:00:00.123Z","message":{"content":)" + content + "}}\n";
  };
  std::string fifteen;
  for (int i = 1; i <= 15; ++i) fifteen += "line " + std::to_string(i) + "\\n";
  line("user", R"("a plain prompt")");
  line("assistant", R"([{"type":"text","text":")" + fifteen + R"("}])");
  line("user", R"([{"type":"tool_result","content":"r1\nr2\nr3\nr4\nr5\nr6\nr7\nr8"}])");
  for (int i = 1; i <= 14; ++i) {
    line("assistant", R"([{"type":"tool_use","name":"Bash","input":{"description":"d","command":"step )" +
                          std::to_string(i) + R"(\nsecond line"}}])");
  }
  line("assistant", R"([{"type":"tool_use","name":"Read","input":{"file_path":"token=abcdefgh123"}}])");
  log += "not json\n";
  const std::string session = "0601_ab_c";
  Write("claude/projects/-work-wt-x/older.jsonl", "");
  Write("claude/projects/-work-wt-x/a.jsonl", log);

  const Status s = StatusOf(RecordOf({{key::kSession, session}, {key::kState, "running"}, {key::kWorktree, "/work/wt-x"}}));
  EXPECT_EQ(s.Source, "claude-conversation");
  EXPECT_EQ(s.Step, "Read: token=[redacted]");
  ASSERT_EQ(s.Activities.size(), 10u);
  EXPECT_EQ(s.Activities.front().Text, "Bash: step 6");
  EXPECT_EQ(s.Activities.front().At, "2026-06-01T10:00:00Z");
  ASSERT_EQ(s.Output.size(), 35u);  // 13 text lines, 7 result lines, 15 calls
  EXPECT_EQ(s.Output.back(), "> Read: token=[redacted]");
  EXPECT_FALSE(s.OutputAt.empty());
  EXPECT_TRUE(s.Commits.empty());

  // The 15-line text gives 12 lines and "…", the 8-line result 6 and "  …".
  Write("claude/projects/-work-wt-x/a.jsonl", log.substr(0, log.find("step 2")));
  const Status early = StatusOf(RecordOf({{key::kSession, session}, {key::kWorktree, "/work/wt-x"}}));
  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) want.push_back("line " + std::to_string(i));
  want.push_back("\u2026");
  for (int i = 1; i <= 6; ++i) want.push_back("  r" + std::to_string(i));
  want.push_back("  \u2026");
  ASSERT_GE(early.Output.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(early.Output.begin(), early.Output.begin() + static_cast<std::ptrdiff_t>(want.size())),
            want);
}

TEST_F(StatusTest, TheTranscriptWinsAlsoWhenItIsMissing) {
  Write("logs/0601_ab_c.conversation", Write("claude/x.jsonl", "") + "\n");
  const Status s = StatusOf(RecordOf({{key::kSession, "0601_ab_c"}, {key::kTranscript, Path("logs/gone.log")}}));
  EXPECT_EQ(s.Source, "transcript");
  EXPECT_TRUE(s.Output.empty());
  EXPECT_EQ(s.JSON().find(R"("commits":[],"files":[],"output":[])") != std::string::npos, true) << s.JSON();

  Write("logs/t.log", "\x1b[31mred\x1b[0m line\r\n" + std::string(R"({"type":"item.started","item":{"type":"command_execution","command":"go test"}})") + "\n\n \n");
  const Status t = StatusOf(RecordOf({{key::kTranscript, Path("logs/t.log")}}));
  EXPECT_EQ(t.Step, "running go test");
  ASSERT_EQ(t.Output.size(), 2u);
  EXPECT_EQ(t.Output[0], "red line");
}

TEST_F(StatusTest, AKeyBlockInTheTranscriptsLastLinesLeavesNoBodyLine) {
  const std::string body1 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  const std::string body2 = "VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDu";
  Write("logs/k.log",
        "working\n-----BEGIN PRIVATE KEY-----\n" + body1 + "\n" + body2 + "\n-----END PRIVATE KEY-----\ndone\n");
  const Status s = StatusOf(RecordOf({{key::kTranscript, Path("logs/k.log")}}));
  EXPECT_EQ(s.Output, (std::vector<std::string>{"working", "[redacted]", "done"}));
  for (const std::string& body : {body1, body2}) EXPECT_EQ(s.JSON().find(body), std::string::npos) << s.JSON();
}

// Every text the report sends, from each log it reads, against the shapes
// in which a credential has got past a cut: a key or token straddling a
// window (a key begun above the last lines or a text's line limit, a read
// begun inside a key, a token across a clip), a key split over the pieces of
// a log (messages, blocks, content parts), and a whole key followed by the
// tail of another. What lies before a read window counts as it would inside
// it: a key's head there, also one a colour code splits (raw, or written
// out in JSON), opens the window inside its block, and a marker in a text
// the report does not show (a tool's output, a file written) counts for
// nothing. The look-back reaches a key's head 60 KB before the window. A
// key's head at the end of a line or record longer than the look-back
// counts from what the look-back holds of it, and what it holds of the
// record its start cuts (a whole key's end marker) comes before the records
// after it (another key's head). No part of a credential reaches the report.
TEST_F(StatusTest, NoCredentialReachesAnyTextOfTheReport) {
  using trelvik::testing::BodyLines;
  using trelvik::testing::Joined;
  using trelvik::testing::KeyTail;
  using trelvik::testing::Lines;
  using trelvik::testing::TokenAcross;
  using trelvik::testing::TokenAcrossRedacted;
  using trelvik::testing::WholeKey;
  const std::string begin(trelvik::testing::kKeyBegin), end(trelvik::testing::kKeyEnd);
  const std::string bearer(trelvik::testing::kBearerValue);
  // A text inside a JSON string: its lines joined with an escaped line feed.
  auto j = [](const std::vector<std::string>& lines) { return Joined(lines, "\\n"); };

  // The log a record leads to.
  struct Log {
    state::Record record;
    std::string file;
  };
  auto transcript = [&](const std::string& name, const std::string& reason = "") {
    state::Record r = RecordOf({{key::kTranscript, Path("logs/" + name + ".log")}});
    if (!reason.empty()) {
      r.Set(key::kState, "failed");
      r.Set(key::kReason, reason);
    }
    return Log{r, "logs/" + name + ".log"};
  };
  auto claude = [](const std::string& name) {
    return Log{RecordOf({{key::kSession, "0601_ab_" + name}, {key::kWorktree, "/work/wt-" + name}}),
               "claude/projects/-work-wt-" + name + "/a.jsonl"};
  };
  auto codex = [](const std::string& n) {
    const std::string thread = "0195a1b2-c3d4-7e5f-00" + n;
    return Log{RecordOf({{key::kAttempt, "codex:" + thread}}),
               "codex/sessions/2026/06/01/rollout-2026-06-01T10-00-00-" + thread + ".jsonl"};
  };
  // Claude Code's lines: an assistant message of blocks, its text and tool
  // call blocks, and a user message carrying a tool's result.
  auto assistant = [](const std::vector<std::string>& blocks) {
    return R"({"type":"assistant","timestamp":"2026-06-01T10:00:00Z","message":{"content":[)" + Joined(blocks, ",") +
           "]}}\n";
  };
  auto text = [](const std::string& t) { return R"({"type":"text","text":")" + t + "\"}"; };
  auto bash = [](const std::string& command) {
    return R"({"type":"tool_use","name":"Bash","input":{"command":")" + command + "\"}}";
  };
  auto result = [](const std::string& t) {
    return R"({"type":"user","timestamp":"2026-06-01T10:00:01Z","message":{"content":[{"type":"tool_result","content":")" +
           t + "\"}]}}\n";
  };
  // Codex's lines: an assistant message of content parts, and a shell call.
  auto message = [](const std::vector<std::string>& parts) {
    std::vector<std::string> objects;
    for (const std::string& p : parts) objects.push_back(R"({"text":")" + p + "\"}");
    return R"({"timestamp":"2026-06-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[)" +
           Joined(objects, ",") + "]}}\n";
  };
  auto shell = [](const std::string& command) {
    return R"({"timestamp":"2026-06-01T10:00:02Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":\")" +
           command + R"(\"}"}})" + "\n";
  };
  // A tool call's output, which the report does not read.
  auto shell_output = [](const std::string& output) {
    return R"({"timestamp":"2026-06-01T10:00:03Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" +
           output + "\"}}\n";
  };

  const std::vector<std::string> fifty = BodyLines(0, 50);
  // Three texts of 12 lines after a key begun in a text cut to 12 lines.
  std::string later_texts;
  std::vector<std::string> later = {"[redacted]"};
  for (int t = 0; t < 3; ++t) {
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("later " + std::to_string(t * 12 + i));
    later.insert(later.end(), twelve.begin(), twelve.end());
    later_texts += assistant({text(j(twelve))});
  }
  // A key over three pieces of a log, "working" before it and "done" after.
  const std::vector<std::string> split[3] = {Lines({{"working", begin}, BodyLines(60, 2)}), BodyLines(62, 3),
                                             Lines({BodyLines(65, 1), {end, "done"}})};
  const std::vector<std::string> split_output = {"working", "[redacted]", "[redacted]", "[redacted]", "done"};
  // `cat a.pem; tail -n 4 b.pem`.
  const std::vector<std::string> key_then_tail = Lines({WholeKey(70, 2), KeyTail(72, 3)});

  // Bytes of lines of "x", none longer than `width` bytes: what lies
  // between a key's head and a read window's start, or after it.
  auto filler = [](size_t bytes, size_t width = 100) {
    std::string out;
    for (; bytes >= width; bytes -= width) out += std::string(width - 1, 'x') + "\n";
    if (bytes > 0) out += std::string(bytes - 1, 'x') + "\n";
    return out;
  };
  // A key written to a file one line per command, for `call` (a tool call
  // of the log with that command).
  auto one_per_command = [&](const std::function<std::string(const std::string&)>& call) {
    std::string out = call("echo '" + begin + "' > k.pem");
    for (const std::string& body : BodyLines(90, 2)) out += call("echo '" + body + "' >> k.pem");
    return out + call("echo '" + end + "' >> k.pem");
  };
  auto assistant_bash = [&](const std::string& command) { return assistant({bash(command)}); };
  const std::vector<std::string> one_per_command_labels = {"echo '[redacted]", "[redacted]", "[redacted]",
                                                           "[redacted]' >> k.pem"};
  auto labels = [&](const std::string& tool) {
    std::vector<std::string> out = one_per_command_labels;
    out.front() = tool + ": " + out.front();
    return out;
  };
  auto calls = [&](const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back("> " + t);
    return out;
  };

  // `head -n 1001 key.pem` (its begin marker and 1000 body lines of 65
  // bytes) and 536 bytes more: the last 64 KiB begin at its first body line.
  const std::string head_to_the_window =
      "working\n$ head -n 1001 key.pem\n" + begin + "\n" + Joined(BodyLines(0, 1000)) + "\n" + filler(536);
  // `codex exec --json`: the event of `head -n 4 key.pem`, whose output the
  // last 64 KiB begin in, 5 characters into its first body line, and events
  // after it.
  const std::string head_event =
      R"({"type":"item.completed","item":{"id":"item_7","type":"command_execution","command":"head -n 4 key.pem","aggregated_output":")" +
      begin + "\\n" + j(BodyLines(100, 3)) + R"(\n","exit_code":0,"status":"completed"}})" + "\n";
  const size_t head_event_in_window = head_event.size() - head_event.find(BodyLines(100, 1)[0]) - 5;
  const std::string head_event_to_the_window = "working\n" + head_event + filler(65536 - head_event_in_window);
  // A line whose token the last 64 KiB begin in, 20 characters before the
  // token's end, and 31 lines after it, each longer than an output line.
  std::string long_lines;
  for (int i = 0; i < 30; ++i) long_lines += std::string(1999, 'y') + "\n";
  const std::string token_to_the_window = "working\n" + std::string(200, 'z') + " " +
                                          std::string(trelvik::testing::kToken) + "\n" + long_lines +
                                          std::string(65536 - 21 - long_lines.size() - 1, 'y') + "\n";
  const std::vector<std::string> token_output(31, std::string(1000, 'y') + "\u2026");
  // Records no report reads, of `bytes` in all: enough of them after a
  // key's head that the last 512 KiB begin among them, before its body.
  auto claude_padding = [](size_t bytes) {
    std::string out;
    while (out.size() < bytes)
      out += R"({"type":"user","timestamp":"2026-06-01T10:00:00Z","message":{"content":")" + std::string(900, 'p') +
             "\"}}\n";
    return out;
  };
  auto codex_padding = [](size_t bytes) {
    std::string out;
    while (out.size() < bytes)
      out += R"({"timestamp":"2026-06-01T10:00:01Z","type":"event_msg","payload":{"type":"token_count","note":")" +
             std::string(900, 'p') + "\"}}\n";
    return out;
  };
  const std::string claude_body = assistant({bash("sed -n 2,4p key.pem")}) + result(j(BodyLines(110, 3)));
  const std::string claude_across_the_window = assistant({bash("head -n 1 key.pem")}) + result(begin) +
                                               claude_padding(524288 - claude_body.size() + 500) + claude_body;
  const std::string codex_body = message({j(BodyLines(120, 3))});
  const std::string codex_across_the_window =
      message({"working", begin}) + codex_padding(524288 - codex_body.size() + 500) + codex_body;

  // Begin markers with colour codes inside, as a log of JSON records writes
  // them: a message's bold words, and `grep --color=always BEGIN`'s match.
  const std::string coloured_begin = "-----BEGIN RSA \\u001b[1mPRIVATE KEY-----\\u001b[0m";
  const std::string grep_begin = "-----\\u001b[01;31m\\u001b[KBEGIN\\u001b[m\\u001b[K RSA PRIVATE KEY-----";
  const std::string coloured_across_the_window =
      message({"working\\n" + coloured_begin}) + codex_padding(524288 - codex_body.size() + 500) + codex_body;
  const std::string grep_across_the_window = assistant({bash("grep --color=always -A1 BEGIN key.pem")}) +
                                             result(grep_begin + "\\n" + BodyLines(109, 1)[0]) +
                                             claude_padding(524288 - claude_body.size() + 500) + claude_body;
  // `codex exec --json`: the events of a grep for the begin marker and of
  // more of the key's body lines.
  auto command_event = [](const std::string& command, const std::string& output) {
    return R"({"type":"item.completed","item":{"id":"item_3","type":"command_execution","command":")" + command +
           R"(","aggregated_output":")" + output + R"(","exit_code":0,"status":"completed"}})" + "\n";
  };
  const std::string grep_event =
      command_event("grep --color=always -A1 BEGIN key.pem", grep_begin + "\\n" + BodyLines(130, 1)[0] + "\\n");
  const std::string grep_events =
      "working\n" + grep_event + command_event("sed -n 3,5p key.pem", j(BodyLines(131, 3)) + "\\n");
  const std::string grep_event_redacted = grep_event.substr(0, grep_event.find("-----")) + "[redacted]";
  // A text in a JSON string longer than the two stretches a transcript's
  // report reads (its window and the look-back before it), ending in a
  // key's begin marker: `cat build.log; head -n 1 key.pem`.
  const std::string long_then_begin =
      Joined(std::vector<std::string>(1500, std::string(99, 'x')), "\\n") + "\\n" + begin;
  // Records of each log whose begin marker ends a record longer than the
  // look-back, the last 512 KiB beginning just after it, the key's body in
  // them.
  const std::string claude_long_result = assistant({bash("cat build.log; head -n 1 key.pem")}) +
                                         result(long_then_begin) + claude_padding(524288 - claude_body.size() - 2000) +
                                         claude_body;
  const std::string codex_long_message =
      message({long_then_begin}) + codex_padding(524288 - codex_body.size() - 2000) + codex_body;
  // `codex exec --json`: the same output in one event, and an event of more
  // of the key's body lines, all of the last 64 KiB.
  const std::string long_event_then_body = "working\n" +
                                           command_event("cat build.log; head -n 1 key.pem", long_then_begin + "\\n") +
                                           command_event("sed -n 2,4p key.pem", j(BodyLines(140, 3)) + "\\n");
  // `grep --color=always BEGIN`'s match on a terminal.
  const std::string raw_grep_begin = "-----\x1b[01;31m\x1b[KBEGIN\x1b[m\x1b[K RSA PRIVATE KEY-----";
  // A progress meter that writes over itself with carriage returns on one
  // line longer than the look-back, then `grep --color=always -A 3 BEGIN`
  // of a key: its coloured marker ends that line.
  std::string progress;
  for (int i = 0; progress.size() < 140000; ++i) progress += "\rfetching key.pem: " + std::to_string(i) + " KiB";
  const std::string progress_then_key =
      "working\n" + progress + "\r" + raw_grep_begin + "\n" + Joined(BodyLines(150, 3)) + "\n";
  // `grep --color=always -A 1000 BEGIN key.pem`: its coloured begin marker
  // just before the last 64 KiB, which begin at the first body line.
  const std::string raw_grep_to_the_window = "working\n$ grep --color=always -A 1000 BEGIN key.pem\n" + raw_grep_begin +
                                             "\n" + Joined(BodyLines(0, 1000)) + "\n" + filler(536);
  // `head -1 deploy/key.pem` (a key's type: a lone begin marker in the
  // call's output, which the report does not read) just before the last
  // 512 KiB, and what the session did next.
  const std::string after_head_1 = message({"An RSA key, as expected."}) + shell("ls deploy");
  const std::string head_1_before_the_window = shell("head -1 deploy/key.pem") + shell_output(begin + "\\n") +
                                               codex_padding(524288 - after_head_1.size() + 500) + after_head_1;
  // A key's head, then a Write of another whole key (its content is not
  // shown), and the first key's body after the last 512 KiB begin.
  auto write = [](const std::string& path, const std::string& content) {
    return R"({"type":"tool_use","name":"Write","input":{"file_path":")" + path + R"(","content":")" + content + "\"}}";
  };
  const std::string hidden_key_before_the_window = assistant({bash("head -n 3 key.pem")}) +
                                                   result(j(Lines({{begin}, BodyLines(105, 2)}))) +
                                                   assistant({write("other.pem", j(WholeKey(150, 3)))}) +
                                                   claude_padding(524288 - claude_body.size() + 500) + claude_body;
  // `cat key.pem` of a key of 98 body lines without its end marker, after
  // `earlier` bytes of other output, and a few long lines after it, such
  // that the last 64 KiB begin `into` bytes into the key's line `line` (0:
  // its begin marker) and the body lines in them are among the last 40.
  auto key_head = [&](size_t earlier, size_t line, size_t into) {
    const std::string head = filler(earlier) + "$ cat key.pem\n";
    const std::string key = Joined(Lines({{begin}, BodyLines(200, 98)})) + "\n";
    const size_t edge = head.size() + (line == 0 ? 0 : begin.size() + 1 + (line - 1) * 65) + into;
    return head + key + filler(edge + 65536 - head.size() - key.size(), 8000);
  };
  // `head -n 3 key.pem`, about 60 KB of other work, then more of the key's
  // body (no end marker) in the window: only a look-back that reaches 60 KB
  // back sees its head.
  const std::vector<std::string> new_head = Lines({{begin}, BodyLines(220, 2)});
  const std::string sed_lines = "$ sed -n 4,6p key.pem\n" + Joined(BodyLines(222, 3)) + "\n";
  const std::string head_60k_before_the_window = "working\n$ head -n 3 key.pem\n" + Joined(new_head) + "\n" +
                                                 filler(60000) + sed_lines + filler(65536 - sed_lines.size(), 8000);
  const std::string claude_head = assistant({bash("head -n 3 key.pem")}) + result(j(new_head));
  const std::string claude_head_60k_before_the_window =
      claude_head + claude_padding(524288 - claude_body.size() + 60000) + claude_body;
  const std::string codex_head = message({j(Lines({{"working"}, new_head}))});
  const std::string codex_head_60k_before_the_window =
      codex_head + codex_padding(524288 - codex_body.size() + 60000) + codex_body;
  // A whole key printed once (`cat old.pem`), in one line or record that the
  // look-back's start cuts between its markers, then another key's head
  // before the window and more of that key's body in it: what is left of
  // the cut record holds the old key's end marker, which comes before the
  // new key's begin marker. `cut_at` is the old key's body line that the
  // look-back begins in, `after` the bytes from it to the end of the record.
  const std::string old_key = j(WholeKey(230, 40));
  const std::string cut_at = BodyLines(240, 1)[0];
  auto after = [&](const std::string& record) { return record.size() - record.find(cut_at); };
  // `codex exec --json`: the events of `cat old.pem` and `head -n 3
  // key.pem`, other output that puts the look-back's start at `cut_at`, and
  // at the window's start the event of `sed -n 4,6p key.pem`.
  const std::string old_key_event = command_event("cat old.pem", old_key + "\\n");
  const std::string new_head_event = command_event("head -n 3 key.pem", j(new_head) + "\\n");
  const std::string sed_event = command_event("sed -n 4,6p key.pem", j(BodyLines(222, 3)) + "\\n");
  const std::string old_key_cut_events = "working\n" + old_key_event + new_head_event +
                                         filler(65536 - after(old_key_event) - new_head_event.size()) + sed_event +
                                         filler(65536 - sed_event.size(), 8000);
  // The records of Claude Code and Codex: padding of whole records puts the
  // look-back's start at `cut_at` or less than a record after it, still
  // before the old key's end marker (30 body lines on).
  const std::string claude_old_key = assistant({bash("cat old.pem")}) + result(old_key);
  const std::string claude_old_key_cut =
      claude_old_key + claude_head +
      claude_padding(65536 - after(claude_old_key) - claude_head.size() + 524288 - claude_body.size()) + claude_body;
  const std::string codex_old_key = message({old_key});
  const std::string codex_old_key_cut =
      codex_old_key + codex_head +
      codex_padding(65536 - after(codex_old_key) - codex_head.size() + 524288 - codex_body.size()) + codex_body;

  const std::string token_label_300 = "Bash: " + TokenAcrossRedacted(300 - 6);
  const std::string shell_label_300 = "shell: " + TokenAcrossRedacted(300 - 7);
  const std::string shell_label_1000 = "shell: " + std::string(293, 'x') + "\u2026";
  const struct {
    const char* name;
    Log log;
    std::string text;  // the log's content
    std::vector<std::string> output;
    std::string step;
    std::vector<std::string> activity;
    std::string blocker;
  } cases[] = {
      // The runner's transcript, read as one text.
      {"transcript output: a key begun above its last 40 lines",
       transcript("begun-above"),
       Joined(Lines({{"working on it", begin}, fifty, {end, "done"}})) + "\n",
       {"working on it", "[redacted]", "done"},
       "done"},
      {"transcript output: a transcript that ends inside a key",
       transcript("ends-inside"),
       Joined(Lines({{"working on it", begin}, fifty})) + "\n",
       {"working on it", "[redacted]"},
       "[redacted]"},
      {"transcript output: its last 64 KiB read from inside a key",
       transcript("read-inside"),
       Joined(Lines({WholeKey(0, 1100), {"done"}})) + "\n",
       {"[redacted]", "done"},
       "done"},
      {"transcript output: a whole key, then another's tail",
       transcript("key-then-tail"),
       Joined(Lines({{"working"}, key_then_tail, {"done"}})) + "\n",
       {"working", "[redacted]", "done"},
       "done"},
      {"transcript step: a transcript that ends inside a key whose begin marker a colour code splits",
       transcript("coloured-marker"),
       "working\n-----BEGIN RSA \x1b[1mPRIVATE KEY-----\x1b[0m\n" + Joined(fifty) + "\n",
       {"working", "[redacted]"},
       "[redacted]"},
      {"transcript output: its last 64 KiB beginning just after a key's begin marker",
       transcript("head-to-the-window"),
       head_to_the_window,
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: `codex exec --json`, its last 64 KiB beginning inside the event of a key's head",
       transcript("head-event-to-the-window"),
       head_event_to_the_window,
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: its last 64 KiB beginning inside a token, whose line is not sent",
       transcript("token-to-the-window"),
       token_to_the_window,
       token_output,
       std::string(300, 'y') + "\u2026"},
      {"transcript output: `codex exec --json`, a grep's coloured begin marker, then more body lines",
       transcript("grep-events"),
       grep_events,
       {"working", grep_event_redacted},
       grep_event_redacted},
      {"transcript output: its last 64 KiB beginning at a key's body line 70, 4.5 KB after the begin marker",
       transcript("head-4k"),
       key_head(0, 70, 30),
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: its last 64 KiB beginning inside a key, the key's head after 20 KiB of other output",
       transcript("head-after-output"),
       key_head(20000, 70, 30),
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: its last 64 KiB beginning 5 bytes into a key's begin marker line",
       transcript("head-5-bytes"),
       key_head(1000, 0, 5),
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: `codex exec --json`, a key's head at the end of an event longer than the look-back",
       transcript("long-event"),
       long_event_then_body,
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: a grep's raw coloured begin marker at the end of a progress line longer than the look-back",
       transcript("progress-line"),
       progress_then_key,
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: a grep's raw coloured begin marker just before its last 64 KiB",
       transcript("raw-grep-to-the-window"),
       raw_grep_to_the_window,
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: a key's head 60 KB before its last 64 KiB, more of its body in them",
       transcript("head-60k"),
       head_60k_before_the_window,
       {"[redacted]"},
       "[redacted]"},
      {"transcript output: `codex exec --json`, a whole key cut by the look-back's start, another key's head after it",
       transcript("old-key-cut"),
       old_key_cut_events,
       {"[redacted]"},
       "[redacted]"},
      {"transcript step and blocker: a token across their clip",
       transcript("step-clip", TokenAcross(300)),
       "working\n" + TokenAcross(300) + "\n",
       {"working", TokenAcrossRedacted(300)},
       TokenAcrossRedacted(300),
       {},
       TokenAcrossRedacted(300)},
      // A Claude Code conversation: texts cut to 12 lines, tool results to 6.
      {"Claude text: a key begun in a text cut to 12 lines", claude("cut-12"),
       assistant({text(j(Lines({{begin}, fifty, {end}})))}) + later_texts, later, ""},
      {"Claude text: a key over three text blocks of one message", claude("blocks"),
       assistant({text(j(split[0])), text(j(split[1])), text(j(split[2]))}), split_output, ""},
      {"Claude text: a key over three messages", claude("messages"),
       assistant({text(j(split[0]))}) + assistant({text(j(split[1]))}) + assistant({text(j(split[2]))}), split_output,
       ""},
      {"Claude text: a whole key, then another's tail, in a text longer than 12 lines",
       claude("text-tail"),
       assistant({text(j(Lines({{"working"}, WholeKey(80, 8), KeyTail(88, 3), {"done"}})))}),
       {"working", "[redacted]", "done"},
       ""},
      {"Claude tool result: a whole key, then another's tail, in a result longer than 6 lines",
       claude("result-tail"),
       assistant({bash("cat a.pem; tail -n 4 b.pem")}) + result(j(key_then_tail)),
       {"> Bash: cat a.pem; tail -n 4 b.pem", "  [redacted]"},
       "Bash: cat a.pem; tail -n 4 b.pem",
       {"Bash: cat a.pem; tail -n 4 b.pem"}},
      {"Claude tool labels: a key written one line per command",
       claude("one-per-command"),
       one_per_command(assistant_bash),
       calls(labels("Bash")),
       one_per_command_labels.back(),
       labels("Bash")},
      {"Claude tool labels: a text ending in a begin marker, the body in the next commands",
       claude("text-then-labels"),
       assistant({text("Writing the key:\\n" + begin), bash("printf '%s\\\\n' '" + BodyLines(95, 1)[0] + "' >> key.pem"),
                  bash("printf '%s\\\\n' '" + BodyLines(96, 1)[0] + "' >> key.pem")}),
       {"Writing the key:", "[redacted]", "> [redacted]", "> [redacted]"},
       "[redacted]",
       {"[redacted]", "[redacted]"}},
      {"Claude conversation: a key's head and its body in two records on either side of the last 512 KiB",
       claude("across-the-window"),
       claude_across_the_window,
       {"> [redacted]", "  [redacted]"},
       "[redacted]",
       {"[redacted]"}},
      {"Claude conversation: a grep's coloured begin marker before the last 512 KiB, the key's body after",
       claude("grep-across-the-window"),
       grep_across_the_window,
       {"> [redacted]", "  [redacted]"},
       "[redacted]",
       {"[redacted]"}},
      {"Claude conversation: a key's head, a Write of another whole key, the last 512 KiB beginning before the body",
       claude("hidden-key"),
       hidden_key_before_the_window,
       {"> [redacted]", "  [redacted]"},
       "[redacted]",
       {"[redacted]"}},
      {"Claude conversation: a key's head at the end of a tool result longer than the look-back before the last 512 KiB",
       claude("long-result"),
       claude_long_result,
       {"> [redacted]", "  [redacted]"},
       "[redacted]",
       {"[redacted]"}},
      {"Claude conversation: a key's head 60 KB before the last 512 KiB, more of its body in them",
       claude("head-60k"),
       claude_head_60k_before_the_window,
       {"> [redacted]", "  [redacted]"},
       "[redacted]",
       {"[redacted]"}},
      {"Claude conversation: a whole key cut by the look-back's start, another key's head after it",
       claude("old-key-cut"),
       claude_old_key_cut,
       {"> [redacted]", "  [redacted]"},
       "[redacted]",
       {"[redacted]"}},
      {"Claude step and activity: a token across their clip",
       claude("label-clip"),
       assistant({bash(TokenAcross(300 - 6))}),
       {"> " + token_label_300},
       token_label_300,
       {token_label_300}},
      {"Claude text: an Authorization value in the block after its word",
       claude("bearer"),
       assistant({text("Authorization: Bearer"), text(bearer)}),
       {"Authorization: Bearer", "[redacted]"},
       ""},
      // A Codex rollout: messages of content parts, and tool calls.
      {"Codex message: a key over three messages", codex("01"),
       message({j(split[0])}) + message({j(split[1])}) + message({j(split[2])}), split_output, ""},
      {"Codex message: a key over three content parts of one message", codex("02"),
       message({j(split[0]), j(split[1]), j(split[2])}), split_output, ""},
      {"Codex message: a key without its end marker runs on through the messages after it",
       codex("03"),
       message({"working on it"}) + message({j(Lines({{begin}, fifty}))}) + message({"done"}),
       {"working on it", "[redacted]", "[redacted]"},
       ""},
      {"Codex message: a key begun above the last 40 lines",
       codex("04"),
       message({"working on it"}) + message({j(Lines({{begin}, fifty, {end}}))}) + message({"done"}),
       {"working on it", "[redacted]", "done"},
       ""},
      {"Codex message: a whole key, then another's tail",
       codex("05"),
       message({j(Lines({{"working"}, key_then_tail, {"done"}}))}),
       {"working", "[redacted]", "done"},
       ""},
      {"Codex message: a key whose begin marker only a colour code hides, longer than the output",
       codex("08"),
       message({"working\\n-----BEGIN RSA \\u001b[1mPRIVATE KEY-----\\u001b[0m\\n" + j(fifty)}),
       {"working", "[redacted]"},
       ""},
      {"Codex tool labels: a key written one line per command",
       codex("09"),
       one_per_command(shell),
       calls(labels("shell")),
       one_per_command_labels.back(),
       labels("shell")},
      {"Codex rollout: a key's head and its body in two records on either side of the last 512 KiB",
       codex("10"),
       codex_across_the_window,
       {"[redacted]"},
       ""},
      {"Codex rollout: a message's coloured begin marker before the last 512 KiB, the key's body after",
       codex("11"),
       coloured_across_the_window,
       {"[redacted]"},
       ""},
      {"Codex rollout: `head -1` of a key just before the last 512 KiB, whose output the report does not read",
       codex("12"),
       head_1_before_the_window,
       {"An RSA key, as expected.", "> shell: ls deploy"},
       "shell: ls deploy",
       {"shell: ls deploy"}},
      {"Codex rollout: a key's head at the end of a message longer than the look-back before the last 512 KiB",
       codex("13"),
       codex_long_message,
       {"[redacted]"},
       ""},
      {"Codex rollout: a key's head 60 KB before the last 512 KiB, more of its body in them",
       codex("14"),
       codex_head_60k_before_the_window,
       {"[redacted]"},
       ""},
      {"Codex rollout: a whole key cut by the look-back's start, another key's head after it",
       codex("15"),
       codex_old_key_cut,
       {"[redacted]"},
       ""},
      {"Codex tool label: a token across the clip of its line",
       codex("06"),
       shell(TokenAcross(1000 - 9)),
       {"> shell: " + TokenAcrossRedacted(1000 - 9)},
       shell_label_1000,
       {shell_label_1000}},
      {"Codex step and activity: a token across their clip",
       codex("07"),
       shell(TokenAcross(300 - 7)),
       {"> " + shell_label_300},
       shell_label_300,
       {shell_label_300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.log.file, c.text);
    const Status s = StatusOf(c.log.record);
    EXPECT_EQ(s.Output, c.output);
    EXPECT_EQ(s.Step, c.step);
    std::vector<std::string> activity;
    for (const Activity& a : s.Activities) activity.push_back(a.Text);
    EXPECT_EQ(activity, c.activity);
    EXPECT_EQ(s.Blocker, c.blocker);
    const std::string leaked = trelvik::testing::Leaked(s.JSON());
    EXPECT_EQ(leaked, "") << "reached the report";
  }
}

TEST_F(StatusTest, ACodexRolloutIsFoundByItsThread) {
  const std::string thread = "0195a1b2-c3d4-7e5f";
  Write("codex/sessions/2026/06/01/rollout-2026-06-01T10-00-00-" + thread + ".jsonl",
        R"({"timestamp":"2026-06-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":" one\ntwo "}]}})" "\n"
        R"({"timestamp":"2026-06-01T10:00:02Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":\"ls -la\"}"}})" "\n"
        R"({"timestamp":"x","type":"event_msg","payload":{"type":"message","role":"assistant","content":[{"text":"no"}]}})" "\n");
  const Status s = StatusOf(RecordOf({{key::kAttempt, "codex:" + thread}}));
  EXPECT_EQ(s.Source, "codex-rollout");
  EXPECT_EQ(s.Output, (std::vector<std::string>{"one", "two", "> shell: ls -la"}));
  EXPECT_EQ(s.Step, "shell: ls -la");
  ASSERT_EQ(s.Activities.size(), 1u);
  EXPECT_EQ(s.Activities[0].At, "2026-06-01T10:00:02Z");
  EXPECT_EQ(s.Attempt, "codex:" + thread);
  // A thread id of 7 characters, or a tail that ends many names, is not
  // looked for.
  EXPECT_EQ(StatusOf(RecordOf({{key::kAttempt, "codex:0195a1b"}})).Source, "record");
  EXPECT_TRUE(detail::CodexRollouts("7e5f").empty());
  EXPECT_TRUE(detail::CodexRollouts("c3d4-7e5f.jsonl/../x").empty());
  EXPECT_EQ(detail::CodexRollouts(thread).size(), 1u);
}

TEST_F(StatusTest, WorktreeFactsAgainstOriginMain) {
  const std::string origin = Path("origin.git"), wt = Path("wt");
  ASSERT_TRUE(core::MakeDirs(wt).has_value());
  Git(Path(""), {"init", "-q", "--bare", "-b", "main", origin});
  Git(wt, {"init", "-q", "-b", "main"});
  Git(wt, {"remote", "add", "origin", origin});
  Write("wt/base.txt", "base");
  Git(wt, {"add", "."});
  Git(wt, {"commit", "-qm", "base"});
  Git(wt, {"push", "-q", "origin", "main"});
  Git(wt, {"fetch", "-q", "origin"});
  for (int i = 1; i <= 60; ++i) Git(wt, {"commit", "-q", "--allow-empty", "-m", "change " + std::to_string(i)});
  Write("wt/both.txt", "x");
  Git(wt, {"add", "both.txt"});
  Git(wt, {"commit", "-qm", "both"});
  Write("wt/both.txt", "y");  // changed again: listed by diff and status, reported once
  Git(wt, {"mv", "base.txt", "new name.txt"});
  for (int i = 0; i < 250; ++i) Write("wt/many/f" + std::to_string(1000 + i), "");
  const Status s = StatusOf(RecordOf({{key::kState, "running"}, {key::kWorktree, wt}}));
  ASSERT_EQ(s.Commits.size(), 50u);
  EXPECT_TRUE(s.Commits[0].ends_with(" both")) << s.Commits[0];
  EXPECT_TRUE(s.Commits[1].ends_with(" change 60")) << s.Commits[1];
  ASSERT_EQ(s.Files.size(), 200u);
  EXPECT_EQ(s.Files[0], "both.txt");
  EXPECT_EQ(s.Files[1], "many/f1000");
  EXPECT_EQ(std::count(s.Files.begin(), s.Files.end(), "both.txt"), 1);
}

TEST_F(StatusTest, ARenameIsReportedAsItsNewPath) {
  const std::string wt = Path("wt");
  ASSERT_TRUE(core::MakeDirs(wt).has_value());
  Git(wt, {"init", "-q", "-b", "main"});
  Write("wt/old name.txt", "x");
  Git(wt, {"add", "."});
  Git(wt, {"commit", "-qm", "base"});
  Git(wt, {"mv", "old name.txt", "new name.txt"});
  const Status s = StatusOf(RecordOf({{key::kWorktree, wt}}));
  EXPECT_EQ(s.Files, std::vector<std::string>{"new name.txt"});
  EXPECT_TRUE(s.Commits.empty());  // no origin/main: the log does not count
}

}  // namespace
}  // namespace trelvik::portal
