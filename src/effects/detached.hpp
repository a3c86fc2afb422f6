#pragma once
// Starting programs that are not simple queries: detached children that
// outlive this process and write to a log file, a quiet start, a foreground
// run on the person's terminal, and replacing this program after an update.
// Also the cleaned environment that every coding-tool child gets, and
// keeping the Mac awake while a process lives.
//
// In test-fixture mode each effect writes its record line instead of acting
// (a detached start acts for real when TRELVIK_TEST_DETACH is "1").

#include <string>
#include <vector>

#include "core/error.hpp"

namespace trelvik::effects {

// Starts `program` (looked up on PATH when it holds no "/") with `args` in a
// session of its own, without a controlling terminal, in `dir` (empty: this
// process's folder), with standard input empty and standard output and error
// appended to `log_path` (its folder and the file are created as needed).
// The environment is this process's, cleaned by CleanToolEnv.
//
// The child is started through a short-lived intermediate process, so from
// its first moment it is an orphan that the system reaps when it ends; this
// process never waits for it and it never lingers as a zombie that would
// still pass a liveness check. Returns the child's pid (0 in test-fixture
// mode, where only the "detached" record line is written).
Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& log_path, const std::string& dir);

// StartDetached with `extra_env` after the cleaned environment (a later
// entry wins over an inherited one of the same name), for a child that stays
// this process's own: a thread of this process waits for its end.
Result<int> StartDetachedReaped(const std::string& program, const std::vector<std::string>& args,
                                const std::string& log_path, const std::string& dir,
                                const std::vector<std::string>& extra_env);

// Runs `program`, found on PATH, attached to this process's standard input,
// output and error with the inherited environment, and waits. Returns 0 on
// success, the exit status, -1 when a signal ended it, 127 when the program
// is not on PATH and 1 for any other failure. Test-fixture mode records a
// "foreground" line and returns 0.
int RunForeground(const std::string& program, const std::vector<std::string>& args);

// Replaces this process with `program`, passing on this process's arguments
// after its own name and its environment followed by `extra_env` (which wins
// over an inherited entry of the same name). Does not return on success.
// Test-fixture mode records a "reexec" line and returns at once.
Status Reexec(const std::string& program, const std::vector<std::string>& extra_env);

// `env` without the coding tools' own variables: names starting with
// CLAUDECODE or CLAUDE_ are dropped, except CLAUDE_CONFIG_DIR,
// CLAUDE_CODE_GIT_BASH_PATH, CLAUDE_CODE_USE_BEDROCK, CLAUDE_CODE_USE_VERTEX,
// CLAUDE_CODE_USE_FOUNDRY and CLAUDE_CODE_OAUTH_TOKEN. Order is kept.
std::vector<std::string> CleanToolEnv(const std::vector<std::string>& env);

// Keeps the Mac awake while process `pid` lives, under `key` (a session's
// name): starts caffeinate watching that pid and notes the keeper's pid in
// the key's marker "<key>.awake" in the log folder. False when the key is
// already held by a live keeper, or nothing could be started or noted.
bool AwakeHold(const std::string& key, int pid);

// Ends the hold of `key`: removes its marker and stops the keeper when the
// marker's pid is still a caffeinate process. True when a live holder was
// found (even when that pid now belongs to another program, which is left
// alone).
bool AwakeRelease(const std::string& key);

namespace detail {

// The shared body of StartDetached and StartDetachedReaped.
Result<int> startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& log_path, const std::string& dir,
                          const std::vector<std::string>& extra_env, bool reap);

// Starts `program` in a session of its own with the standard streams on the
// null device and the inherited environment, never waited for (and reaped by
// the system, like StartDetached). Records nothing. True when it started.
bool startQuiet(const std::string& program, const std::vector<std::string>& args,
                const std::string& dir);



// The path of `key`'s keep-awake marker in the log folder.
Result<std::string> awakeMarker(const std::string& key);

// The live pid in `key`'s marker, or 0 when there is none.
int heldPid(const std::string& key);

// This process's own command-line arguments after its program name.
std::vector<std::string> currentArgs();

}  // namespace detail
}  // namespace trelvik::effects
