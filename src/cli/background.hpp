#pragma once
// The background job: a detached copy of the program running `background`,
// started by the launcher's after-menu hook at most once per 10 minutes per
// coding folder. It lowers its priority and runs the background jobs that
// the start-up wiring registered, one after another.
//
// Also here: the record every tool hook and background job receives, built
// from a command line's switches, and its prompt reader.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "core/timefmt.hpp"
#include "launcher/launcher.hpp"

namespace trelvik::cli::detail {

// How long a background start keeps the next one away.
inline constexpr std::chrono::seconds kBackgroundEvery{600};

// One background job.
using BackgroundJob = std::function<void(const launcher::Env&)>;

// The background jobs, in the order they run; filled by the start-up wiring.
extern std::vector<BackgroundJob> backgroundJobs;

// The after-menu hook's start of the background job, when it is due. Fails
// silently at every step.
void startBackground(const launcher::Env& e);
// The same at the moment `now`.
void startBackground(const launcher::Env& e, core::Time now);

// The `background` subcommand with the words after "background": runs every
// background job under the guard "background"; always answers 0.
int background(std::span<const std::string> words);

// The record handed to tool hooks and background jobs: the bench found from
// the `benchfile` value (or the usual search), silently none when it cannot
// be found or read. Interactive only when asked for and the console is.
launcher::Env env(const flags& f, bool interactive);

// The prompt reader of that record: prints the prompt and ": " and reads one
// line from the shared input reader; none when standard input is not a
// terminal or nothing could be read.
std::optional<std::string> readLine(std::string_view prompt);

}  // namespace trelvik::cli::detail
