#pragma once
// The exit statuses of trelvik, shared by every subcommand.

namespace trelvik::cli {

inline constexpr int kExitOK = 0;
// A failure or a refusal.
inline constexpr int kExitFailure = 1;
// The command line itself was wrong.
inline constexpr int kExitUsage = 2;
// The launcher's canned test replies ran out.
inline constexpr int kExitRepliesRanOut = 3;
// An unexpected error was caught, logged and reported.
inline constexpr int kExitUnexpected = 70;
// The tray server hands over to an updated program (the menu-bar app starts
// a new child); also heavy when the wait for its lease gave up.
inline constexpr int kExitHandOver = 75;
// heavy or wait could not start the command.
inline constexpr int kExitCannotStart = 127;
// A runner was stopped by a signal while it waited.
inline constexpr int kExitSignalled = 130;

}  // namespace trelvik::cli
