// The reply dispatch and the small replies that live beside it.

#include "launcher/dispatch.hpp"

#include <string>

#include "benchfile/bench.hpp"
#include "benchfile/edit.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/agents.hpp"
#include "launcher/retry.hpp"
#include "launcher/select.hpp"
#include "menu/legend.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "ui/pager.hpp"

namespace trelvik::launcher::detail {
namespace {

// The overview's address in the product's own repository, for a bench
// without a clone of it: the README, which says what trelvik does and how a
// bench is set up (the repository holds no docs/OVERVIEW.md).
constexpr std::string_view kOverviewPublished =
    "The overview is published at /Shared/Dev/_Method/bench/OVERVIEW.md and at "
    "https://github.com/Kelmora/Trel-Vik/blob/main/README.md";

// Draws the full menu, with showMenu's second argument true, inside the pager.
void showFullMenu(L& l) {
  ui::Paged([&] { showMenu(l, true); });
}

// What the launcher shows after a reply's operation.
void then(L& l, After after) {
  // Runs the redraw an entry row names, after its operation has answered, whatever status that
  // answer carries.
  switch (after) {
    case After::kNothing:
      return;
    case After::kMenu:
      again(l);
      return;
    // Clearing l.shown makes the next menu print its banner block again. This happens even for a
    // one-shot launcher, which skips the redraw itself.
    case After::kMenuAndBanner:
      reload(l);
      l.shown = false;
      if (!l.Opt.HasSelect) {
        ui::Println();
        showFullMenu(l);
      }
      return;
    case After::kMenuIfRowsGone:
      // Short-circuiting means a one-shot launcher neither rereads the board nor redraws.
      // Otherwise the menu returns only when the reread changed the number of sessions.
      if (!l.Opt.HasSelect && removedGone(l)) {
        ui::Println();
        showFullMenu(l);
      }
      return;
  }
}

}  // namespace

// The only reply here whose Answer ends the run, with status 0.
Answer quitReply(L&, const Reply&) {
  ui::Println("Nothing was started.");
  return {0, true};
}

// The default-bench reply.
Answer benchReply(L& l, const Reply& reply) {
  // Group 0 is used as matched, with no trimming of its own; an empty group prints the usage line
  // with status 0.
  const std::string rest = reply.Group(0);
  if (rest.empty()) {
    ui::Println("Reply bench this to make this your default, or bench <id> for another of your benches.");
    return {0, false};
  }
  // With a dry run or no hook wired in, nothing changes and the status is 0. Otherwise the hook's
  // status is returned, and the hook prints its own outcome.
  if (l.Opt.DryRun || !l.Hooks.DefaultBench) {
    ui::Println("Default bench unchanged.");
    return {0, false};
  }
  return {l.Hooks.DefaultBench(env(l), rest), false};
}

Answer helpReply(L& l, const Reply& reply) {
  ui::Paged([&] {
    // Lower is compared exactly: "docs" and "help more" pick their pages, and anything else the
    // row matched shows the short help.
    if (reply.Lower == "docs") {
      docs(l);
    } else if (reply.Lower == "help more") {
      menu::HelpMore();
    } else {
      menu::Help();
    }
  });
  return {0, false};
}

// Rereads the board before redrawing, so menu, launch and refresh show the current sessions.
Answer menuReply(L& l, const Reply&) {
  reload(l);
  ui::Println();
  showFullMenu(l);
  return {0, false};
}

Answer modeReply(L& l, const Reply& reply) { return {mode(l, reply.Group(0)), false}; }

Answer orgReply(L&, const Reply&) {
  ui::Println("Organizations come from the portal, which trelvik does not use yet; this bench uses your own gh "
              "and git sign-ins.");
  return {0, false};
}

Answer retryReply(L& l, const Reply& reply) { return retry(l, std::string(core::TrimSpace(reply.Group(0)))); }

Answer goWords(L& l, const Reply& reply) { return goReply(l, std::string(core::TrimSpace(reply.Group(0)))); }

Answer selectionReply(L& l, const Reply& reply) { return selection(l, reply.Text); }

Answer runOperation(L& l, const Entry& row, const Reply& reply, Where where) {
  // A row whose Run holds no Operation, or holds an empty one, is reported as not available in
  // `where` instead of being called.
  const Operation* operation = std::get_if<Operation>(&row.Run);
  if (operation == nullptr || !*operation) return {NotAvailable(row.Word, where), false};
  return (*operation)(l, reply);
}

Answer reply(L& l, const std::string& text) {
  // A reply no entry matches yields status 1 with nothing printed here.
  std::optional<Table::Found> found = l.Entries->Match(text);
  if (!found) return {1, false};
  const Entry& row = *found->Row;
  const Reply& got = found->Got;

  // Every reply that may act on rows sees the current board; help (however
  // it goes on) and quitting never wait for GitHub.
  if (row.Refresh && !got.Lower.starts_with("help")) {
    // Skipped for any reply whose lowered text starts with "help", even when its row asks for a
    // refresh.
    freshen(l);
    reload(l);
  }
  // Tool rows get the lowered reply, so "Update Codex" reaches the tool as codex. Every other row
  // runs through runOperation as a reply.
  const Answer answer = std::holds_alternative<Tool>(row.Run) ? Answer{toolReply(l, got.Lower), false}
                                                                : runOperation(l, row, got, kReply);
  // The row's redraw follows its operation whatever status the operation returned.
  then(l, row.Then);
  return answer;
}

void again(L& l) {
  reload(l);
  ui::Println();
  showFullMenu(l);
}

// The problem's text is always printed in the Act role; only the "stale" kind goes on to the
// redraw below.
void stale(L& l, const pick::Problem& problem) {
  ui::Println(ui::Act(problem.Text));
  if (problem.Kind != "stale") return;
  // The saved one-shot menu is forgotten before the reload, so the menu shown next is built from
  // the current board.
  l.prior.reset();
  reload(l);
  ui::Println();
  showFullMenu(l);
}

void docs(L& l) {
  // The overview is looked for in a Trel-Vik clone under the bench's DevRoot; without one, the
  // published text is printed.
  const std::string path = core::Join(l.Bench->DevRoot, "Trel-Vik", "docs", "OVERVIEW.md");
  if (!core::Exists(path)) {
    ui::Println(kOverviewPublished);
    return;
  }
  ui::Println(path);
  // The path is always printed. The file is opened only for a person at the console outside
  // one-shot mode, and "Opened." appears only when OpenFile reports success.
  if (ui::Interactive() && !l.Opt.HasSelect && effects::OpenFile(path)) ui::Println("Opened.");
}

int mode(L& l, const std::string& word) {
  // The word is trimmed and lowered, so " Terse " asks for terse.
  const std::string wanted = core::Lower(core::TrimSpace(word));
  const std::string current = l.Bench->ModeOf();
  if (wanted.empty()) {
    ui::Println("This bench explains things in " + ui::Act(current) +
                " mode. Reply mode guided, mode standard or mode terse to change it.");
    return 0;
  }
  if (wanted != "guided" && wanted != "standard" && wanted != "terse") {
    ui::Println(ui::Act("mode is guided, standard or terse - reply mode guided, for example. Nothing was changed."));
    return 1;
  }
  // The comparison is with ModeOf(), not the raw Mode field. The tests show an empty or unknown
  // Mode reading as standard, so asking for standard then writes nothing.
  if (wanted == current) {
    ui::Println("This bench is already in " + wanted + " mode.");
    return 0;
  }
  // BENCH.md is written first; when SetKey fails, the error is shown and both the file and the
  // in-memory mode stay as they were.
  if (auto set = benchfile::SetKey(l.BenchPath, "Mode", wanted); !set) {
    ui::Println(ui::Act("BENCH.md was not changed: " + set.error().message));
    return 1;
  }
  // Updated only after the write succeeded, so memory matches the file.
  l.Bench->Mode = wanted;
  ui::Println("This bench is in " + wanted + " mode now. It changes only how much the screen explains.");
  return 0;
}

bool removedGone(L& l) {
  // A missing board counts as zero sessions. Only the count is compared, so one session removed
  // and another added at once reads as no change.
  const size_t before = l.Board ? l.Board->Sessions.size() : 0;
  reload(l);
  const size_t now = l.Board ? l.Board->Sessions.size() : 0;
  return now != before;
}

int tidyReply(L& l) {
  // The tidy switch runs the same table row as the reply, with an empty reply; without a row it
  // returns NotAvailable's status.
  const Entry* row = l.Entries->Find("tidy", kSwitch);
  return row == nullptr ? NotAvailable("tidy", kSwitch) : runOperation(l, *row, {}, kSwitch).Status;
}

int projectAction(L& l) {
  const Entry* row = l.Entries->Find("--project-action", kSwitch);
  return row == nullptr ? NotAvailable("--project-action", kSwitch) : runOperation(l, *row, {}, kSwitch).Status;
}

}  // namespace trelvik::launcher::detail
