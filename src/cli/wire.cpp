#include "cli/wire.hpp"

#include "capacity/commands.hpp"
#include "notices/notices.hpp"
#include "portal/outbox.hpp"

namespace trelvik::cli::detail {
namespace {

// The `heavy` command raises its lease-overdue notice without channels
// (the person sees it in the capacity report and the health view), and the
// `capacity` report lists the bench's notices.
void wireCapacityNotices() {
  capacity::Notices.Raise = [](const std::string& coding_folder, core::Time now,
                               const capacity::Notice& n) {
    notices::Notice notice{
        .Key = notices::Key(n.Session, n.Kind, n.Discriminator),
        .Session = n.Session,
        .Kind = n.Kind,
        .Blocker = n.Blocker,
        .Action = n.Action,
    };
    // A notice that cannot be stored changes nothing for the refused command.
    (void)notices::Raise(coding_folder, std::move(notice), {}, now);
  };
  capacity::Notices.Lines = [](const std::string& coding_folder) {
    std::vector<std::string> lines;
    for (const notices::Notice& notice : notices::List(coding_folder)) {
      lines.push_back(notice.Line());
    }
    return lines;
  };
}

}  // namespace

void wire() {
  // Every stored state record is offered to the portal link's outbox.
  portal::Wire();
  wireCapacityNotices();
}

}  // namespace trelvik::cli::detail
