#pragma once
// Inner helpers of the settings file, reached by its tests. Not for other
// packages.

#include <optional>
#include <string>
#include <string_view>

namespace trelvik::maintain::detail {

// A key of `maintenance.md` in the form lines are matched by: surrounding
// white space removed, every run of white space, "_" or "-" removed, lower
// case ("Leftover_Days" and "leftoverdays" name the same setting).
std::string norm(std::string_view key);

// An optional sign followed by decimal digits and nothing else; none for any
// other text or one that does not fit an int.
std::optional<int> parseInt(std::string_view text);

}  // namespace trelvik::maintain::detail
