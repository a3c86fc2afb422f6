#pragma once
// The table of entry points: every way into the program's operations (a
// subcommand, a reply at the launcher's prompt, a launcher switch that is
// the whole run, a step of the background job) is one row holding the word
// or reply pattern, where it may run, whether the board is refreshed first
// and the menu redrawn after, and the handler.
//
// A row whose handler is empty belongs to a component this build does not
// have; its word stays in the table so the command line and the reply
// grammar read the same in every build, and the table answers for it:
// "<word> is not available in this build of trelvik." and status 1.
//
// The program's own table is built once in `cli/entries.cpp`; the launcher
// reads it through its run (`L::Entries`), tests build tables of their own.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/context.hpp"
#include "launcher/launcher.hpp"

namespace trelvik::launcher {

// Where a row may run (any combination).
enum Where : unsigned {
  kCommandLine = 1u << 0,  // a subcommand: the first word of the command line
  kReply = 1u << 1,        // a reply at the launcher's "Select" prompt
  kSwitch = 1u << 2,       // a launcher switch that is the whole run
  kTray = 1u << 3,         // an item of the menu-bar app's menu
  kBackground = 1u << 4,   // a step of the detached background job, in order
};

// What the launcher shows after a reply's operation ran (built or not).
enum class After {
  kNothing,
  kMenu,            // reload, an empty line, the full menu
  kMenuAndBanner,   // reload; the next menu prints its banner block again,
                    // shown at once unless this is a one-shot launcher
  kMenuIfRowsGone,  // unless a one-shot launcher: reload, and when the number
                    // of sessions changed an empty line and the full menu
};

// How a reply names a row. Words are compared with the reply lower-cased,
// patterns (RE2) with the reply as typed, so the person's case survives in
// the groups.
struct Match {
  enum Kind {
    kNone,        // not a reply
    kWords,       // the whole reply is one of the words in Text ("a|b|c")
    kWordOrRest,  // the reply is the word, or the word and a blank and more;
                  // the one group is what follows the word, trimmed
    kPrefix,      // the reply starts with the word; the one group is the
                  // reply from the second character after the word on
    kPattern,     // the pattern matches; its groups (empty when unmatched)
    kQuestion,    // a question about rows: the one group is the reply
                  // without its question marks, when only plain words remain
    kAnything,    // every reply (the last row)
  };
  Kind How = kNone;
  std::string_view Text;
};

// One reply as a row matched it.
struct Reply {
  std::string Text;   // as typed
  std::string Lower;  // lower-cased
  std::vector<std::string> Groups;

  // Group `i`, empty when there is none.
  std::string Group(size_t i) const { return i < Groups.size() ? Groups[i] : std::string(); }
};

// What a tool operation (setup, update, report, ...) is handed, from the
// command line or from a reply.
struct ToolCall {
  const context::Context& Context;  // the clock and the record observer of the run
  Env Record;
  std::vector<std::string> Words;  // setup and uninstall: the further words
  std::string Text;                // channel and report: the text after the word
};

// The handlers, one shape per kind of operation. Which shape a row holds
// says what kind of operation it is even while the handler is empty. A
// subcommand gets the context the dispatcher built for it and the words
// after the subcommand.
using Command = std::function<int(const context::Context& ctx, std::span<const std::string> words)>;
using Operation = std::function<Answer(L& l, const Reply& reply)>;         // one step of a launcher run
using Tool = std::function<int(const ToolCall& call)>;
// A background step; it may complete the environment for the steps after it.
using Job = std::function<void(const context::Context& ctx, Env& e)>;
using Handler = std::variant<Command, Operation, Tool, Job>;

struct Entry {
  std::string_view Word;  // the operation's own name; the not-available line names it
  Match Reply;
  unsigned Where = 0;
  bool Refresh = false;  // a reply: the board is freshened and reloaded first
  After Then = After::kNothing;
  Handler Run;  // empty: not in this build
  // A subcommand's usage line. With one, the subcommand refuses --help and
  // -h before it does anything: "<word> does not know --help", the line,
  // status 2. Without one its words are its own (the launcher, and the
  // subcommands that read their words as written and answer for them).
  std::string_view Usage;
};

// Whether the row's handler is part of this build.
bool Built(const Entry& row);

// A table of rows with its reply patterns compiled once. Rows are tried in
// table order; a word may have one row per place it runs.
class Table {
 public:
  explicit Table(std::vector<Entry> rows);
  ~Table();
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;

  std::span<const Entry> Rows() const { return rows_; }
  // The first row named `word` that may run in one of the places `where`.
  const Entry* Find(std::string_view word, unsigned where) const;
  // The rows that may run in `where`, in table order.
  std::vector<const Entry*> In(unsigned where) const;

  // The first reply row that `text` (a reply already trimmed) matches, and
  // what it captured; none when no row takes it.
  struct Found {
    const Entry* Row = nullptr;
    launcher::Reply Got;
  };
  std::optional<Found> Match(const std::string& text) const;

 private:
  struct Compiled;
  std::vector<Entry> rows_;
  std::unique_ptr<Compiled> compiled_;
};

// "<word> is not available in this build of trelvik.": one wording for
// every place.
std::string NotAvailableLine(std::string_view word);
// The table's answer for a row without a handler: the line on standard
// output (in the "orange" role inside the launcher) and status 1.
int NotAvailable(std::string_view word, Where where);

}  // namespace trelvik::launcher
