#pragma once
// The switch grammar shared by every subcommand (except heavy, wait and
// capacity, which read their words as written).
//
// A switch starts with one or more dashes. Its key is the name with the
// dashes removed, every inner "-" removed and lower-cased, so --bench-file,
// -BenchFile and --benchfile are one switch. A value follows after "=" or
// as the next word; a later repeat overwrites an earlier one. A word without
// a leading dash, a lone "-" and a negative integer such as -3 are
// positional words. The keys in boolSwitches never take a value.

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::cli::detail {

// The parsed words of one command line.
struct flags {
  std::map<std::string, std::string, std::less<>> vals;  // switches that take a value
  std::map<std::string, bool, std::less<>> bools;        // boolean switches that were given
  std::vector<std::string> pos;                          // positional words, in order
  // The first switch, as typed, that asks for help (key "help" or "h":
  // --help, -h, -Help, --help=x); empty when none does. A word that is
  // another switch's value asks nothing.
  std::string help;

  // Whether a value switch was given at all (even with an empty value).
  bool has(std::string_view key) const { return vals.find(key) != vals.end(); }
  // The value of a switch; empty when it was not given.
  std::string val(std::string_view key) const;
  // Whether a boolean switch was given.
  bool flag(std::string_view key) const { return bools.find(key) != bools.end(); }
};

// The 31 switch keys that never take a value, in the order they were listed.
inline constexpr std::array<std::string_view, 31> boolSwitches = {
    "tidy",           "all",      "expanded",   "dryrun",  "nocolor",    "nopull",  "verbose",
    "allstatuses",    "attended", "headless",   "retry",   "resume",     "nostart", "force",
    "noninteractive", "legacy",   "whatif",     "welcome", "skipsignin", "nopath",  "bind",
    "cloneall",       "once",     "foreground", "stdio",   "status",     "quit",    "reinstalled",
    "wait",           "pause",    "unpause",
};

bool isBoolSwitch(std::string_view key);

// The key of a switch name: every "-" removed, then lower-cased.
std::string switchKey(std::string_view name);

// A whole word read as a decimal integer with an optional sign, within the
// range of a 64-bit integer; none for anything else ("", "-", "3x", "1e3").
std::optional<long long> parseInt(std::string_view word);

// Parses the words after the subcommand (or all words for the launcher).
flags parse(std::span<const std::string> words);


// The value of the first key that holds a positive decimal integer; 0 when
// none does.
long long firstInt(const flags& f, std::initializer_list<std::string_view> keys);

}  // namespace trelvik::cli::detail
