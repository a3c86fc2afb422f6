#pragma once
// The launcher's replies that act on named rows or on the bench around
// them: `drop` (remove briefs nobody works on), `detail` (a row's page, its
// still-needed verdict and questions to a coding tool), `status` and
// `watch` (what running sessions do), `paste` (stage a brief from the
// clipboard), `restart` (the machine, on the person's word) and the
// `--project-action` switch (the person's project selection).

#include <set>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/timefmt.hpp"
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

// ---- status and watch (status.cpp) ----

// The `status` and `watch` replies; group 0: the rows after the word.
Answer statusReply(L& l, const Reply& reply);
// One table of the running sessions (or of the rows `words` name), once or,
// for `watch` with a keyboard, redrawn until a key is pressed. 1 when the
// words did not resolve, else 0.
int status(L& l, bool watch, const std::string& words);
// Prints the table: every running session, or those named in `selection`.
void runningStatus(const L& l, const std::set<std::string>* selection);
// The session's transcript: the recorded one when it exists, else the
// latest in the shared log folder named after the session; "" when none.
std::string transcriptFor(const L& l, const board::Session& row);
// The start its file name carries (local time), or the zero time.
core::Time transcriptStart(const std::string& path);

// ---- paste (paste.cpp) ----

// The `paste` reply; group 0: the words after "paste".
Answer pasteReply(L& l, const Reply& reply);
// Stages the brief on the clipboard in its project's sessions folder (the
// project named in `words`, else the one of its repository); "--force"
// replaces a brief of that name. 1 after a refusal, 0 once it is staged.
int paste(L& l, const std::string& words);

// ---- restart and project actions (bench_actions.cpp) ----

// The `restart` reply: refused while a session of this bench runs or
// waits; ends the launcher once the system took the request.
Answer restartReply(L& l, const Reply& reply);
// The `--project-action` switch: one action on the person's project
// selection (List, Mine, Add, Work, Active, Inactive), no menu.
Answer projectActionReply(L& l, const Reply& reply);

}  // namespace trelvik::launcher::detail
