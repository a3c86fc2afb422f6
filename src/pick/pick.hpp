#pragma once
// Reply resolution: turning what the person typed at the launcher's prompt
// ("3", "6,7", "6-8", a session name, "5 with codex", "3 anyway") into the
// session rows it names.
//
// Rows are numbered afresh each time the board is loaded, so a number typed
// against an older screen can name another session than the person meant.
// Every launcher that shows a menu therefore remembers which number named
// which session (in memory, and in ".bench/last-menu.md" under the coding
// folder), and resolution checks each typed number against that record
// before it accepts it. Nothing here prints or changes anything but that
// file; refusals come back as a Problem for the caller to show.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"

namespace trelvik::pick {

// One numbered row of a menu.
struct Row {
  int Number = 0;    // the number shown; 0 for a session named by name only
  std::string Name;  // the session name

  friend bool operator==(const Row&, const Row&) = default;
};

// A menu as the person saw it: row number to session name.
using Menu = std::map<int, std::string>;

// Why a reply was refused.
struct Problem {
  // Exactly one of "empty", "stale", "norow", "nomatch", "ambiguous".
  std::string Kind;
  // The sentence shown to the person.
  std::string Text;
  // The candidates of an "ambiguous" problem, in the order tested.
  std::vector<Row> Matches;
};

// The rows a reply names, or why it was refused.
using Resolution = std::expected<std::vector<Row>, Problem>;

// What one reply is resolved against. Filled by the caller for each reply;
// resolution does not change it.
struct Resolver {
  // The rows of the current menu, in menu order, with their current numbers.
  std::vector<Row> Rows;
  // The menu as the person last saw it. Absent when nothing is known of an
  // earlier menu; present but empty means an earlier menu had no rows (so
  // every current number is new to the person).
  std::optional<Menu> Shown;
  // Further session names that may be chosen by name only (number 0).
  std::vector<std::string> Extra;

  // The rows the tokens name, in token order, each session once; or the
  // problem that refused the reply.
  Resolution Resolve(std::span<const std::string> tokens) const;
};

// One target of a reply with the modifiers that apply to it.
struct Modifiers {
  std::string Target;   // a number, a range, a list of them, or a name
  bool Anyway = false;  // soft refusals overridden ("anyway"; also "with")
  std::string Model;    // the word(s) after "with" unless they name a tool
  std::string RunTool;  // "claude" or "codex" when "with" names one

  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// The row references of one reply part, ranges expanded ("3-5" gives 3, 4,
// 5; a range yields at most 501 numbers). Blank text gives no tokens.
std::vector<std::string> Tokens(std::string_view text);

// Takes a "with <model or tool>" clause or a final "anyway" off one part.
Modifiers SplitModifiers(std::string_view part);

// The whole row part of a reply split at commas; one entry per token, each
// carrying the modifiers of the piece it came from.
std::vector<Modifiers> Parts(std::string_view reply);

// The path of the saved menu: <coding>/.bench/last-menu.md.
std::string SavedPath(const std::string& coding);

// Saves the rows just shown as the menu the person last saw, shown at the
// clock's time. Does nothing for an empty coding folder; a failure to write
// is not reported (later replies are then checked against the earlier file,
// or none).
void Save(const std::string& coding, std::span<const Row> rows, const context::Clock& clock);

// The saved menu; none when the file cannot be read.
std::optional<Menu> Load(const std::string& coding);

}  // namespace trelvik::pick
