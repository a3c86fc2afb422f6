/*
 * Builds the two callbacks through which the capacity commands reach the bench's notices. Raise
 * turns a capacity notice into a stored notice with no channels, and Lines renders every stored
 * notice of a coding folder.
 */
#include "cli/notice_link.hpp"

#include <string>
#include <utility>
#include <vector>

#include "notices/notices.hpp"

namespace trelvik::cli::detail {

capacity::NoticeLink CapacityNotices() {
  capacity::NoticeLink link;
  link.Raise = [](const std::string& coding_folder, core::Time now, const capacity::Notice& n) {
    // The key joins session, kind and discriminator, so a second raise with the same three is not
    // stored again.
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
  link.Lines = [](const std::string& coding_folder) {
    std::vector<std::string> lines;
    for (const notices::Notice& notice : notices::List(coding_folder)) {
      lines.push_back(notice.Line());
    }
    return lines;
  };
  return link;
}

}  // namespace trelvik::cli::detail
