#pragma once
// The command words of the two coding tools, Claude Code ("claude") and
// Codex ("codex"), for every way the bench runs them: headless, attended,
// unattended in a visible terminal. What the person is shown and what the
// runner executes come from these same functions, so the two never drift.
//
// The words never include the program itself: the caller puts "claude",
// "codex" or the item's program path in front. An empty model or effort is
// the tool's own choice and leaves its switch out. Only the exact tool word
// "claude" gets Claude Code's words; every other word gets Codex's.
//
// The session-start stages show them; the runner, which builds on the
// stages, executes them.

#include <string>
#include <string_view>
#include <vector>

namespace trelvik::plan {

using Words = std::vector<std::string>;

// Codex's access words: automatic approval and network access in the
// workspace sandbox.
Words CodexAccessArgs();

// A headless run, the first message on standard input.
Words HeadlessArgs(std::string_view tool, std::string_view session, std::string_view model,
                   std::string_view effort);

// An attended run, with a person at the keyboard.
Words AttendedArgs(std::string_view tool, std::string_view session, std::string_view model,
                   std::string_view effort);

// An unattended Codex run in a visible terminal, resuming conversation `id`
// when it is set, working in `folder` when that is set.
Words CodexWatchedArgs(std::string_view id, std::string_view model, std::string_view effort,
                       std::string_view folder);

// An unattended Claude Code run in a visible terminal, reporting through the
// hooks of `settings`; resumes conversation `id` when set (and then does not
// name the session), ends with the opening message when set.
Words WatchedArgs(std::string_view id, std::string_view session, std::string_view model,
                  std::string_view effort, std::string_view settings, std::string_view opening);

// The command line a person pastes into a shell to resume a visible Codex
// conversation: "codex " and the words of CodexWatchedArgs. A model or
// effort of "default" is left out; an empty id shows as "<session id>".
// A word the shell would not read back unchanged is written in POSIX single
// quotes, so a folder or id can never run anything when pasted.
std::string CodexResumeCommand(std::string_view id, std::string_view model, std::string_view effort,
                               std::string_view folder);

// The first message of an unattended Codex run in a visible terminal: the
// session's first message with line ends normalised, without the
// access-recovery paragraph of an ordinary Codex start and trailing white
// space, followed by the "Codex bench access:" paragraph.
std::string CodexWatchedPrompt(std::string_view text);

}  // namespace trelvik::plan
