#pragma once
// The background job: a detached copy of the program running `background`,
// started by the launcher's after-menu hook at most once per 10 minutes per
// coding folder. It lowers its priority and runs the background steps of
// the table of entry points, one after another.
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
#include "launcher/entries.hpp"
#include "launcher/launcher.hpp"

namespace trelvik::cli::detail {

// How long a background start keeps the next one away.
inline constexpr std::chrono::seconds kBackgroundEvery{600};

// The after-menu hook's start of the background job, when it is due and
// the program's table has background steps. Fails silently at every step.
void startBackground(const launcher::Env& e);
// The same at the moment `now`, with the background steps of `entries`.
void startBackground(const launcher::Env& e, core::Time now, const launcher::Table& entries);

// The `background` subcommand with the words after "background": runs the
// background steps of the program's table (of `entries`) in `ctx`, in
// order, under the guard "background"; always answers 0.
int background(const context::Context& ctx, std::span<const std::string> words);
int background(const context::Context& ctx, std::span<const std::string> words, const launcher::Table& entries);

// The record handed to tool hooks and background jobs: the bench found from
// the `benchfile` value (or the usual search), silently none when it cannot
// be found or read. Interactive only when asked for and the console is.
launcher::Env env(const flags& f, bool interactive);

// The prompt reader of that record: prints the prompt and ": " and reads one
// line from the shared input reader; none when standard input is not a
// terminal or nothing could be read.
std::optional<std::string> readLine(std::string_view prompt);

}  // namespace trelvik::cli::detail
