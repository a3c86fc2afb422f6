#pragma once
// The reply dispatch: which operation a reply at the "Select" prompt means,
// decided by a fixed order of words and patterns, with the board refreshed
// first when the reply may act on it. Also the small replies that need no
// file of their own (bench, org, help, docs, menu, mode) and the two
// redraws many replies share.

#include <functional>
#include <string>
#include <string_view>

#include "launcher/launcher.hpp"
#include "pick/pick.hpp"

namespace trelvik::launcher::detail {

// The replies whose handlers are built by later work. Until an entry is
// replaced it prints "<word> is not available in this build." and answers
// 1, changing nothing. Replace entries here, not branches of the dispatch.
struct ReplyHandlers {
  std::function<int(L&)> Tidy;
  std::function<int(L&)> Health;
  std::function<int(L&, const std::string& rest)> Settings;
  std::function<int(L&)> Restart;
  std::function<int(L&, bool watch, const std::string& rest)> Status;
  std::function<int(L&, const std::string& rest)> Drop;
  std::function<int(L&, const std::string& rest)> Paste;
  std::function<int(L&, const std::string& text)> Detail;
  std::function<int(L&)> ProjectAction;
};
extern ReplyHandlers Handlers;

// Prints "<word> is not available in this build." in the "orange" role and
// answers 1.
int notAvailable(std::string_view word);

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
