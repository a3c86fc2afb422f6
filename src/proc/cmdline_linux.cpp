// The arguments of a process from /proc/<pid>/cmdline: NUL-separated.
#include <string>
#include <vector>

#include "core/files.hpp"
#include "proc/kernel.hpp"

namespace trelvik::proc::detail {

std::optional<std::vector<std::string>> KernelCommandLine(int pid) {
  auto raw = core::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // An empty file, as kernel threads have, gives nullopt rather than an empty list.
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    // A trailing NUL ends the loop without an extra empty argument, while "a\0\0b" yields "a", "",
    // "b".
    start = end + 1;
  }
  return args;
}

}  // namespace trelvik::proc::detail
