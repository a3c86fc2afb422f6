#pragma once
// Digests, hex texts and random bytes: file names derived from keys, digests
// of what was already sent, and ids, nonces and keys.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::core {

// Lower-case hex of the bytes.
std::string Hex(std::string_view bytes);
// Lower-case hex of the SHA-256 digest of `data`, cut to its first
// `bytes` bytes (all 32 by default).
std::string Sha256Hex(std::string_view data, size_t bytes = 32);
// Lower-case hex of the SHA-256 digest of the file at `path`, read a piece
// at a time.
Result<std::string> FileSha256Hex(const std::string& path);

// `n` bytes from the kernel's random source (getentropy), which OpenSSL's
// own generator is seeded from: an event's id, queued by the hook at a
// record write, needs no crypto library loaded.
Result<std::string> RandomBytes(size_t n);

}  // namespace trelvik::core
