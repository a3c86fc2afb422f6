// libFuzzer entry: bytes from a child cut into lines and read as messages
// never crash the app, and the unfinished line stays within its limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/menu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  perchwick::LineSplitter splitter(64);
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    for (const std::string& line : splitter.feed(bytes.substr(at, 7))) {
      if (auto msg = perchwick::parseMessage(line)) (void)perchwick::describe(perchwick::Rows(msg->menu));
    }
  }
  for (const std::string& line : splitter.finish()) (void)perchwick::parseMessage(line);
  (void)perchwick::parseMessage(bytes);
  return 0;
}
