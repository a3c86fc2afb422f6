// Feeds arbitrary bytes to the state-record parser. Besides not crashing,
// the canonical text must settle: writing a record turns stray carriage
// returns into blanks, which may cut a value once more on the next read,
// but after that round writing and reading give the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/state.hpp"

namespace {

// Writes the record and reads it back; aborts when the text does not read.
std::string Settle(const std::string& text) {
  const auto record = trelvik::state::Parse(text);
  if (!record || record->Size() != std::size(trelvik::state::kKeys)) std::abort();
  return record->Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto record = trelvik::state::Parse(input);
  if (!record) return 0;
  const std::string settled = Settle(record->Text());
  if (Settle(settled) != settled) std::abort();
  return 0;
}
