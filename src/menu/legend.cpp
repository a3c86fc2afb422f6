/*
 * Prints the launcher's fixed reply explanations. Legend picks one of four layouts: the
 * hand-aligned expanded table, a terse or standard line of reply words joined by barred, or the
 * guided sentences. Help and HelpMore print headed screens through detail::table, which pads each
 * reply into a 20-character column and paints that column. Every line goes out through
 * ui::Println; BenchLine and StateLegend return their text instead, so Legend and the tests can
 * reuse it.
 */
#include "menu/legend.hpp"

#include <fmt/format.h>

#include "menu/layout.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::menu {
namespace {

// Reply words painted and joined by " | ".
std::string barred(std::initializer_list<std::string_view> words) {
  // The text is built by appending. The separator goes in only once out already holds something,
  // so a one-word list has no bar and an empty list gives an empty string.
  std::string out;
  for (std::string_view word : words) {
    if (!out.empty()) out += " | ";
    out += ui::Act(word);
  }
  return out;
}

// The full reply table shown under the expanded menu, unpainted.
constexpr std::string_view kExpandedLegend[] = {
    "  go                      start every staged or attended row whose prerequisites are met",
    "  3   3,4   2-4   6, 9-11  start those rows; a name, or a unique part of one, works too",
    "  detail 3   3?           a row's brief, state, and whether it is still needed; starts nothing",
    "  3 anyway                run row 3 with this tool even though it was written for the other",
    "  3 with <model>          override the model for row 3 (3 with codex: run it in codex)",
    "  go, <words>             append <words> to every started session's prompt",
    "  retry 3                 carry on a row that stopped, on its branch, worktree and conversation",
    "  drop 3                  remove a brief nobody is working on, keeping its branch and worktree",
    "  tidy   cleanup          clear finished rows and the bench's finished leftovers, then show this again",
    "  status   watch          what each running session is doing, once or redrawn",
    "  setup   update   fix    set up this bench, update its tools, repair what is broken",
    "  health   settings       what maintenance did and kept; pause it or change how long things wait",
    "  q                       leave; every other reply that starts nothing asks again",
};

// Five fixed sentences, one Println each. The reply words inside a sentence are painted piece by
// piece, so the plain text is the same sentence with colour off.
void guidedLegend() {
  using ui::Act;
  ui::Println(Act("go") +
              " starts every staged row above whose prerequisites are met, each in its own tab and worktree; "
              "a number such as " +
              Act("3") + " or " + Act("3-5") + " starts just those.");
  ui::Println(Act("detail 3") +
              " shows what a row would do and whether it is still needed, and lets you ask Claude about it, "
              "starting nothing.");
  ui::Println(Act("retry 3") + " carries on a row that stopped; " + Act("drop 3") +
              " removes a brief nobody is working on; " + Act("tidy") + " clears the finished ones.");
  ui::Println(Act("status") + " and " + Act("watch") + " say what each running session is doing; " + Act("help") +
              " lists every reply; " + Act("q") + " leaves with nothing started.");
  ui::Println("This bench: " + Act("setup") + " installs what your projects need, " + Act("update") +
              " updates it, " + Act("cleanup") + " clears finished leftovers now, " + Act("settings") +
              " pauses or tunes maintenance, " + Act("health") + " explains the line above.");
}

// The rows of the help screen, printed by detail::table in this order. A reply longer than 20
// characters is not cut; it pushes its meaning to the right.
constexpr detail::ReplyRow kReplies[] = {
    {"go", "start every staged or attended row whose prerequisites are met"},
    {"3, 3,4, 2-4, <name>", "start those rows; 6, 9-11 mixes; a unique part of a name is enough"},
    {"detail 3", "a row's brief fields (or 3?), why it stopped, a finished row's Next line"},
    {"retry 3", "carry on a row that stopped, on its branch, worktree, pull request and conversation"},
    {"paste", "stage the brief on the clipboard, then show the menu with it"},
    {"status, watch", "what each running session is doing, once or redrawn every 30s"},
    {"drop 3", "remove a brief nobody is working on; its branch and worktree stay"},
    {"tidy, cleanup", "clear finished rows, then the bench's finished leftovers without waiting"},
    {"setup", "install and sign in what your selected projects need, skipping what is done"},
    {"update", "update the tools no session is using; check lists what update would do"},
    {"fix", "repair what the banner says is broken"},
    {"health", "what maintenance removed, what waits and when, what it kept and why"},
    {"settings", "pause or resume maintenance, change how long things wait, keep a worktree"},
    {"q", "leave without starting anything; every reply but q and a start asks again"},
};

// The rows of help more, printed before kSwitches. "bench this | <id>" holds a bar of its own, and
// it is painted with the rest of the reply because it is one entry.
constexpr detail::ReplyRow kMoreReplies[] = {
    {"3 anyway", "run row 3 in this launch's tool although it was written for the other"},
    {"3 with <model>", "override the model for row 3"},
    {"3 with codex", "run row 3 in codex (or claude), on that tool's default model"},
    {"go, <words>", "append <words> to every started session's prompt"},
    {"check", "what this bench has, and what setup or update would change; changes nothing"},
    {"mode <word>", "guided, standard or terse - how much the bench explains"},
    {"channel <word>", "stable or beta - which trelvik releases this bench takes"},
    {"bench this | <id>", "choose your default bench for connector launches"},
    {"rollback", "go back to the trelvik this bench ran before the last update"},
    {"report", "file a problem with trelvik as a GitHub issue, with its log, secrets removed"},
    {"restart", "restart this Windows bench now, when a reboot is pending and nothing here is running"},
    {"docs", "where the overview is; opens it when there is a desktop to open it on"},
};

// Command-line switches, listed under their own heading by HelpMore. The quotes and bars in their
// meanings are plain text and are never painted.
constexpr detail::ReplyRow kSwitches[] = {
    {"--select", "\"<reply>\" - answer the menu from the command line"},
    {"--tool", "claude | codex - that tool's rows first, and go starts only those"},
    {"--visible", "auto | tabs | background - where a started session runs"},
    {"--all", "every selected project, even inside one repo"},
    {"--expanded", "the detailed table instead of the compact menu"},
    {"--dry-run", "show what would start, and start nothing"},
    {"--no-color", "plain text"},
    {"-Legacy", "launch -Legacy runs the PowerShell launcher instead"},
};

}  // namespace

