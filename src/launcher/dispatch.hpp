#pragma once
// The reply dispatch: which operation a reply at the "Select" prompt means,
// decided by the reply rows of the table of entry points in their order,
// with the board refreshed first when the row says so and the menu redrawn
// after. Also the small replies that need no file of their own (quit,
// bench, org, help, docs, menu, mode), the operations the table holds for
// them, and the two redraws many replies share.

#include <functional>
#include <string>
#include <string_view>

#include "launcher/entries.hpp"
#include "launcher/launcher.hpp"
#include "pick/pick.hpp"

namespace trelvik::launcher::detail {

// The launcher operations of the table of entry points (see entries.hpp),
// each handed the reply as its row matched it.
Answer quitReply(L& l, const Reply& reply);
Answer benchReply(L& l, const Reply& reply);     // group 0: the name after "bench"
Answer helpReply(L& l, const Reply& reply);      // help, help more, docs
Answer menuReply(L& l, const Reply& reply);      // menu, launch, refresh
Answer modeReply(L& l, const Reply& reply);      // group 0: the mode word
Answer orgReply(L& l, const Reply& reply);
Answer retryReply(L& l, const Reply& reply);     // group 0: the rows and words after "retry"
Answer goWords(L& l, const Reply& reply);        // group 0: the words after "go,"
Answer selectionReply(L& l, const Reply& reply); // the reply as typed

// Runs `row`'s launcher operation for `reply` in `where`, or says it is not
// available in this build.
Answer runOperation(L& l, const Entry& row, const Reply& reply, Where where);

// Reloads the board and shows the full menu again, after an empty line.
void again(L& l);

// Reports a resolution problem in the "orange" role; a "stale" one also
// forgets the one-shot's saved menu and shows the current menu.
void stale(L& l, const pick::Problem& problem);

// The `docs` reply: where the overview is, opened when a person is there.
void docs(L& l);

// The `mode` reply with the word after "mode" (empty for none); 0 or 1.
int mode(L& l, const std::string& word);

// Reloads the board and answers whether the number of sessions changed.
bool removedGone(L& l);

}  // namespace trelvik::launcher::detail
