#pragma once
// The one place where trelvik acts on the machine. In test-fixture mode
// (TRELVIK_TEST exactly "1") every effect appends one line to its kind's
// record file instead of acting; forced failures and canned answers let a
// test steer the outcome. This header holds that ground and the shared log
// folder; the effects themselves live beside it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::effects {

// True when TRELVIK_TEST is exactly "1" (read at every call).
bool TestMode();

// The test-fixture switch TRELVIK_TEST_<name> (read at every call, so a
// test may change it between calls); none when it is not set. The
// switches are read through these two and nowhere else.
std::optional<std::string> Switch(std::string_view name);
// The same, empty when it is not set.
std::string SwitchText(std::string_view name);

// The temporary folder: TMPDIR, else "/tmp".
std::string TempRoot();

// The record folder: TRELVIK_TEST_RECORD, else "trel-vik-test-effects" in
// the temporary folder.
std::string RecordDir();

// Appends `detail` as one line to "<kind>.log" in the record folder, each
// run of CR/LF in it folded to one blank. Never fails: a line that cannot be
// written is lost.
void Record(std::string_view kind, std::string_view detail);

// True when TRELVIK_TEST_FAIL names `kind` (pieces split at runs of commas
// and white space, compared exactly).
bool Fails(std::string_view kind);

// The shared log folder: TRELVIK_LOG_DIR, else "trel-vik-launch" in the
// temporary folder; created on demand. The folder holds files that later
// run or steer a coding tool, so it must be this user's own: a folder that
// is a symbolic link, belongs to another user or is writable by group or
// others is refused with the reason. Without TMPDIR on Linux (a shared
// "/tmp") the folder's name gets this user's id appended and it is created
// with mode 0700.
Result<std::string> LogDir();

// Creates `path` new (exclusive, never through an existing name or link)
// with `data` and `mode`. For the files in the log folder that steer a tool.
Status CreateNew(const std::string& path, std::string_view data, int mode = 0600);

// The display form of a command: the program's base name without its last
// extension, then the arguments, joined by blanks ("brew install gh").
std::string Joined(std::string_view program, const std::vector<std::string>& args);

// A line-based text error of the platform stand-ins (the message is the text).
Error ErrStartup(std::string text);

namespace detail {
struct Answer {
  int code = 1;
  std::string output;
};

// The canned answer for a command's display form from TRELVIK_TEST_PKG. A
// rule is "<display form> => <answer>" and answers with exit code 0; a rule
// written "<display form> =<code>> <answer>" (say " =1> ", code 0 to 255)
// answers with that exit code, for a command that fails and still prints
// something. The earliest separator on the line counts.
std::optional<Answer> fixture(std::string_view display);

// Records the display form under `kind` and answers from the canned file:
// the rule's code and answer when one matches, else code 1 and no output.
Answer answer(std::string_view kind, std::string_view program, const std::vector<std::string>& args);
}  // namespace detail

}  // namespace trelvik::effects
