// The whole `trelvik hook` process, start to exit, as Claude Code runs it at
// every prompt and every turn end, against /bin/true spawned the same way.
//
// The hook reads a real hook context file and the event JSON on standard
// input, notes the conversation, reads and rewrites the session's state
// record and sets the slot phase. Test-fixture mode keeps the machine's
// effects (keeping the Mac awake) to their record lines; no gh is on PATH,
// so a "stop" judges the ending without asking GitHub and leaves the record
// to its live runner (this process).
//
// Hook/prompt and Hook/stop over True is the cost ratio to watch (goal: at
// most 5x); Version is the program's start-up floor, so Hook minus Version
// is the hook's own work. Compare the "real_time" columns: the children's
// time is not CPU time of this process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "proc/proc.hpp"
#include "runner/hook.hpp"
#include "state/state.hpp"

namespace {

using namespace trelvik;

constexpr std::string_view kSession = "0601_ab_hooked";

struct Fixture {
  std::optional<core::TempDir> dir;
  std::string context;
  std::string event;
  std::vector<std::string> env;
};

const Fixture& Hooked() {
  static const Fixture f = [] {
    Fixture fx;
    fx.dir.emplace(*core::TempDir::Create("hook-bench-"));
    const std::string root = fx.dir->path();
    const std::string dev = core::Join(root, "dev");
    const std::string sessions = core::Join(root, "plan/app/sessions");
    const std::string tmp = core::Join(root, "tmp");
    for (const std::string& d : {dev, sessions, tmp, core::Join(dev, "wt-" + std::string(kSession))})
      (void)core::MakeDirs(d);

    // The record as the runner wrote it when the tool started.
    const proc::Identity self = proc::Self();
    state::Record record = state::New();
    record.Set("Session", std::string(kSession));
    record.Set("Repo", "app");
    record.Set("Tool", "claude");
    record.Set("State", "running");
    record.Set("Bench", "studio");
    record.Set("Started", state::Stamp(context::SystemClock()));
    record.Set("Updated", state::Stamp(context::SystemClock()));
    record.Set("Branch", std::string(kSession));
    record.Set("Worktree", core::Join(dev, "wt-" + std::string(kSession)));
    record.Set("Attempt", "claude:" + std::string(kSession));
    record.Set("RunnerPid", std::to_string(self.pid));
    record.Set("RunnerStart", self.start);
    const std::string statePath = core::Join(sessions, std::string(kSession) + ".state.md");
    (void)state::Write(statePath, record, {});

    runner::HookContext ctx;
    ctx.Session = std::string(kSession);
    ctx.Repo = "app";
    ctx.RepoPath = core::Join(dev, "app");
    ctx.StatePath = statePath;
    ctx.DevRoot = dev;
    ctx.Notify = "none";
    ctx.Bench = "studio";
    ctx.RunnerPid = self.pid;
    for (const char* key : {"Session", "Repo", "Tool", "State", "Bench", "Started", "Branch", "Worktree",
                                   "Attempt", "RunnerPid", "RunnerStart"})
      ctx.Fields[key] = record.Get(key);
    fx.context = core::Join(root, "hook.json");
    (void)runner::WriteHookContext(fx.context, ctx);

    const std::string transcript = core::Join(root, "conversation.jsonl");
    (void)core::ReplaceFile(transcript,
                            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})"
                            "\n");
    fx.event = R"({"session_id":"s","transcript_path":")" + transcript + R"(","hook_event_name":"Stop"})";
    fx.env = {"HOME=" + root, "TMPDIR=" + tmp, "PATH=/usr/bin:/bin", "TRELVIK_TEST=1",
              "TRELVIK_TEST_RECORD=" + core::Join(root, "record")};
    return fx;
  }();
  return f;
}

// One child, spawned the same way for every benchmark: the event JSON on a
// pipe, output discarded, waited for.
void Spawn(benchmark::State& st, const std::string& program, const std::vector<std::string>& args) {
  const Fixture& fx = Hooked();
  core::RunOptions opts;
  opts.spawn.program = program;
  opts.spawn.args = args;
  opts.spawn.env = fx.env;
  opts.spawn.in = core::StdStream::Pipe();
  opts.spawn.out = core::StdStream::Null();
  opts.spawn.err = core::StdStream::Null();
  opts.stdin_data = fx.event;
  for (auto _ : st) {
    auto ran = core::Run(opts);
    if (!ran || !ran->status.Success()) {
      st.SkipWithError("the child failed");
      return;
    }
  }
}

void True(benchmark::State& st) { Spawn(st, "/bin/true", {}); }
BENCHMARK(True)->UseRealTime()->Unit(benchmark::kMillisecond);

// The program's own start-up floor: `trelvik version` does no work beyond
// loading and printing one line.
void Version(benchmark::State& st) { Spawn(st, TRELVIK_BINARY, {"version"}); }
BENCHMARK(Version)->UseRealTime()->Unit(benchmark::kMillisecond);

void Hook(benchmark::State& st, const char* event) {
  const Fixture& fx = Hooked();
  // The hook notes the conversation before anything else it does: a run
  // that did not note it measured a hook that gave up early.
  const std::string note = core::Join(fx.dir->path(), "tmp/trel-vik-launch/" + std::string(kSession) + ".conversation");
  (void)::unlink(note.c_str());
  Spawn(st, TRELVIK_BINARY, {"hook", "--context", fx.context, "--event", event});
  if (!core::Exists(note)) st.SkipWithError("the hook did not note the conversation");
}
BENCHMARK_CAPTURE(Hook, prompt, "prompt")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Hook, stop, "stop")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
