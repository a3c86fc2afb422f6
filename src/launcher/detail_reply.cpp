// The `detail` reply: a page per named row with its still-needed verdict,
// then, with a person at the keyboard, questions about it to a coding tool.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "core/text.hpp"
#include "detail/detail.hpp"
#include "ghfacts/ghfacts.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/replies.hpp"
#include "menu/finished.hpp"
#include "menu/layout.hpp"
#include "menu/legend.hpp"
#include "pick/pick.hpp"
#include "plan/words.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "ui/pager.hpp"

namespace trelvik::launcher::detail {
namespace page = ::trelvik::detail;

// Answers the detail reply, which never ends the run. detailReply trims the reply's first group
// and hands it to detail. detail resolves the words to numbered board rows and to recently
// finished sessions, then pages each numbered row in number order with its still-needed verdict.
// When a person is at the console and no one-shot selection is set, it asks page::Questions after
// each page; the answer there can end the walk, drop the row or go on. Finished sessions then
// share one page drawn by finishedDetail. detail returns 1 for empty words, a missing board or a
// failed resolution, and 0 otherwise.
Answer detailReply(L& l, const Reply& reply) {
  return {detail(l, std::string(core::TrimSpace(reply.Group(0)))), false};
}

int detail(L& l, const std::string& words) {
  // Empty words are refused in the Act role with the usage line before the board is touched.
  if (words.empty()) {
    ui::Println(ui::Act("detail needs rows - detail 3, detail 2-4, 3?, or a session name. Nothing was started."));
    return 1;
  }
  if (!l.Board) return 1;
  // Sessions finished since l.lastLooked are offered to the resolver as extra names, so a session
  // that has lost its row number can still be named.
  const std::vector<menu::Finished> recent = menu::RecentlyFinished(*l.Board, l.lastLooked);
  std::vector<std::string> extra;
  for (const menu::Finished& entry : recent) extra.push_back(entry.Name);
  const pick::Resolution resolved = resolver(l, extra).Resolve(pick::Tokens(words));
  if (!resolved) {
    stale(l, resolved.error());
    // stale() has already redrawn the menu for a stale problem, so the closing line is printed
    // only for the other kinds.
    if (resolved.error().Kind != "stale") ui::Println("Nothing was started.");
    return 1;
  }

  std::vector<board::SessionPtr> rows;
  std::vector<menu::Finished> finished;
  for (const pick::Row& named : *resolved) {
    const auto found = l.Board->ByName.find(named.Name);
    // A row with Number above zero gets a page. Any other name goes to the finished list only if
    // it is among the recent entries; a name found in neither place gets no page at all.
    if (found != l.Board->ByName.end() && found->second->Number > 0) {
      rows.push_back(found->second);
      continue;
    }
    for (const menu::Finished& entry : recent)
      if (entry.Name == named.Name) finished.push_back(entry);
  }
  // Pages follow row order whatever order the words used: "3,1" pages row 1 and then row 3.
  // stable_sort keeps resolution order for equal numbers.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->Number < b->Number; });

  // Questions are asked only when a person is at the console and the launcher is not a one-shot
  // selection; otherwise the pages print back to back.
  const bool interactive = !l.Opt.HasSelect && ui::Interactive();
  // One context is built over all the chosen rows and shared by every page and verdict in the
  // walk.
  page::Context ctx = page::NewContext(*l.Board, rows);
  ctx.CodexResume = plan::CodexResumeCommand;
  bool ended = false;
  for (size_t i = 0; i < rows.size() && !ended; ++i) {
    const board::Session& row = *rows[i];
    const page::Needed needed = page::StillNeeded(*l.Board, row, ctx);
    ui::Paged([&] { page::Row(*l.Board, row, needed, l.Width, !l.Compact, ctx); });
    if (!interactive) continue;
    // Questions learns whether this is the final page: the last row, with no finished page still
    // to follow.
    const bool last = i + 1 == rows.size() && finished.empty();
    std::string folder = l.Bench->DevRoot;
    // Questions run in the row's repository folder only when that path is a clone; otherwise they
    // run in the bench's DevRoot.
    if (row.RepoCfg && benchfile::IsClone(row.RepoCfg->AbsPath)) folder = row.RepoCfg->AbsPath;
    // The reader captures l by reference and is used only during this row's Questions call.
    const page::LineReader read = [&](std::string_view prompt) { return readLine(l, prompt); };
    switch (page::Questions(*l.Board, row, needed, last, read, l.Width, folder)) {
      // Ending here skips the remaining row pages and the finished page as well.
      case page::Next::kMenu: ended = true; break;
      case page::Next::kDrop:
        // Its own lines say what happened; its status is not the reply's.
        (void)drop(l, row.Name);
        break;
      case page::Next::kNext: break;
    }
  }
  // The finished page is drawn once for all finished entries, and only when the walk ran to its
  // end.
  if (!ended && !finished.empty())
    ui::Paged([&] {
      for (const menu::Finished& entry : finished) finishedDetail(l, entry);
    });

  // An interactive walk over at least one row ends with the menu redrawn. A non-interactive one
  // ends with the legend. An interactive walk over finished entries alone shows neither.
  if (interactive && !rows.empty()) {
    again(l);
  } else if (!interactive) {
    menu::Legend(l.Bench->ModeOf(), !l.Compact);
  }
  return 0;
}

void finishedDetail(const L& l, const menu::Finished& entry) {
  // The heading pads four blanks where a row number would stand, matching the six-column indent of
  // the fields below it.
  ui::Println(ui::Head(fmt::format("{:>4}  {}", "", entry.Name)));
  const auto found = l.Board->ByName.find(entry.Name);
  // A session may be gone from the board, as a stopped one can be; then the repo, summary and file
  // fields are left out.
  const board::Session* row = found == l.Board->ByName.end() ? nullptr : found->second.get();
  const int w = l.Width;
  if (row != nullptr) {
    menu::Field("repo", row->RepoCfg ? row->RepoCfg->Repo : row->RepoToken, 6, w);
    menu::Field("summary", row->Summary, 6, w);
  }
  // Only Kind "stopped" reads as having no result; every other kind is shown as merged.
  std::string state = entry.Kind == "stopped" ? "stopped - no result" : "merged";
  if (!entry.URL.empty()) state += "   " + entry.URL;
  menu::Field("state", state, 6, w);
  menu::Field("when", benchfile::FormatWhen(entry.When), 6, w);
  if (row != nullptr) menu::Field("file", row->Path, 6, w);
  if (!entry.Log.empty()) menu::Field("transcript", entry.Log, 6, w);
  // The next-step line needs a finished entry with a slug and gh on the bench. If the brief cannot
  // be read from the default branch, the line is simply omitted.
  if (entry.Kind == "finished" && !entry.Slug.empty() && l.Board->GhAvailable) {
    if (const auto brief = ghfacts::DefaultBranchFile(entry.Slug, "docs/briefs/" + entry.Name + ".md"))
      menu::Field("next", ghfacts::ResultNextLine(*brief), 6, w);
  }
  ui::Println();
}

}  // namespace trelvik::launcher::detail
