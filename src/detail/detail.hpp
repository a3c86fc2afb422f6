#pragma once
// A row's detail page: what the session is, where it stands, what its brief
// asks for, whether it is still needed, and, for a run that failed or
// stopped, the tail of its transcript and how its conversation is reopened.
// Under the page a person may put read-only questions about the row to
// Claude Code or Codex.
//
// Everything here reads files and runs read-only git commands (each through
// the prompt-free runner with its 120-second limit); nothing is written. A
// git command that fails gives no lines, and the page then has fewer facts.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "core/timefmt.hpp"

namespace trelvik::detail {

// The display command that reopens a Codex conversation: conversation id,
// model, effort and worktree folder. Session start owns the words; the
// caller hands its function in.
using CodexResumeFn = std::function<std::string(std::string_view id, std::string_view model, std::string_view effort,
                                                std::string_view folder)>;

// The facts that all pages of one detail reply share.
struct Context {
  // Lower-cased names known finished: the board's own set and every brief
  // with a Result on the origin/main of a shown row's clone.
  std::set<std::string> Finished;
  // Clone folder -> its main ref ("origin/main", "main" or "" when neither
  // resolves). Only the clones of the shown rows are entered.
  std::map<std::string, std::string> Main;
  // How a Codex row's conversation is reopened; when empty, the Claude Code
  // resume command of the session name stands in.
  CodexResumeFn CodexResume;
};

// Fetches each distinct clone of `rows` once and gathers the shared facts.
Context NewContext(const board::Board& b, const std::vector<board::SessionPtr>& rows);

// What the still-needed check found: fact lines and a one-phrase verdict.
struct Needed {
  std::vector<std::string> Lines;
  std::string Verdict;
};

// Whether the row is still worth running, from files and git alone (no
// fetch, no GitHub query).
Needed StillNeeded(const board::Board& b, const board::Session& row, const Context& ctx);

// Prints one page to the console output. `expanded` leaves the "launcher"
// field out (the expanded menu already shows it).
void Row(const board::Board& b, const board::Session& row, const Needed& needed, int width, bool expanded,
         const Context& ctx);

// The opening paragraphs of a brief's "## Brief" section, header lines,
// fenced blocks and permission lines left out.
std::vector<std::string> Excerpt(std::string_view text);

// At most the last `n` non-blank lines of a regular file, read from its last
// 64 KiB only; empty when it cannot be read or is no regular file (a FIFO
// would otherwise wait for a writer).
std::vector<std::string> TranscriptLines(const std::string& path, size_t n);

// The path words of an Owns value: pieces that hold a "/" or end in a file
// extension, backslashes made slashes, first seen first, no repeats.
std::vector<std::string> OwnsPathTokens(std::string_view owns);

// ---- Questions to a coding tool ----------------------------------------------

// The tool a question goes to: the first of Claude Code and Codex whose
// program is found and that looks signed in. All empty when neither does.
struct Asker {
  std::string Tool;     // "claude", "codex" or ""
  std::string Program;  // its program path
  std::string Name;     // "Claude" or "Codex"
};
Asker AskWho();

// What the question loop leaves the caller to do.
enum class Next {
  kNext,  // go on with the next page
  kMenu,  // end the pages and show the menu
  kDrop,  // drop this row, then go on
};

// Reads one line after showing a prompt; none at the end of input.
using LineReader = std::function<std::optional<std::string>(std::string_view prompt)>;

// The question loop under a row's page: Enter moves on (to the menu when
// `last`), "drop" drops the row, "q" or "quit" ends the pages, anything
// else is a question asked in `folder`.
Next Questions(const board::Board& b, const board::Session& row, const Needed& needed, bool last,
               const LineReader& read, int width, const std::string& folder);

// An answer laid out for the terminal under `indent` blanks within `width`:
// list items with hanging lines, bold spans in the console's bold style.
std::vector<std::string> FormatAnswer(std::string_view text, int indent, int width);

// How long a question may run.
inline constexpr std::chrono::seconds kAskLimit{120};

namespace detail {

// git -C `folder` `args`: the output lines, or none when git failed (or the
// folder is empty, in which case nothing runs).
std::optional<std::vector<std::string>> gitLines(const std::string& folder, const std::vector<std::string>& args);
// "origin/main", else "main", whichever resolves in the clone first; "".
std::string mainRef(const std::string& folder);

// The session file's modification time, none when its status cannot be read.
std::optional<core::Time> stagedTime(const board::Session& row);
// "staged 3 hours ago" and the like, counted to `now`.
std::string stagedWords(core::Time staged, core::Time now);
// The branch a merge commit's subject names; "" when it names none.
std::string mergeName(std::string_view subject);

// The prompt of one question, with the conversation so far.
std::string askPrompt(const board::Board& b, const board::Session& row, const Needed& needed, std::string_view question,
                      const std::vector<std::pair<std::string, std::string>>& conversation);
// One source line of an answer wrapped: the first line after `prefix`, the
// following ones after `hang` blanks.
std::vector<std::string> answerLines(std::string_view text, std::string_view prefix, int hang, int width);

// The spinner drawn while a question runs.
class Spinner {
 public:
  explicit Spinner(std::string label) : label_(std::move(label)) {}
  // Draws the next frame for `seconds` elapsed.
  void Draw(double seconds);
  // Leaves no character of it behind.
  void Erase();

 private:
  std::string label_;
  size_t frame_ = 0;
  size_t longest_ = 0;
};

}  // namespace detail
}  // namespace trelvik::detail
