#pragma once
// Asks macOS's own signing tools whether a file is signed the way a trelvik
// release must be: an installer package, an app bundle taken out of one, or
// a bare program file. Each check runs the tools (through the table of
// system programs), merges their standard output and error, and judges the
// text; the judging functions are pure. A refusal is a lower-case sentence
// fragment without a full stop ("it is not notarized").

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::sigcheck {

// A program file without a Developer ID signature.
inline constexpr ErrorKind kNotSigned{"not signed"};

struct Cert {
  std::string Name;
  std::string SHA256;  // 64 upper-case hex digits; empty when none was printed
  bool operator==(const Cert&) const = default;
};

struct PkgSignature {
  std::string Status, Notarization;
  std::vector<Cert> Chain;  // signing certificate first, root last
};

enum class Stapler { kUnknown, kPassed, kFailed };

// The SHA-256 fingerprint of Apple Root CA.
inline constexpr std::string_view kAppleRootCA =
    "B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024";

PkgSignature ParsePkgutil(std::string_view text);
Status PkgPolicy(const PkgSignature& sig, std::string_view team, std::string_view spctl, bool spctlOK,
                 Stapler stapler);
Status AppPolicy(std::string_view details, bool deepOK, std::string_view deepText, bool reqOK,
                 std::string_view team);
std::string DeveloperIDRequirement(std::string_view team);

Status VerifyPkg(const std::string& pkg, const std::string& team);
Status VerifyApp(const std::string& app, const std::string& team);
// Expands `pkg` into `dest` (absent; the tool creates it).
Status ExpandPkg(const std::string& pkg, const std::string& dest);

struct Signature {
  std::string Signer;
  bool Timestamp = false;
  Status Err;  // kNotSigned, the verification refusal, or a file-system error
};
Signature Verify(const std::string& exe);

// A tool's text on one line, cut to 200 bytes and "…".
std::string OneLine(std::string_view text);

}  // namespace trelvik::sigcheck
