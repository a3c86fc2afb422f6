// The package values, the refusal kind, the signer rule of a bare program
// and the checksum listing.

#include <cstdlib>
#include <filesystem>

#include "benchfile/find.hpp"
#include "benchfile/platform.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"
#include "selfupdate/selfupdate.hpp"
#include "sigcheck/sigcheck.hpp"
#include "version.hpp"

namespace trelvik::selfupdate {
namespace {

// A stage folder from effects::StageFolder is returned as it is, even when empty. Otherwise the
// folder is "staged" under the vendor and product folders in the user cache folder. When the
// platform gives no cache folder, the result is an empty string.
std::string stageDir() {
  if (std::optional<std::string> stage = effects::StageFolder()) return *stage;
  const auto cache = benchfile::detail::UserCacheDir();
  return cache ? core::Join(*cache, "Kelmora", "Trelvik", "staged") : std::string();
}

// This sits next to the stage folder: "previous" is joined onto core::Dir of the cleaned stage
// path. An empty stage folder gives an empty path, and with no override the user config folder is
// used instead.
std::string previousDir() {
  if (const std::optional<std::string> stage = effects::StageFolder()) {
    return stage->empty() ? std::string() : core::Join(core::Dir(core::Clean(*stage)), "previous");
  }
  const auto config = benchfile::detail::UserConfigDir();
  return config ? core::Join(*config, "Kelmora", "Trelvik", "previous") : std::string();
}

// std::filesystem::canonical makes the path absolute and follows symbolic links, so the result
// names the real file. The path must exist: a canonical failure returns the path with the system
// message and error code.
Result<std::string> exePath() {
  const auto path = core::ExecutablePath();
  if (!path || path->empty()) return Fail("cannot find executable path");
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(core::Absolute(*path), ec);
  if (ec) return Fail(Error(*path + ": " + ec.message(), ec.value()));
  return resolved.string();
}

}  // namespace

// This is the prefix, then "v", then the version: the same order ParseVersion strips them in, so
// the tag always parses back.
std::string RunningTag() { return std::string(kPrefix) + "v" + kVersion; }

// Every check is a replaceable function member bound to the real signature code and the team
// constant. The folders and the release origin are read once, here, so a later change to the
// environment does not move them.
Values Defaults(const context::Context& ctx) {
  Values v{.clock = ctx.clock};
  v.verifyPkg = [](const std::string& p) { return sigcheck::VerifyPkg(p, std::string(kTeam)); };
  v.verifyApp = [](const std::string& p) { return sigcheck::VerifyApp(p, std::string(kTeam)); };
  v.expandPkg = [](const std::string& p, const std::string& d) { return sigcheck::ExpandPkg(p, d); };
  v.verifyExe = [](const std::string& p) {
    return SignaturePolicy(p, [](const std::string& exe) -> Result<std::string> {
      sigcheck::Signature s = sigcheck::Verify(exe);
      // A Signature whose Err holds an error passes that error on unchanged, so SignaturePolicy
      // can still recognise sigcheck::kNotSigned.
      if (!s.Err) return Fail(s.Err.error());
      return s.Signer;
    });
  };
  v.bundleOf = AppBundleOf;
  v.previousDir = previousDir();
  v.stageDir = stageDir();
  v.exePath = exePath;
  v.writable = CanWrite;
  v.running = RunningTag();
  v.source = DefaultSource(core::Getenv("TRELVIK_RELEASE_ORIGIN"));
  return v;
}

// Only the kind changes; the message and code are kept, so IsRefused can tell a refusal apart from
// other failures.
Error Refused(Error e) {
  e.kind = &kRefused;
  return e;
}

bool IsRefused(const Error& e) { return e.Is(kRefused); }

Status SignaturePolicy(const std::string& exe,
                       const std::function<Result<std::string>(const std::string&)>& check) {
  // There are three outcomes: not signed passes, any other check error fails with that error, and
  // a signer passes only if it contains kSigner.
  auto signer = check(exe);
  if (!signer) {
    // A program without a Developer ID signature (or an ad-hoc one) passes.
    if (signer.error().Is(sigcheck::kNotSigned)) return {};
    return Fail(signer.error());
  }
  // This is a substring test: a signer string with kSigner anywhere inside it passes.
  if (signer->find(kSigner) != std::string::npos) return {};
  return Fail("it is signed by " + core::Quote(*signer) + ", not " + std::string(kSigner));
}

}  // namespace trelvik::selfupdate
