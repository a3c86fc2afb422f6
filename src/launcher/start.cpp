// The one way the replies reach the start step.

#include "launcher/start.hpp"

#include "benchfile/bench.hpp"
#include "launcher/retry.hpp"

namespace trelvik::launcher {

namespace detail {

Answer start(L& l, std::vector<Pick> picks, std::string appendWords) {
  StartRequest request{std::move(picks), std::move(appendWords), nullptr};
  // A carried-on row's recovery ledger belongs to its last run: set it aside
  // when the new run begins, and only then.
  request.Starting = [coding = l.Bench ? l.Bench->DevRoot : std::string(), &clock = l.Context.clock](const Pick& pick) {
    if (pick.Retry && pick.S) archiveLedger(coding, pick.S->Name, clock);
  };
  return l.Start ? l.Start(l, request) : startStep(l, request);
}

}  // namespace detail
}  // namespace trelvik::launcher
