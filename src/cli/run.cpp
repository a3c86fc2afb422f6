/*
 * Turns the parsed words of `run` into the runner's argument record and runs the session under a
 * recovery guard labelled "run <session>". The two-argument form parses the words and hands the
 * record to runner::Run. The three-argument form takes any runner, which lets a caller see the
 * record it receives.
 */
#include "cli/run.hpp"

#include "launcher/launcher.hpp"
#include "runner/runner.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {

// Values are copied as they are. A boolean switch becomes a name in Flags only when its value is
// true, so a false switch is absent, just like one never given.
runner::Args runnerArgs(const flags& f) {
  runner::Switches switches;
  switches.Values.insert(f.vals.begin(), f.vals.end());
  for (const auto& [key, given] : f.bools)
    if (given) switches.Flags.insert(key);
  switches.Positional = f.pos;
  return runner::ArgsFrom(switches);
}

int runRunner(const context::Context& ctx, const flags& f, const SessionRunner& run) {
  runner::Args args = runnerArgs(f);
  // An empty Session stops before any guard is set: the message is printed, kUsageStatus is
  // returned and `run` is never called.
  if (args.Session.empty()) {
    ui::Println(runner::kNeedsSession);
    return runner::kUsageStatus;
  }
  // The label is built before the lambda because `args` is moved into `run` inside it.
  const std::string place = "run " + args.Session;
  return launcher::Recover(ctx, place, [&] { return run(std::move(args)); });
}

int runRunner(const context::Context& ctx, std::span<const std::string> words) {
  return runRunner(ctx, parse(words), [&ctx](runner::Args args) { return runner::Run(ctx, std::move(args)); });
}

}  // namespace trelvik::cli::detail
