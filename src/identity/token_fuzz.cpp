// libFuzzer entry: the readers of what the identity platform and the disk
// hand the sign-in (an ID token's pieces, the published key set, the sealed
// file), fed anything. None may crash; what base64url accepts must encode
// back to the same text, and nothing may open without the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/identity.hpp"
#include "identity/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace trelvik::identity;
  if (auto raw = detail::fromBase64url(text)) {
    if (detail::base64url(*raw) != text) std::abort();
  }
  (void)detail::readClaims(text);
  if (auto key = detail::findKey(text, "kid")) {
    (void)detail::verifyRS256(*key, text, text);
  }
  if (detail::unseal(std::string(32, 'k'), text)) std::abort();
  return 0;
}
