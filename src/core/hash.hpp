#pragma once
// Digests and hex texts: file names derived from keys, and digests of what
// was already sent.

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

}  // namespace trelvik::core
