#include "effects/pkg.hpp"

#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"

namespace trelvik::effects {
namespace {

// Entries appended to the environment of every captured or attached run so
// that npm and its kind do not print update notices.
constexpr const char* kNoNotifier[] = {"NO_UPDATE_NOTIFIER=1", "npm_config_update_notifier=false"};

// The program as it is executed: a name with a "/" as given, else found on
// PATH.
Result<std::string> Resolve(std::string_view program) {
  if (auto found = core::LookPath(program)) return *found;
  return Fail("\"" + std::string(program) + "\" was not found on PATH");
}

}  // namespace

namespace detail {

std::vector<std::string> quietEnv() {
  std::vector<std::string> env = core::CurrentEnviron();
  env.insert(env.end(), std::begin(kNoNotifier), std::end(kNoNotifier));
  env.emplace_back("NO_COLOR=1");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

Captured capture(std::chrono::milliseconds timeout, std::string_view program,
                 const std::vector<std::string>& args) {
  auto path = Resolve(program);
  if (!path) return {1, path.error().message};

  core::RunOptions run;
  run.spawn.program = *path;
  run.spawn.argv0 = std::string(program);
  run.spawn.args = args;
  run.spawn.env = quietEnv();
  run.spawn.in = core::StdStream::Null();
  run.spawn.out = core::StdStream::Pipe();
  run.spawn.err = core::StdStream::ToStdout();  // one buffer, in the order written
  run.spawn.group = core::ProcessGroup::kNew;   // the time-out kills all it started
  run.timeout = timeout;

  auto ran = core::Run(run);
  if (!ran) return {1, ran.error().message};
  Captured out{ran->status.Code(), core::CrLfToLf(ran->out)};
  return out;
}

}  // namespace detail

Captured Package(std::string_view program, const std::vector<std::string>& args) {
  if (TestMode()) {
    auto canned = detail::answer("pkg", program, args);
    return {canned.code, std::move(canned.output)};
  }
  return detail::capture(detail::kPackageTimeout, program, args);
}

Captured Probe(std::string_view program, const std::vector<std::string>& args) {
  if (TestMode()) {
    auto canned = detail::answer("probe", program, args);
    return {canned.code, std::move(canned.output)};
  }
  return detail::capture(detail::kProbeTimeout, program, args);
}

int Attached(std::string_view kind, std::string_view program, const std::vector<std::string>& args) {
  if (TestMode()) {
    Record(kind, Joined(program, args));
    return Fails(kind) ? 1 : 0;
  }
  constexpr int kDidNotStart = 127;
  auto path = Resolve(program);
  if (!path) return kDidNotStart;

  core::SpawnOptions spawn;
  spawn.program = *path;
  spawn.argv0 = std::string(program);
  spawn.args = args;
  spawn.env = core::CurrentEnviron();
  spawn.env->insert(spawn.env->end(), std::begin(kNoNotifier), std::end(kNoNotifier));
  spawn.in = core::StdStream::Inherit();
  spawn.out = core::StdStream::Inherit();
  spawn.err = core::StdStream::Inherit();
  // It stays in our process group so that the terminal's Ctrl-C reaches it.
  spawn.group = core::ProcessGroup::kInherit;

  auto child = core::Child::Spawn(spawn);
  if (!child) return kDidNotStart;
  auto status = child->Wait();
  if (!status) return 1;
  return status->Code();
}

}  // namespace trelvik::effects
