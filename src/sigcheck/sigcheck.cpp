/*
 * Judges macOS code signatures by running the system's signing tools and reading their text. Each
 * tool runs under a time-out, with standard error merged into standard output; a tool that fails
 * to start gives empty text and no success, which the policies then treat as a refusal. VerifyPkg
 * first checks that the file exists, then gathers pkgutil's signature report, a Gatekeeper
 * assessment and a stapler check when developer tools are present, and hands them to PkgPolicy.
 * VerifyApp makes three codesign calls for AppPolicy. Verify, for a bare program, spreads one
 * 30-second budget over its two codesign calls.
 */
#include "sigcheck/sigcheck.hpp"

#include <sys/stat.h>

#include <re2/re2.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/system_tools.hpp"

namespace trelvik::sigcheck {
namespace {

using namespace std::chrono_literals;
using effects::SystemTool;
using effects::SystemToolPath;

// Captures the certificate name after a chain position, e.g. "3. Apple Root CA" gives "Apple Root
// CA".
const RE2& chainEntry() {
  static const RE2 re(R"(^\d+\.\s+(.+)$)");
  return re;
}
// Matches a line made only of two-digit hex groups, spaced or not, e.g. "AA BB" or "aabb"; "not
// hex" fails.
const RE2& fingerprintLine() {
  static const RE2 re(R"(^([0-9A-Fa-f]{2}\s*)+$)");
  return re;
}

// ok holds only when the tool both exited successfully and finished before its time-out.
struct Ran {
  std::string text;
  bool ok = false;
};

// Runs the command directly under a time-out; standard output and error
// merged. A command that does not start gives no text and no success.
Ran run(std::chrono::milliseconds timeout, const std::string& program, std::vector<std::string> args) {
  core::RunOptions o;
  o.spawn.program = program;
  o.spawn.args = std::move(args);
  o.spawn.out = core::StdStream::Pipe();
  o.spawn.err = core::StdStream::ToStdout();
  o.timeout = timeout;
  auto r = core::Run(o);
  // A failed start returns empty text with ok false, so callers need no separate error path.
  if (!r) return {};
  return {r->out, r->status.Success() && !r->timed_out};
}

// lstat judges the path itself, so a symbolic link exists even when its target does not; a missing
// path fails with the errno error before any tool runs.
Status examine(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("stat " + path));
  return {};
}

// Returns the first candidate that exists and is not a directory. An empty result, given when
// xcode-select fails or neither candidate is there, makes VerifyPkg leave the stapler result as
// kUnknown.
std::string stapler() {
  const Ran sel = run(10s, SystemToolPath(SystemTool::kXcodeSelect), {"-p"});
  if (!sel.ok) return "";
  const std::string dev(core::TrimSpace(sel.text));
  for (const std::string& c : {core::Join(dev, "usr", "bin", "stapler"),
                               core::Join(dev, "Toolchains", "XcodeDefault.xctoolchain", "usr", "bin", "stapler")}) {
    if (core::Exists(c) && !core::IsDir(c)) return c;
  }
  return "";
}

std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view l : core::Split(text, '\n')) lines.push_back(core::TrimSpace(l));
  return lines;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Collapses every whitespace run into one space, e.g. "  a\n\tb   c " gives "a b c". It then cuts
