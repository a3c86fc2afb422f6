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

// Walks the words by the switch grammar, handing each positional word to
// `positional` and each switch to `onSwitch` with its key, the word as typed
// and its value (none for a boolean switch).
template <class Positional, class Switch>
void walk(std::span<const std::string> words, Positional&& positional, Switch&& onSwitch) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& typed = words[i];
    std::string_view word = typed;
    if (isPositional(word)) {
      positional(typed);
      continue;
    }
    word.remove_prefix(std::min(word.find_first_not_of('-'), word.size()));
    const size_t eq = word.find('=');
    const std::string key = switchKey(word.substr(0, eq));
    if (isBoolSwitch(key)) {
      // A boolean switch is set by its presence; --dry-run=false still sets it.
      onSwitch(key, typed, std::optional<std::string>());
    } else if (eq != std::string_view::npos) {
      onSwitch(key, typed, std::optional<std::string>(word.substr(eq + 1)));
    } else if (i + 1 < words.size()) {
      // The next word is the value whatever it looks like, even a switch.
      onSwitch(key, typed, std::optional<std::string>(words[++i]));
    } else {
      onSwitch(key, typed, std::optional<std::string>(std::string()));
    }
  }
}

}  // namespace

flags parse(std::span<const std::string> words) {
  flags f;
  walk(
      words, [&](const std::string& word) { f.pos.push_back(word); },
      [&](const std::string& key, const std::string&, std::optional<std::string> value) {
        if (value) {
          f.vals[key] = std::move(*value);
        } else {
          f.bools[key] = true;
        }
      });
  return f;
}

std::optional<std::string> helpSwitch(std::span<const std::string> words) {
  std::optional<std::string> asked;
  walk(
      words, [](const std::string&) {},
      [&](const std::string& key, const std::string& typed, const std::optional<std::string>&) {
        if (!asked && (key == "help" || key == "h")) asked = typed;
      });
  return asked;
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