namespace detail {

// Each line is two blanks, the reply padded to 20 characters, one blank, then the meaning. Padding
// counts code points, not bytes. Example: "go" gets 18 padding blanks plus the separator, so its
// meaning starts after 23 characters.
void table(std::span<const ReplyRow> rows) {
  for (const auto& [reply, meaning] : rows) {
    std::string line = "  " + padRight(reply, 20) + " ";
    line += meaning;
    // Trims the trailing blanks that a row with an empty meaning leaves, so {"x", ""} prints as
    // two blanks and x. If nothing but blanks remained, npos + 1 wraps to 0 and the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    // Passes the reply and a start of 0 to SpanColor. The tests expect only the reply column
    // painted, not a later copy of the same word inside the meaning.
    ui::Println(ui::SpanColor(line, reply, "act", 0));
  }
}

}  // namespace detail

// Returned rather than printed, so Legend can print it as the second standard line and the tests
// can compare against it.
std::string BenchLine() {
  return "this bench: " + barred({"setup", "update", "cleanup", "settings", "health", "check"});
}

// expanded overrides any mode, and its table is printed unpainted with a blank line after. mode is
// compared exactly, so "Terse", "" or any unknown word gets the standard legend.
void Legend(std::string_view mode, bool expanded) {
  if (expanded) {
    for (std::string_view line : kExpandedLegend) ui::Println(line);
    ui::Println();
    return;
  }
  if (mode == "terse") {
    ui::Println(barred({"go", "3", "detail 3", "q"}));
  } else if (mode == "guided") {
    guidedLegend();
  } else {
    // The middle dots keep "3 · 3,4 · 2-4" as one item, so barred paints it as a single reply,
    // with no bars inside it.
    ui::Println(barred({"go", "3 \u00B7 3,4 \u00B7 2-4", "detail 3", "retry 3", "drop 3", "paste", "tidy", "status",
                        "watch", "help", "q"}));
    ui::Println(BenchLine());
  }
}

// A heading, the 14 reply rows, a blank line and the pointer to help more and docs: 17 lines in
// all.
void Help() {
  ui::Println(ui::Head("Replies"));
  detail::table(kReplies);
  ui::Println();
  ui::Println(ui::Act("help more") + " for the rest; " + ui::Act("docs") + " for how it works.");
}

// Two headed tables with a blank line between them. Unlike Help, nothing follows the last table.
void HelpMore() {
  ui::Println(ui::Head("More replies"));
  detail::table(kMoreReplies);
  ui::Println();
  ui::Println(ui::Head("Switches, for scripts"));
  detail::table(kSwitches);
}

// A single string in which the states are joined by middle dots; nothing in it is painted.
std::string StateLegend() {
  return "states: staged \u00B7 queued \u00B7 running \u00B7 waiting \u00B7 stalled \u00B7 no heartbeat \u00B7 "
         "stopped \u00B7 failed \u00B7 finished \u00B7 attended \u00B7 PR open \u00B7 merged";
}

}  // namespace trelvik::menu
