// The process table on macOS: `/bin/ps -axo pid=,ppid=,time=` (the "=" in
// the column list suppresses the header). This table carries no start times.

#include "core/subprocess.hpp"
#include "proc/kernel.hpp"

namespace trelvik::proc::detail {

Result<std::vector<Info>> KernelSnapshot() {
  core::RunOptions run;
  run.spawn.program = "/bin/ps";
  run.spawn.args = {"-axo", "pid=,ppid=,time="};
  run.spawn.out = core::StdStream::Pipe();
  const core::RunResult result = TRY(core::Run(run));
  if (!result.status.Success()) {
    return Fail(result.status.signaled ? "/bin/ps: killed by signal " + std::to_string(result.status.signal)
                                       : "/bin/ps: exit status " + std::to_string(result.status.code));
  }
  return parseSnapshot(result.out);
}

}  // namespace trelvik::proc::detail
