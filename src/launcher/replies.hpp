#pragma once
// The launcher's replies that act on named rows or on the bench around
// them: `drop` (remove briefs nobody works on), `detail` (a row's page, its
// still-needed verdict and questions to a coding tool), `status` and
// `watch` (what running sessions do), `paste` (stage a brief from the
// clipboard), `restart` (the machine, on the person's word) and the
// `--project-action` switch (the person's project selection).

#include <string>
#include <vector>

#include "board/board.hpp"
#include "launcher/entries.hpp"
#include "launcher/launcher.hpp"

namespace trelvik::menu {
struct Finished;
}

namespace trelvik::launcher::detail {

// ---- drop (drop.cpp) ----

// The `drop` reply; group 0: the rows after "drop".
Answer dropReply(L& l, const Reply& reply);
// Drops the rows `words` name; 1 when the words did not resolve or a row
// was refused or could not be removed, else 0 (also in a dry run).
int drop(L& l, const std::string& words);
// Why the row may not be dropped; "" when it may.
std::string dropRefusal(const L& l, const board::Session& row);
// What stays of a dropped row: its branch and its worktree, when they exist.
std::vector<std::string> dropKept(const L& l, const board::Session& row);

// ---- detail (detail_reply.cpp) ----

// The `detail` reply and its question form ("3?"); group 0: the rows.
Answer detailReply(L& l, const Reply& reply);
// Pages the rows `words` name; 1 when the words did not resolve, else 0.
int detail(L& l, const std::string& words);
// The short page of a recently finished session without a row.
void finishedDetail(const L& l, const menu::Finished& entry);

}  // namespace trelvik::launcher::detail
