#pragma once
// Inner helpers of the require package, reached by its tests. Not for other
// packages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "require/require.hpp"

namespace trelvik::require::detail {

// --- Versions and constraints ----------------------------------------------------

// A version number; a pre-release or build suffix is dropped, so 1.2.3-rc.1
// and 1.2.3 are the same version.
struct version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // -1, 0 or +1: major, then minor, then patch decide.
  int cmp(const version& other) const;
  // Always three parts: "1.2.0", never "1.2".
  std::string String() const;

  bool operator==(const version&) const = default;
};

// A version as read from a text, with the number of numeric parts the text
// gave (1 to 3; 0 when it is no version).
struct Parsed {
  version v;
  int count = 0;
  bool ok = false;
};
Parsed parseVersion(std::string_view text);

// The smallest version above every version that agrees with `v` on its
// first `count` parts.
version bump(const version& v, int count);

// One condition of an alternative: op is "=", ">=", ">", "<=" or "<".
struct cond {
  std::string op;
  version v;

  bool operator==(const cond&) const = default;
};

// A constraint: it holds when one alternative holds, and an alternative when
// all its conditions hold. No alternatives at all means any version.
using Alternatives = std::vector<std::vector<cond>>;

// The alternatives of a constraint text, or nothing when it cannot be read.
std::optional<Alternatives> parse(std::string_view constraint);

// --- Repository scans ------------------------------------------------------------

// A regular file's text (not through a link, at most 1 MiB) with CR LF
// turned into LF.
Result<std::string> readSmall(const std::string& path);
// A regular file that is not a link stands at `path`.
bool isFile(const std::string& path);

// The needs a repository's folder and its direct subfolders pin.
std::vector<Need> repoNeeds(std::string_view name, const std::string& path);
// The needs one folder pins; `label` starts every source.
std::vector<Need> folderNeeds(const std::string& folder, std::string_view label);
// " (engines.node <value>)", or nothing for an empty value.
std::string engineNote(std::string_view node);

// --- Plans -----------------------------------------------------------------------

// The conflict among a tool's needs, or nothing when one version meets
// every readable pin.
std::optional<Conflict> conflictOf(std::string_view tool, const std::vector<Need>& needs);
// The versions the conflict test tries, as sorted texts.
std::vector<std::string> candidates(const std::vector<Need>& needs);
// The needs without repeats (same tool, constraint and source), first kept.
std::vector<Need> dedupeNeeds(const std::vector<Need>& needs);

}  // namespace trelvik::require::detail
