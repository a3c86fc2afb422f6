#pragma once
// Runs outside commands (git, gh and other command-line tools) to the end,
// with a time-out and empty input, and hands back their outcome as a plain
// record, never an error. git and gh get an environment in which they
// cannot stop to ask for credentials.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::nativecall {

// The outcome of one command.
struct Result {
  // Exit status; 127 when the command is not on the search path (nothing was
  // started); -1 when a signal ended it (also at the time-out); 1 when
  // starting or waiting for it failed otherwise.
  int Code = 0;
  std::vector<std::string> Lines;  // non-empty lines of standard output, untrimmed
  std::string Stdout;              // standard output exactly as printed
  std::string Err;                 // last non-blank line of standard error, trimmed
  bool TimedOut = false;           // the time-out had passed when the command ended
  std::string Stderr;              // standard error exactly as printed

  bool operator==(const Result&) const = default;
};

using Args = std::vector<std::string>;
using Env = std::vector<std::string>;  // "KEY=VALUE" entries

// The time-out of Run, Git, Start and StartIn.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(120);

// Runs `command` (looked up on PATH) in `dir` (the current folder when
// empty) with this process's environment followed by `extra_env`.
Result Run(const std::string& dir, const Env& extra_env, const std::string& command,
           const Args& args = {});
// Run of "git" with "-C", `repo`, then `args`.
Result Git(const std::string& repo, const Args& args = {});
// What a failed git command said, for a person: git's own first "error:" or
// "fatal:" line (the hints it prints after one only say how to mend by
// hand), else its last line of error text, else its output lines.
std::string GitWhy(const Result& r);
// `args` behind the options that make git look at every file itself. A
// file-system monitor hook (core.fsmonitor, in a worktree's or a repository's
// configuration) or the untracked cache lets git take an outside answer for
// what changed, and a hook that answers "nothing" hides every edit from
// status and from git worktree remove. The options reach the git commands
// git starts for submodules as well.
Args SeeingEveryFile(Args args);
// Runs with the given time-out and the given complete environment instead of
// this process's, in the current folder.
Result RunBounded(std::chrono::milliseconds timeout, const Env& env, const std::string& command,
                  const Args& args = {});

// A command running in the background. Copies share the one call.
class Call {
 public:
  // Blocks until the command has finished; every later call returns the
  // same result at once. Safe from several threads.
  const Result& Wait() const;

  struct State;  // shared with the thread that runs the command; made by StartIn
  explicit Call(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts Run of the same arguments on a thread of its own; returns at once.
Call StartIn(const std::string& dir, const Env& extra_env, const std::string& command,
             const Args& args = {});
// StartIn with no folder and no extra entries.
Call Start(const std::string& command, const Args& args = {});

// Whether `command` is found on the search path.
bool Have(const std::string& command);

// Whether git takes `name` as a branch name, by the rules of
// `git check-ref-format --branch`: never empty, never "HEAD" or "@", no
// leading "-", no control character, blank or any of ~ ^ : ? * [ \, no "..",
// no "@{", no empty part between slashes, no part that begins with "." or
// ends with ".lock", and no "." at the end. A name that passes can never
// be read by git or gh as an option.
bool IsBranchName(std::string_view name);

// The prompt-free environment for git and gh: no askpass programs, terminal
// prompts and credential dialogs off, and git's core.askPass emptied through
// GIT_CONFIG_COUNT unless an entry given that way already empties it.
Env NoPrompt(const Env& env);

// Applies the prompt-free environment to this process, and makes ssh run in
// batch mode unless the person chose an ssh command. Meant for the start of
// a process, before other threads run commands. Failures are ignored.
void SetNoPrompt();

// Replaceable seams. The source of further environment entries that every
// run adds for a command name (the default adds none); and whether git has
// core.sshCommand configured, asked by SetNoPrompt. Set them before commands
// run; an empty function restores the default.
using EnvSource = std::function<Env(const std::string& command)>;
void SetEnvSource(EnvSource source);
using SshCommandProbe = std::function<bool()>;
void SetSshCommandProbe(SshCommandProbe probe);

}  // namespace trelvik::nativecall
