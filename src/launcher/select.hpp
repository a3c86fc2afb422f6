#pragma once
// The replies that start rows from the menu: `go` (every staged row that can
// start now) and a row selection (numbers, ranges and names, each with an
// optional `anyway` or `with <model or tool>`), plus the small text builders
// other replies share.

#include <string>
#include <vector>

#include "board/board.hpp"
#include "launcher/launcher.hpp"

namespace trelvik::launcher::detail {

// A row selection: the reply as the dispatch received it.
Answer selection(L& l, const std::string& reply);

// The `go` reply; `words` is the text after "go," (empty when none), added
// to every started row's first message.
Answer goReply(L& l, const std::string& words);

// Whether a named row is carried on (resumed) rather than started afresh.
bool carriesOn(const board::Board& b, const board::Session& row);

// The hint after a refusal, naming the reply that fits the row's state; it
// begins with a blank. Empty when there is none.
std::string instead(const board::Session& row);

// The rows' numbers ascending, runs of three or more as "first-last",
// joined by "," ("1-3,5,6,9").
std::string numberList(const std::vector<board::SessionPtr>& rows);

// The banner lines about rows that stopped before finishing.
std::vector<std::string> stoppedBanner(const L& l);

}  // namespace trelvik::launcher::detail
