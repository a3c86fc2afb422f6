/*
 * Hex encoding, SHA-256 through nettle, and random bytes through getentropy. Sha256Hex and
 * FileSha256Hex each feed one sha256 context and share Finish, which takes the digest and hexes
 * it.
 */
#include "core/hash.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fd.hpp"

namespace trelvik::core {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first: 0x1f gives "1f".
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

namespace {

// nettle's static archive, not libcrypto: loading libcrypto would cost every
// start of the program more than all of its own work.
std::string Finish(sha256_ctx& ctx, size_t bytes) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  // Cuts to the first `bytes` bytes, at most all 32: 6 gives 12 hex characters.
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), std::min<size_t>(bytes, sizeof digest)));
}

}  // namespace

std::string Sha256Hex(std::string_view data, size_t bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  return Finish(ctx, bytes);
}

Result<std::string> FileSha256Hex(const std::string& path) {
  UniqueFd fd = TRY(Open(path, O_RDONLY));
  sha256_ctx ctx;
  sha256_init(&ctx);
  uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is simply tried again.
      if (errno == EINTR) continue;
      return Fail(Error::Errno(path));
    }
    if (n == 0) return Finish(ctx, SHA256_DIGEST_SIZE);
    sha256_update(&ctx, static_cast<size_t>(n), buf);
  }
}

Result<std::string> RandomBytes(size_t n) {
  // getentropy gives at most 256 bytes a call.
  constexpr size_t kMost = 256;
  std::string out(n, '\0');
  // For 1000 bytes the calls fill 256, 256, 256 and then 232; for 0 there is no call and the text
  // is empty.
  for (size_t got = 0; got < n; got += kMost) {
    if (::getentropy(out.data() + got, std::min(kMost, n - got)) != 0)
      return Fail(Error::Errno("the system's random source failed"));
  }
  return out;
}

}  // namespace trelvik::core
