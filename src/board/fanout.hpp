#pragma once
// Bounded fan-out for the board's reads: many small independent jobs (list
// a folder, read a file) run on a few threads at once, all joined before
// the caller goes on. A bench with hundreds of sessions folders on a
// network volume must not get hundreds of threads and open files at once.

#include <cstddef>
#include <functional>

namespace trelvik::board::detail {

// How many reads of one load run at the same time.
inline constexpr std::size_t kReadConcurrency = 8;

// Calls fn(0) .. fn(count - 1), at most `limit` at a time (the calling
// thread is one of them), and returns when every call has returned. The
// order of the calls is not fixed. `fn` must not throw.
void ForEachBounded(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& fn);

}  // namespace trelvik::board::detail
