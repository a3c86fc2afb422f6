#pragma once
// Inner helpers of the models package, reached by its tests. Not for other
// packages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.hpp"

namespace trelvik::models::detail {

// The key a word is compared by: lower-cased, with everything but a-z and
// 0-9 removed ("Claude Opus 5.5" gives "claudeopus55").
std::string key(std::string_view word);

// A word matched among entries: either the one entry it names, or the
// current entries whose family word it is (none, or two and more).
struct Match {
  std::optional<Entry> Answer;
  std::vector<Entry> Candidates;
};
Match find(std::string_view word, const std::vector<Entry>& entries);

// Whether `tool` takes the effort word.
bool takes(std::string_view tool, std::string_view effort);

}  // namespace trelvik::models::detail
