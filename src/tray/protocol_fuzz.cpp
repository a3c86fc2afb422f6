// libFuzzer entry: whatever the app writes, the tray's line reader keeps
// within its line limit and decoding never fails hard.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fd.hpp"
#include "tray/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)trelvik::tray::Decode(bytes);
  auto pipe = trelvik::core::Pipe();
  if (!pipe || size > 60000) return 0;
  // Small inputs fit the pipe's buffer, so one write then the end of input.
  (void)!::write(pipe->second.get(), bytes.data(), bytes.size());
  pipe->second.Reset();
  trelvik::tray::LineReader reader(pipe->first.get(), 100);
  std::string line;
  while (reader.Next(line) == trelvik::tray::LineReader::Got::kLine) {
    if (line.size() > 100) __builtin_trap();
    (void)trelvik::tray::Decode(line);
  }
  return 0;
}
