#include "cli/flags.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"

namespace trelvik::cli::detail {

std::string flags::val(std::string_view key) const {
  auto it = vals.find(key);
  return it == vals.end() ? std::string() : it->second;
}

bool isBoolSwitch(std::string_view key) {
  return std::find(boolSwitches.begin(), boolSwitches.end(), key) != boolSwitches.end();
}

std::string switchKey(std::string_view name) {
  std::string bare;
  bare.reserve(name.size());
  for (char c : name)
    if (c != '-') bare.push_back(c);
  return core::Lower(bare);
}

std::optional<long long> parseInt(std::string_view word) {
  // from_chars takes a leading "-" but not a "+"; a "+" must still be
  // followed by a digit ("+-3" is not a number).
  if (word.starts_with('+')) {
    word.remove_prefix(1);
    if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  }
  long long value = 0;
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

namespace {

bool isPositional(std::string_view word) {
  return !word.starts_with('-') || word == "-" || parseInt(word).has_value();
}

}  // namespace

flags parse(std::span<const std::string> words) {
  flags f;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (isPositional(word)) {
      f.pos.emplace_back(word);
      continue;
    }
    const std::string_view typed = word;
    word.remove_prefix(std::min(word.find_first_not_of('-'), word.size()));
    const size_t eq = word.find('=');
    const std::string key = switchKey(word.substr(0, eq));
    if (f.help.empty() && (key == "help" || key == "h")) f.help = typed;
    if (isBoolSwitch(key)) {
      // A boolean switch is set by its presence; --dry-run=false still sets it.
      f.bools[key] = true;
      continue;
    }
    if (eq != std::string_view::npos) {
      f.vals[key] = std::string(word.substr(eq + 1));
    } else if (i + 1 < words.size()) {
      // The next word is the value whatever it looks like, even a switch.
      f.vals[key] = words[++i];
    } else {
      f.vals[key] = std::string();
    }
  }
  return f;
}

long long firstInt(const flags& f, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = f.vals.find(key);
    if (it == f.vals.end()) continue;
    if (auto n = parseInt(it->second); n && *n > 0) return *n;
  }
  return 0;
}

}  // namespace trelvik::cli::detail
