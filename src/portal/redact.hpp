#pragma once
// Texts that leave the bench (replies to the portal, status reports, notices)
// are often cut from a tool's output or a transcript and can hold
// credentials. Redact runs them through one fixed, ordered table of patterns
// that replaces each credential with "[redacted]"; Plain turns terminal
// output into plain text of bounded length.
//
// All three keep no state and may run on any number of threads at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::portal {

// The text with every credential the table knows replaced by "[redacted]",
// the table's entries applied in order, each to the result of the one before.
// Invalid UTF-8 comes back repaired (each bad byte as U+FFFD), so that a
// stray byte cannot hide the credential around it from the patterns.
std::string Redact(std::string_view text);

// The lines redacted as one text by Redact (so that a key block across lines
// goes whole) and cut into lines again: a block becomes one "[redacted]"
// line, so the answer can be shorter than the given lines, which are not
// changed.
std::vector<std::string> RedactAll(const std::vector<std::string>& lines);

// The text without terminal control sequences, operating-system commands and
// carriage returns, without trailing blanks and tabs, and, when more than
// `limit` characters (code points) remain, its first `limit` characters
// followed by "…".
std::string Plain(std::string_view text, size_t limit);

}  // namespace trelvik::portal
