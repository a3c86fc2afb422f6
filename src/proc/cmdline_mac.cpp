// The arguments of a process from the kernel's KERN_PROCARGS2 record: the
// argument count, the executable's path, padding, then the arguments, each
// ended by a NUL.
#include <sys/sysctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "proc/kernel.hpp"

namespace trelvik::proc::detail {

std::optional<std::vector<std::string>> KernelCommandLine(int pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  std::string buf(size, '\0');
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  buf.resize(size);
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  size_t pos = sizeof argc;
  pos = buf.find('\0', pos);  // the executable's path
  if (pos == std::string::npos) return std::nullopt;
  while (pos < buf.size() && buf[pos] == '\0') ++pos;
  std::vector<std::string> args;
  while (static_cast<int>(args.size()) < argc && pos < buf.size()) {
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos) end = buf.size();
    args.emplace_back(buf.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

}  // namespace trelvik::proc::detail
