#pragma once
// The person's persistent user PATH value, which machine setup extends with
// the program's folders. On this platform the value lives only in a stand-in
// file named by TRELVIK_USER_PATH_FILE (entries separated by ":"), or in the
// test record in test-fixture mode. RefreshPath brings newly added entries
// into this process's own PATH so that tools installed a moment ago are
// found without a new shell.

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::effects {

// The stand-in file's path (TRELVIK_USER_PATH_FILE), empty when unset.
std::string UserPathStandIn();

// The separator of the user PATH value: ":" with a stand-in file, else ";"
// (the stored Windows form).
std::string UserPathSeparator();

// The user PATH value. A missing stand-in file reads as empty; in test-fixture
// mode without one the value is empty; otherwise there is no value here.
Result<std::string> ReadUserPath();

// Replaces the user PATH value with `value` as given. In test-fixture mode
// without a stand-in file the value goes to the "userpath" record.
Status WriteUserPath(std::string_view value);

// `entry` with every %NAME% naming a set environment variable replaced by its
// value; other references, lone "%" and "%%" stay as written.
std::string ExpandWindowsVars(std::string_view entry);

// Appends to this process's PATH every entry of the user PATH value that it
// lacks (compared without trailing slashes and ignoring case), each passed
// through `expander` (none: ExpandWindowsVars) and trimmed. Entries are only
// added, never removed or moved. Not safe against other threads reading or
// changing the environment at the same moment.
using PathExpander = std::function<std::string(std::string_view)>;
void RefreshPath(const PathExpander& expander = {});

}  // namespace trelvik::effects
