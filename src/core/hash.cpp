#include "core/hash.hpp"

#include <nettle/sha2.h>

#include <algorithm>

namespace trelvik::core {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string Sha256Hex(std::string_view data, size_t bytes) {
  // nettle's static archive, not libcrypto: loading libcrypto would cost
  // every start of the program more than all of its own work.
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), std::min<size_t>(bytes, sizeof digest)));
}

}  // namespace trelvik::core
