#pragma once
// Claude Code's hook command. A runner that runs Claude Code unattended in a
// visible terminal tab does not read the tool's output: it starts Claude
// Code with a settings file whose hooks run this program's `hook`
// subcommand at every submitted prompt ("prompt") and at every turn end
// ("stop"). Each hook run is a short process of its own that learns from the
// hook context file, written by the runner just before the tool starts,
// which session and run it serves, and keeps the session's state record and
// slot phase in step with the turns.
//
// A hook run never fails Claude Code's turn: it prints nothing and its exit
// status is always 0.

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "core/error.hpp"

namespace trelvik::limits {
struct Event;
}

namespace trelvik::runner {

// What the runner tells its hook runs, stored as the hook context file
// (JSON, members in this order) in the shared log folder.
struct HookContext {
  std::string Session;    // the session name
  std::string Repo;       // the repository as the runner was given it
  std::string RepoPath;   // the session's clone
  std::string StatePath;  // the session's state record
  std::string DevRoot;    // the bench's coding folder
  std::string Notify;     // the run's notice channel; "none" turns notices off
  std::string Bench;      // the bench's name
  int RunnerPid = 0;      // the runner that wrote the file
  // The runner's record of this run when the tool starts, canonical key to
  // value, Attempt and Transcript already set.
  std::map<std::string, std::string> Fields;
  // The stored record the run found when it began (the launcher's record of
  // this start), canonical key to value; empty when it found none. While
  // nobody else has written it, it is this run's: the run's own first write
  // may have failed on a full disk.
  std::map<std::string, std::string> Found;

  bool operator==(const HookContext&) const = default;
};

// Writes the context as a JSON object indented by two blanks (Fields and
// Found in ascending key order, Found only when it holds a field), mode
// 0644, replacing any file at `path` whole.
Status WriteHookContext(const std::string& path, const HookContext& context);

// Reads a context file back. Fails when the file cannot be read, is not
// valid JSON, or a member has the wrong type; missing members stay empty.
Result<HookContext> ReadHookContext(const std::string& path);

// The shell command line of one hook, as the settings file gives it to
// Claude Code, which runs it through a shell: `program` (this program's
// path), "hook", "--context", the context path, "--event" and the event
// word, every word in POSIX single quotes. The context path holds the
// session name, which comes from a file name in the shared planning folder:
// quoted this way no character of it can run a command or split the word.
std::string HookShellCommand(std::string_view program, std::string_view context, std::string_view event);

// One hook run: the context file path, the event word ("prompt" starts a
// turn; every other word, "stop" as Claude Code sends it, ends one) and the
// event JSON of Claude Code on `input`; the record is stamped by the
// context's clock and offered to its record observer. Always returns 0.
int Hook(const context::Context& ctx, const std::string& context, std::string_view event, std::istream& input);

// The `hook` subcommand's switches.
struct HookArgs {
  std::string Context;  // --context
  std::string Event;    // --event, in any letter case
};

// The `hook` subcommand: Hook with the event word lower-cased and this
// process's standard input. Always returns 0.
int HookCommand(const context::Context& ctx, const HookArgs& args);

namespace detail {

// The key under which a limit event is recorded in a record's Limit field:
// its ID when it has one, else its kind, "|", its scope, "|" and its reset
// time as a bench stamp.
std::string eventKey(const limits::Event& event);

}  // namespace detail
}  // namespace trelvik::runner
