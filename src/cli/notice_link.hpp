#pragma once
// The capacity commands' link to the bench's notices: the `heavy` command
// raises its lease-overdue notice without channels (the person sees it in
// the capacity report and the health view), and the `capacity` report lists
// the bench's notices. The command line hands it to those two rows.

#include "capacity/commands.hpp"

namespace trelvik::cli::detail {

capacity::NoticeLink CapacityNotices();

}  // namespace trelvik::cli::detail
