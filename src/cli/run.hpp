#pragma once
// The `run` subcommand: one session's runner. Its switches become the
// runner's record, and the runner runs under the panic guard named after
// the session.

#include <functional>
#include <span>
#include <string>

#include "cli/flags.hpp"
#include "context/context.hpp"
#include "runner/args.hpp"

namespace trelvik::cli::detail {

// The `run` subcommand with the words after "run": the runner in `ctx`.
int runRunner(const context::Context& ctx, std::span<const std::string> words);

// What runs the session once its switches were read.
using SessionRunner = std::function<int(runner::Args)>;

// The body of `run` with the parsed words and the runner to hand the
// record to: refuses a missing session name with status 2, otherwise runs
// `run` under the guard "run <session>" of `ctx` and returns its status.
int runRunner(const context::Context& ctx, const flags& f, const SessionRunner& run);

// The runner's record from the parsed words.
runner::Args runnerArgs(const flags& f);

}  // namespace trelvik::cli::detail