// the result at 200 bytes and adds an ellipsis.
std::string OneLine(std::string_view text) {
  std::string out;
  for (std::string_view w : core::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  if (out.size() > 200) {
    out.resize(200);
    out += "…";
  }
  return out;
}

// Status and Notarization lines are taken wherever they appear, and they do not end a fingerprint
// in progress. Chain lines count only after "Certificate Chain:". A "SHA256 Fingerprint:" line
// starts collection, hex lines then append to the newest certificate, and any other line stops it.
PkgSignature ParsePkgutil(std::string_view text) {
  PkgSignature sig;
  const std::string lf = core::CrLfToLf(text);
  bool chain = false, collecting = false;
  for (std::string_view line : trimmedLines(lf)) {
    if (line.starts_with("Status:")) {
      sig.Status = core::TrimSpace(line.substr(7));
      continue;
    }
    if (line.starts_with("Notarization:")) {
      sig.Notarization = core::TrimSpace(line.substr(13));
      continue;
    }
    if (line.starts_with("Certificate Chain:")) {
      chain = true;
      continue;
    }
    if (!chain) continue;
    std::string name;
    if (RE2::FullMatch(line, chainEntry(), &name)) {
      sig.Chain.push_back({name, ""});
      collecting = false;
    } else if (line.starts_with("SHA256 Fingerprint:")) {
      collecting = true;
    } else if (collecting && !sig.Chain.empty() && RE2::FullMatch(line, fingerprintLine())) {
      for (char c : line)
        if (c != ' ' && c != '\t') sig.Chain.back().SHA256 += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      // Lines such as the dashed separator end collection, so hex printed later cannot join the
      // previous certificate.
      collecting = false;
    }
  }
  return sig;
}

// Rules are checked in a fixed order, and the first failure gives the refusal. The leaf must be
// "Developer ID Installer: … (TEAM)", the last certificate's fingerprint must equal kAppleRootCA,
// and spctl must succeed, name a notarized Developer ID source and print no "override=". Only a
// failed stapler refuses; kUnknown passes.
Status PkgPolicy(const PkgSignature& sig, std::string_view team, std::string_view spctl, bool spctlOK,
                 Stapler stapler) {
  if (sig.Status.empty() || contains(sig.Status, "no signature")) return Fail("it is not signed");
  if (!contains(sig.Status, "issued by Apple"))
    return Fail("its signature is not from a certificate Apple issued (" + sig.Status + ")");
  if (sig.Chain.empty()) return Fail("its signature carries no certificate chain");
  const std::string& first = sig.Chain.front().Name;
  if (!first.starts_with("Developer ID Installer: ") || !first.ends_with("(" + std::string(team) + ")"))
    return Fail("it is signed by " + core::Quote(first) + ", not Developer ID Installer for team " + std::string(team));
  if (sig.Chain.back().SHA256 != kAppleRootCA)
    return Fail("its chain ends at " + core::Quote(sig.Chain.back().Name) + ", not Apple Root CA");
  if (!contains(sig.Notarization, "trusted by the Apple notary service")) return Fail("it is not notarized");
  if (!spctlOK || !contains(spctl, "source=Notarized Developer ID") || contains(spctl, "override="))
    return Fail("Gatekeeper does not accept it as a notarized Developer ID install (" + OneLine(spctl) + ")");
  if (stapler == Stapler::kFailed) return Fail("it carries no stapled notarization ticket");
  return {};
}

// The three tool verdicts are checked first. The details text is then scanned line by line, and
// the last Authority= line wins, so it holds the chain's root. A missing TeamIdentifier leaves an
// empty team, which never equals team.
Status AppPolicy(std::string_view details, bool deepOK, std::string_view deepText, bool reqOK,
                 std::string_view team) {
  if (contains(details, "not signed at all")) return Fail("it is not signed");
  if (!deepOK) return Fail("its signature does not verify: " + OneLine(deepText));
  if (!reqOK) return Fail("it is not signed with Developer ID Application for team " + std::string(team));
  std::string signedTeam, authority;
  bool runtime = false;
  for (std::string_view line : trimmedLines(details)) {
    if (line.starts_with("TeamIdentifier=")) signedTeam = line.substr(15);
    if (line.starts_with("CodeDirectory ") && contains(line, "(runtime)")) runtime = true;
    if (line.starts_with("Authority=")) authority = line.substr(10);
  }
  if (signedTeam != team) return Fail("its team is " + core::Quote(signedTeam) + ", not " + std::string(team));
  if (!runtime) return Fail("it is not signed for the hardened runtime");
  if (authority != "Apple Root CA") return Fail("its chain ends at " + core::Quote(authority) + ", not Apple Root CA");
  return {};
}

std::string DeveloperIDRequirement(std::string_view team) {
  return "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         std::string(team) + "\"";
}

// pkgutil's exit status is ignored; only its text feeds the parser, so silence ends as "it is not
// signed".
Status VerifyPkg(const std::string& pkg, const std::string& team) {
  TRY(examine(pkg));
  const std::string pkgutil = SystemToolPath(SystemTool::kPkgutil);
  const PkgSignature sig = ParsePkgutil(run(120s, pkgutil, {"--check-signature", pkg}).text);
  const Ran spctl = run(120s, SystemToolPath(SystemTool::kSpctl), {"--assess", "--type", "install", "-vv", pkg});
  Stapler staple = Stapler::kUnknown;
  if (const std::string tool = stapler(); !tool.empty())
    staple = run(120s, tool, {"validate", pkg}).ok ? Stapler::kPassed : Stapler::kFailed;
  return PkgPolicy(sig, team, spctl.text, spctl.ok, staple);
}

Status VerifyApp(const std::string& app, const std::string& team) {
  TRY(examine(app));
  const std::string codesign = SystemToolPath(SystemTool::kCodesign);
  const Ran details = run(60s, codesign, {"-dvv", app});
  // Only the verdicts of the two verify calls are used; the -dvv call's success is not checked.
  const Ran deep = run(120s, codesign, {"--verify", "--strict", "--deep", app});
  const Ran req = run(60s, codesign, {"--verify", "--strict", "-R=" + DeveloperIDRequirement(team), app});
  return AppPolicy(details.text, deep.ok, deep.text, req.ok, team);
}

Status ExpandPkg(const std::string& pkg, const std::string& dest) {
  const Ran r = run(300s, SystemToolPath(SystemTool::kPkgutil), {"--expand-full", pkg, dest});
  if (!r.ok) return Fail("pkgutil --expand-full failed: " + OneLine(r.text));
  return {};
}

// left() floors the remaining time at 1 ms, so the second call still gets a positive time-out
// after a slow first one. Signer is the first Authority= line, which is the leaf, and Timestamp is
// set by any Timestamp= line.
Signature Verify(const std::string& exe) {
  Signature s;
  if (auto st = examine(exe); !st) {
    s.Err = st;
    return s;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  const std::string codesign = SystemToolPath(SystemTool::kCodesign);
  const Ran details = run(left(), codesign, {"-dvv", exe});
  if (contains(details.text, "not signed at all")) {
    s.Err = Fail(Error(kNotSigned, "not signed"));
    return s;
  }
  for (std::string_view line : trimmedLines(details.text)) {
    if (line.starts_with("Authority=") && s.Signer.empty()) s.Signer = line.substr(10);
    if (line.starts_with("Timestamp=")) s.Timestamp = true;
  }
  // An ad hoc signature prints no Authority line and so also counts as kNotSigned.
  if (s.Signer.empty()) {
    s.Err = Fail(Error(kNotSigned, "not signed"));
    return s;
  }
  const Ran check = run(left(), codesign, {"--verify", "--strict", exe});
  // A refused strict check keeps Signer and Timestamp filled in alongside the error.
  if (!check.ok)
    s.Err = Fail("codesign does not accept the signature: " + std::string(core::TrimSpace(check.text)));
  return s;
}

}  // namespace trelvik::sigcheck
