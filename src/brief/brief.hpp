#pragma once
// Reading session files (briefs): the key-colon-value header fields, the
// first message in the "## Launcher" section, the grammar of session names,
// and the few field values whose grammar every reader shares (Repo, After,
// Owns, Superseded by).
//
// A brief is written by people and coding tools, so nothing here fails: any
// text gives some answer. In field values and the launcher text, bytes that
// are not valid UTF-8 come out as U+FFFD. Everything is stateless and safe to
// call from many threads at once.

#include <concepts>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::brief {

// Header fields: normalised key -> trimmed value. A key is normalised by
// removing white space, "_" and "-" and lower-casing, so "Superseded by",
// "superseded-by" and "SupersededBy" are all `supersededby`.
class Fields : public std::map<std::string, std::string, std::less<>> {
 public:
  using std::map<std::string, std::string, std::less<>>::map;

  // The value of the first key, in the order given, that is present with a
  // non-empty value; "" when none is. Keys are passed already normalised
  // ("repo", "repos"); Get does not normalise them.
  template <std::convertible_to<std::string_view>... Keys>
  std::string Get(const Keys&... keys) const {
    const std::string_view list[] = {std::string_view(keys)...};
    return first(list);
  }

 private:
  std::string first(std::span<const std::string_view> keys) const;
};

// Whether some line is a "## Brief" heading.
bool HasBriefHeading(std::string_view text);

// The header fields of a session file: those of its "## Brief" section, then
// the field lines of the whole text for keys the section did not give.
Fields ReadHeader(std::string_view text);

// The field reader ReadHeader applies to a list of lines: field lines,
// several fields on one line, continuation lines and repeated keys.
Fields ConvertFieldLines(std::span<const std::string_view> lines);
Fields ConvertFieldLines(std::span<const std::string> lines);

// The first message for the coding tool: the "## Launcher" section without
// quote markers and rule lines, trimmed; "" when there is no such section.
std::string LauncherText(std::string_view text);

// The bare repository name a Repo value names: "owner/name",
// "https://host/owner/name.git", "git@host:owner/name.git" and
// "`name` (remark)" all give "name".
std::string RepoToken(std::string_view value);

// The session names mentioned in a value (an After field, say), each once,
// in order of first mention. Empty for "none", "n/a", "-" and the like.
std::vector<std::string> AfterNames(std::string_view value);

// The repository-relative paths an Owns value claims, lower-cased, with "/"
// separators and no leading "./" or trailing "/". Empty ("no list") when the
// value is empty, claims the whole repository or is not readable as paths:
// such a claim can never be proved disjoint from another.
std::vector<std::string> OwnsPaths(std::string_view value);

// Whether some path of `a` equals a path of `b` or lies inside it, or the
// other way round. Exact comparison; two empty lists do not overlap.
bool OwnsOverlap(std::span<const std::string> a, std::span<const std::string> b);

// The parts of a session name "DATE_OWNER_TITLE". A 6-digit date is given as
// its last 4 digits; a name without a valid owner tag has an empty Owner; a
// name without a date is all Title.
struct NameParts {
  std::string Date;   // 4 digits or empty
  std::string Owner;  // 1 to 4 letters, 3 digits, or empty
  std::string Title;
};
NameParts SplitName(std::string_view name);

// Whether a name begins like a session name: 4 to 6 digits and "_".
bool LooksLikeSession(std::string_view name);

// Whether the brief carries a "Superseded by" field (whatever its value),
// and the first session name that value mentions ("" when none).
struct Supersession {
  bool Superseded = false;
  std::string Replacement;
};
Supersession Superseded(const Fields& fields);

namespace detail {

// Line ends made plain ("\r\n" -> "\n") and invalid UTF-8 replaced.
std::string normalize(std::string_view text);

// The key as Fields stores it.
std::string normalizeKey(std::string_view key);

// The pieces of a line that holds several fields ("Repo: x · Tool: claude").
// Every line gives at least one piece; pieces are not trimmed.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace detail
}  // namespace trelvik::brief
