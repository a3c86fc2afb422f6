#pragma once
// Tests only: the body of a private key as a session's output may print it,
// so that a test can look for each of its lines where no line may arrive.

#include <string>
#include <vector>

namespace trelvik::testing {

// `n` body lines of a key, 64 base64 characters each, all different; the
// first `m` of KeyBody(n) are KeyBody(m).
inline std::vector<std::string> KeyBody(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::string(56, static_cast<char>('A' + i % 26)) + "x" + std::to_string(1000000 + i));
  }
  return out;
}

}  // namespace trelvik::testing
