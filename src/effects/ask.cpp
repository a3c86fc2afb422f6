#include "effects/ask.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "tool/tool.hpp"

namespace trelvik::effects {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultTestAnswer = "I read the brief. (test answer)";
constexpr auto kTestStep = std::chrono::milliseconds(20);
constexpr auto kProgressStep = std::chrono::milliseconds(120);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// TRELVIK_TEST_ASK_MS as whole milliseconds; anything but a number is 0.
long long TestDelayMillis() {
  const std::string value = SwitchText("ASK_MS");
  std::string_view text = value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long ms = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return 0;
  return ms;
}

std::string TestAnswer() {
  const std::string file = SwitchText("ASK");
  if (!file.empty()) {
    if (auto data = core::ReadFile(file)) return *data;
  }
  return std::string(kDefaultTestAnswer);
}

AskResult AskInTest(const std::string& tool, const std::string& dir, const std::string& question,
                    const AskProgress& progress) {
  Record("ask", tool + "\t" + dir + "\t" + question);
  if (Fails("ask-timeout")) return {"", "", true};
  const auto delay = std::chrono::milliseconds(TestDelayMillis());
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < delay) {
    if (progress) progress(SecondsSince(start));
    std::this_thread::sleep_for(kTestStep);
  }
  std::string answer = TestAnswer();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Record("ask-returned",
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  return {std::move(answer), "", false};
}

// The first line of the trimmed error output.
std::string FirstLine(std::string_view err) {
  std::string_view text = core::TrimSpace(err);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

namespace detail {

std::vector<std::string> askArgs(const std::string& tool, const std::string& dir) {
  if (tool::IsCodex(tool)) {
    return {"exec", "--sandbox", "read-only", "--skip-git-repo-check",
            "-c", "model_reasoning_effort=\"medium\"", "-C", dir, "-"};
  }
  return {"-p", "--tools", "Read,Grep,Glob",
          "--disallowedTools", "Bash,Edit,Write,NotebookEdit,WebFetch,WebSearch",
          "--permission-mode", "plan", "--effort", "medium", "--no-session-persistence"};
}

}  // namespace detail

AskResult AskTool(const std::string& tool, const std::string& program, const std::string& dir,
                  const std::string& question, std::chrono::milliseconds timeout,
                  const AskProgress& progress) {
  if (TestMode()) return AskInTest(tool, dir, question, progress);
  if (program.empty()) return {"", tool + " is not installed here", false};

  core::RunOptions opts;
  opts.spawn.program = core::LookPath(program).value_or(program);
  opts.spawn.argv0 = program;
  opts.spawn.args = detail::askArgs(tool, dir);
  opts.spawn.env = CleanToolEnv(core::CurrentEnviron());
  // The tool reads the repository it runs in; Claude Code has no other way
  // to be told the folder.
  opts.spawn.dir = dir;
  opts.spawn.in = core::StdStream::Pipe();
  opts.spawn.out = core::StdStream::Pipe();
  opts.spawn.err = core::StdStream::Pipe();
  opts.spawn.group = core::ProcessGroup::kNew;  // a time-out kills all it started
  opts.stdin_data = question;
  opts.timeout = timeout;
  // Progress is shown only for a tool that is running: one that cannot
  // start says so at once, however long starting it took to fail.
  std::atomic<bool> started = false;
  opts.on_start = [&started](pid_t) { started = true; };

  // The tool runs on a thread of its own, which ends with it; this thread
  // calls the progress callback meanwhile.
  std::promise<Result<core::RunResult>> done;
  std::future<Result<core::RunResult>> outcome = done.get_future();
  const Clock::time_point start = Clock::now();
  std::thread runner;
  try {
    runner = std::thread([&done, &opts] { done.set_value(core::Run(opts)); });
  } catch (const std::system_error&) {
    done.set_value(core::Run(opts));  // no thread to spare: no progress either
  }
  Clock::time_point next = start + kProgressStep;
  while (outcome.wait_until(next) != std::future_status::ready) {
    if (progress && started) progress(SecondsSince(start));
    next += kProgressStep;
    if (next < Clock::now()) next = Clock::now() + kProgressStep;
  }
  if (runner.joinable()) runner.join();

  Result<core::RunResult> ran = outcome.get();
  if (!ran) return {"", ran.error().message, false};
  if (ran->timed_out) return {"", "", true};
  std::string answer(core::TrimSpace(ran->out));
  if (!ran->status.Success() && answer.empty()) return {"", FirstLine(ran->err), false};
  return {std::move(answer), "", false};
}

}  // namespace trelvik::effects
