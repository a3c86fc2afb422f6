#pragma once
// The `tray` subcommand: the menu bar from the main program's side. With
// --stdio the process is the tray server that the menu-bar app runs as its
// child; --status, --quit, --startup and --reinstalled report on, stop and
// set up the menu bar from a terminal; with no switch it opens the app.

#include <memory>
#include <span>
#include <string>

#include "benchfile/bench.hpp"
#include "cli/flags.hpp"
#include "context/context.hpp"
#include "core/error.hpp"
#include "devwork/dispatcher.hpp"
#include "devwork/journal.hpp"
#include "launcher/launcher.hpp"
#include "tray/controller.hpp"

namespace trelvik::cli::detail {

// The `tray` subcommand with the words after "tray".
int trayCommand(const context::Context& ctx, std::span<const std::string> words);

// The bench of the `benchfile` switch (or the one found from here): its
// BENCH.md path and configuration, with the coding folder and name filled
// in when the file leaves them empty.
struct FoundBench {
  std::string Path;
  std::shared_ptr<benchfile::Config> Config;
};
Result<FoundBench> benchFor(const flags& f);

// The remote-work dispatcher the tray server hosts for the bench with the
// development settings `cfg`: the development client for their origin,
// signing with the bench's enrolled key; the brief verification of the
// bench and headless runners of `self`. Fails when the bench is not
// enrolled or the origin makes no client.
Result<std::shared_ptr<devwork::Dispatcher>> dispatcherFor(const FoundBench& bench, const std::string& self,
                                                           const devwork::Config& cfg);

// The tray log, "trelvik-tray.log" in the shared log folder: lines of the
// local date and time and the message, appended whole from any task. When
// the file cannot be opened the lines go to standard error.
tray::Logf openTrayLog();

// Serves the tray protocol on `in` and `out` for the bench; 0, 1 or 75.
int trayServe(const FoundBench& bench, const std::string& self, tray::Logf logf, int in, int out);

// The background job's step: opens the menu-bar app when start at sign-in
// is on and it is not running.
void trayJob(const context::Context& ctx, const launcher::Env& e);

}  // namespace trelvik::cli::detail
