// libFuzzer entry: the strict reader of the development interface's records
// and the canonical form, fed anything. None may crash; whatever reads as a
// record must write back to a canonical text that reads again to the same
// canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devwork/canonical.hpp"
#include "devwork/contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace trelvik::devwork;
  if (auto canonical = CanonicalJSON(text)) {
    auto again = CanonicalJSON(*canonical);
    if (!again || *again != *canonical) std::abort();
  }
  Dispatch d;
  if (decodeStrict(text, d)) {
    (void)d.work.Validate();
    (void)d.execution.Validate();
    (void)Digest(d.work);
  }
  PollResult poll;
  (void)decodeStrict(text, poll);
  BriefChecksResult checks;
  (void)decodeStrict(text, checks);
  return 0;
}
