/*
 * Runs a tool's binary under a time limit and reports its output and how it ended, with two
 * readiness checks built on top. RunTool resolves the program, starts it in a folder with a
 * cleaned environment and no stdin, and classifies the result. CodexQueueOK runs the help probe
 * once per process to check that "codex queue" accepts --thread and --message.
 */
#include "portal/tools.hpp"

#include <mutex>

#include "core/subprocess.hpp"
#include "effects/detached.hpp"
#include "portal/requests.hpp"
#include "toolcfg/ready.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::portal {
namespace {

// Time limit for the "codex queue --help" probe.
constexpr std::chrono::seconds kProbeLimit{10};

}  // namespace

ToolRun RunTool(std::chrono::seconds limit, const std::string& folder, const std::string& tool,
                const std::vector<std::string>& args) {
  const std::string found = toolcfg::Binary(tool);
  core::RunOptions run;
  run.spawn.program = found.empty() ? tool : toolcfg::Direct(found);
  // A name without a slash is searched for, and a failed lookup returns its error as Failure
  // before anything starts.
  if (run.spawn.program.find('/') == std::string::npos) {
    // Not found: the bare name, looked up as any start would.
    auto resolved = core::ResolveProgram(run.spawn.program);
    if (!resolved) return {.Failure = resolved.error().message};
    run.spawn.program = *resolved;
  }
  run.spawn.args = args;
  run.spawn.env = effects::CleanToolEnv(core::CurrentEnviron());
  run.spawn.dir = folder;
  run.spawn.in = core::StdStream::Null();
  run.spawn.out = core::StdStream::Pipe();
  // stderr is merged into stdout, so Output holds both, and help text printed on either stream
  // counts for the probe.
  run.spawn.err = core::StdStream::ToStdout();
  run.timeout = limit;
  auto done = core::Run(run);
  if (!done) return {.Failure = done.error().message};
  ToolRun out{.Output = std::move(done->out)};
  // A timeout is reported before a signal, and a signal before a non-zero exit; Output is kept in
  // every case.
  if (done->timed_out) {
    out.Failure = "did not finish in " + detail::Duration(limit);
  } else if (done->status.signaled) {
    out.Failure = "signal " + std::to_string(done->status.signal);
  } else if (done->status.code != 0) {
    out.Failure = "exit status " + std::to_string(done->status.code);
  }
  return out;
}

namespace detail {

bool ProbeCodexQueue() {
  if (toolcfg::Binary("codex").empty()) return false;
  const ToolRun help = RunTool(kProbeLimit, "", "codex", {"queue", "--help"});
  return help.OK() && help.Output.find("--thread") != std::string::npos &&
         help.Output.find("--message") != std::string::npos;
}

}  // namespace detail

bool CodexQueueOK() {
  static std::once_flag once;
  static bool ok = false;
  // The probe runs at most once, even across threads, and later calls return the cached answer
  // even if codex appears afterwards.
  std::call_once(once, [] { ok = detail::ProbeCodexQueue(); });
  return ok;
}

std::string ToolState(const std::string& tool) {
  // A missing binary is reported before sign-in state is looked at.
  if (toolcfg::Binary(tool).empty()) return "missing";
  if (!toolcfg::SignedIn(tool)) return "signed-out";
  return "ready";
}

}  // namespace trelvik::portal
