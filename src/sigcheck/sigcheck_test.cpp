/*
 * Tests the signature checks in two layers. The parser and the two policies are fed hand-written
 * tool text. The functions that run tools get stub scripts, which ScopedSystemTool swaps into the
 * system tool table for the duration of a scope, and the stubs record their arguments for
 * comparison. The table-driven tests label each case with SCOPED_TRACE, so a failure names the
 * rule that broke.
 */
#include "sigcheck/sigcheck.hpp"

#include <gtest/gtest.h>

#include "effects/system_tools.hpp"
#include "effects/test_stubs.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::sigcheck {
namespace {

using effects::ScopedSystemTool;
using effects::SystemTool;
using effects::stubs::MakeStub;
using effects::stubs::Say;

// A std::string copy so it can serve as Pkgutil's default root argument.
const std::string kRoot(kAppleRootCA);
constexpr std::string_view kTeam = "ABCDE12345";

// pkgutil's answer for a package signed by `signer`, its root printed over
// two lines of pairs.
std::string Pkgutil(std::string_view signer, std::string_view root = kRoot, std::string_view nl = "\n") {
  std::string pairs;
  // The 64 root digits form 32 pairs; the pair at offset 30 is the sixteenth, so its separator
  // becomes a line break and the root spans two lines of 16 pairs.
  for (size_t i = 0; i < root.size(); i += 2) pairs += std::string(root.substr(i, 2)) + (i == 30 ? std::string(nl) : " ");
  std::string t = "Package \"x.pkg\":\n   Status: signed by a developer certificate issued by Apple for distribution\n"
                  "   Notarization: trusted by the Apple notary service\n   Signed with a trusted timestamp\n"
                  "   Certificate Chain:\n    1. " + std::string(signer) +
                  "\n       Expires: 2030\n       SHA256 Fingerprint:\n           AA BB\n"
                  "       ------------------------------------------------------------------------\n"
                  "    2. Developer ID Certification Authority\n       SHA256 Fingerprint:\n           CC DD\n"
                  "    3. Apple Root CA\n       SHA256 Fingerprint:\n           " + pairs + "\n";
  std::string out;
  // Every line break, including the one inside the root, becomes nl, so one builder yields both LF
  // and CRLF output.
  for (char c : t) out += c == '\n' ? std::string(nl) : std::string(1, c);
  return out;
}

// A lower-case root proves that digits are upper-cased, and the CRLF variant must give the same
// chain. The leaf's "AABB" shows that the dashed line stopped collection before the next entry.
TEST(ParsePkgutilTest, ChainAndFingerprints) {
  const std::string lower = core::AsciiLower(kRoot);
  const PkgSignature lf = ParsePkgutil(Pkgutil("Developer ID Installer: Kelmora (ABCDE12345)", lower));
  const PkgSignature crlf = ParsePkgutil(Pkgutil("Developer ID Installer: Kelmora (ABCDE12345)", lower, "\r\n"));
  EXPECT_EQ(lf.Status, "signed by a developer certificate issued by Apple for distribution");
  EXPECT_EQ(lf.Notarization, "trusted by the Apple notary service");
  ASSERT_EQ(lf.Chain.size(), 3u);
  EXPECT_EQ(lf.Chain[0], (Cert{"Developer ID Installer: Kelmora (ABCDE12345)", "AABB"}));
  EXPECT_EQ(lf.Chain[2], (Cert{"Apple Root CA", kRoot}));
  EXPECT_EQ(crlf.Chain, lf.Chain);

  // Traced: the first "AA BB" comes before the chain and is skipped, and the next "CC DD" has no
  // entry yet and is dropped. After "1. One", AA is collected; "Status: late" is recorded without
  // stopping, so BB joins; "not hex" stops, so CC is lost.
  const PkgSignature early = ParsePkgutil("AA BB\nCertificate Chain:\nSHA256 Fingerprint:\nCC DD\n1. One\n"
                                          "SHA256 Fingerprint:\nAA\nStatus: late\nBB\nnot hex\nCC\n");
  ASSERT_EQ(early.Chain.size(), 1u);
  EXPECT_EQ(early.Chain[0].SHA256, "AABB") << "a Status line leaves the collection under way";
  EXPECT_EQ(early.Status, "late");
}

// Each case breaks the next rule in PkgPolicy's order while passing all earlier ones, so every
// message comes from the intended check.
TEST(PkgPolicyTest, RulesInOrder) {
  const std::string good = "Developer ID Installer: Kelmora (ABCDE12345)";
  const std::string gk = "x.pkg: accepted\nsource=Notarized Developer ID\n";
  struct Case {
    const char* name;
    std::string pkgutil;
    std::string spctl;
    bool spctlOK;
    Stapler stapler;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"accepted", Pkgutil(good), gk, true, Stapler::kPassed, ""},
      {"no stapler tool", Pkgutil(good), gk, true, Stapler::kUnknown, ""},
      {"nothing printed", "", gk, true, Stapler::kPassed, "it is not signed"},
      {"no signature", "Status: no signature\n", gk, true, Stapler::kPassed, "it is not signed"},
      {"not Apple", "Status: signed by a certificate trusted by Mac OS X\n", gk, true, Stapler::kPassed,
       "its signature is not from a certificate Apple issued (signed by a certificate trusted by Mac OS X)"},
      {"no chain", "Status: signed by a developer certificate issued by Apple\n", gk, true, Stapler::kPassed,
       "its signature carries no certificate chain"},
      {"another team", Pkgutil("Developer ID Installer: Kelmora (ZZZZZ99999)"), gk, true, Stapler::kPassed,
       "it is signed by \"Developer ID Installer: Kelmora (ZZZZZ99999)\", not Developer ID Installer for team ABCDE12345"},
      {"another root", Pkgutil(good, std::string(64, 'A')), gk, true, Stapler::kPassed,
       "its chain ends at \"Apple Root CA\", not Apple Root CA"},
      {"override", Pkgutil(good), gk + "override=security disabled\n", true, Stapler::kPassed,
       "Gatekeeper does not accept it as a notarized Developer ID install (x.pkg: accepted source=Notarized Developer "
       "ID override=security disabled)"},
      {"spctl missing", Pkgutil(good), "", false, Stapler::kPassed,
       "Gatekeeper does not accept it as a notarized Developer ID install ()"},
      {"no ticket", Pkgutil(good), gk, true, Stapler::kFailed, "it carries no stapled notarization ticket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = PkgPolicy(ParsePkgutil(c.pkgutil), kTeam, c.spctl, c.spctlOK, c.stapler);
    EXPECT_EQ(st ? std::string() : st.error().message, c.want);
  }
}

TEST(AppPolicyTest, RulesInOrder) {
  const std::string details =
      "Executable=/A/Trelvik.app/Contents/MacOS/trelvik\nCodeDirectory v=20500 size=1 flags=0x10000(runtime) hashes=1\n"
      "Authority=Developer ID Application: Kelmora (ABCDE12345)\nAuthority=Developer ID Certification Authority\n"
      "Authority=Apple Root CA\nTeamIdentifier=ABCDE12345\n";
  // Removes the first occurrence of a piece of the good details to break one rule at a time.
  auto without = [&](std::string_view line) {
    std::string d = details;
    d.erase(d.find(line), line.size());
    return d;
  };
  struct Case {
    const char* name;
    std::string details;
    bool deep;
    bool req;
    std::string want;
  };
  const Case cases[] = {
      {"accepted", details, true, true, ""},
      {"unsigned", "x: code object is not signed at all\n", true, true, "it is not signed"},
      {"deep verification", details, false, true, "its signature does not verify: a sealed resource is missing"},
      {"requirement", details, true, false, "it is not signed with Developer ID Application for team ABCDE12345"},
      {"no team line", without("TeamIdentifier=ABCDE12345\n"), true, true, "its team is \"\", not ABCDE12345"},
      {"no runtime", without("(runtime)"), true, true, "it is not signed for the hardened runtime"},
      {"another root", without("Authority=Apple Root CA\n"), true, true,
       "its chain ends at \"Developer ID Certification Authority\", not Apple Root CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This deep text must come back folded by OneLine in the "deep verification" message.
    const Status st = AppPolicy(c.details, c.deep, "a sealed   resource\nis missing", c.req, kTeam);
    EXPECT_EQ(st ? std::string() : st.error().message, c.want);
  }
}

TEST(OneLineTest, FoldsAndCuts) {
  EXPECT_EQ(OneLine("  a\n\tb   c "), "a b c");
  // 250 bytes are cut to 200 plus the ellipsis.
  EXPECT_EQ(OneLine(std::string(250, 'x')), std::string(200, 'x') + "…");
}

class ToolsTest : public trelvik::testing::TempDirTest {};

// Each stub answers -dvv with the case's details and every other call with "  invalid" and the
// case's exit status. Giving each case its own directory keeps the stubs apart.
TEST_F(ToolsTest, ProgramFileSigners) {
  const std::string exe = Write("trelvik", "program");
  struct Case {
    const char* name;
    std::string details;
    int verifyStatus;
    std::string signer;
    bool timestamp;
    std::string err;  // "not signed" for the shared value
  };
  const Case cases[] = {
      {"developer id", "Authority=Developer ID Application: Kelmora (X)\nAuthority=Apple Root CA\nTimestamp=1 Jan\n", 0,
       "Developer ID Application: Kelmora (X)", true, ""},
      {"ad hoc", "Signature=adhoc\n", 0, "", false, "not signed"},
      {"unsigned", "trelvik: code object is not signed at all\n", 0, "", false, "not signed"},
      {"rejected", "Authority=Somebody\n", 1, "Somebody", false, "codesign does not accept the signature: invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stub = MakeStub(Path(c.name), "codesign",
                               "case \"$1\" in -dvv) " + Say(c.details) + ";; *) " + Say("  invalid\n", c.verifyStatus) + ";; esac\n");
    ScopedSystemTool tool(SystemTool::kCodesign, stub.path);
    const Signature s = Verify(exe);
    EXPECT_EQ(s.Signer, c.signer);
    EXPECT_EQ(s.Timestamp, c.timestamp);
    EXPECT_EQ(s.Err ? std::string() : s.Err.error().message, c.err);
    if (c.err == "not signed") {
      EXPECT_TRUE(s.Err.error().Is(kNotSigned));
    }
  }
  // No stub is needed here: the missing file fails at lstat before codesign would run.
  const Signature missing = Verify(Path("nothing-here"));
  // Status is false when it holds an error.
  ASSERT_FALSE(missing.Err);
  EXPECT_TRUE(missing.Err.error().NotFound());
}

// stapler is not put in the tool table; it is found because the xcode-select stub reports dev,
// whose usr/bin holds the stub. Its exit status 65 makes the stapler result kFailed, which is the
// only rule that fails here.
TEST_F(ToolsTest, PackageCheckRunsTheToolsAndTheStapler) {
  const std::string pkg = Write("x.pkg", "pkg");
  const auto pkgutil = MakeStub(Path("t"), "pkgutil", Say(Pkgutil("Developer ID Installer: Kelmora (ABCDE12345)")));
  const auto spctl = MakeStub(Path("t"), "spctl", Say("x.pkg: accepted\nsource=Notarized Developer ID\n"));
  const auto stapler = MakeStub(Path("dev/usr/bin"), "stapler", "exit 65\n");
  const auto xcode = MakeStub(Path("t"), "xcode-select", Say(Path("dev") + "\n"));
  ScopedSystemTool a(SystemTool::kPkgutil, pkgutil.path), b(SystemTool::kSpctl, spctl.path),
      c(SystemTool::kXcodeSelect, xcode.path);
  const Status st = VerifyPkg(pkg, "ABCDE12345");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "it carries no stapled notarization ticket");
  EXPECT_EQ(stapler.Calls(), (std::vector<std::vector<std::string>>{{"validate", pkg}}));
  EXPECT_EQ(spctl.Calls(), (std::vector<std::vector<std::string>>{{"--assess", "--type", "install", "-vv", pkg}}));
  // An xcode-select that cannot start leaves the stapler kUnknown, so the same package is
  // accepted.
  ScopedSystemTool none(SystemTool::kXcodeSelect, Path("no-such-tool"));
  EXPECT_TRUE(VerifyPkg(pkg, "ABCDE12345")) << "without developer tools the ticket is not checked";
  EXPECT_FALSE(VerifyPkg(Path("missing.pkg"), "ABCDE12345"));
}

TEST_F(ToolsTest, AppCheckAndExpansion) {
  const std::string app = Path("Trelvik.app");
  // The bundle directory must exist, or VerifyApp would fail at lstat before calling codesign.
  ASSERT_TRUE(core::MakeDirs(app));
  const auto codesign = MakeStub(Path("t"), "codesign",
                                 "case \"$1\" in -dvv) " +
                                     Say("CodeDirectory v=1 flags=0x10000(runtime)\nAuthority=Apple Root CA\n"
                                         "TeamIdentifier=ABCDE12345\n") +
                                     ";; *) exit 0;; esac\n");
  ScopedSystemTool tool(SystemTool::kCodesign, codesign.path);
  EXPECT_TRUE(VerifyApp(app, "ABCDE12345"));
  const auto calls = codesign.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The third call must carry the Developer ID requirement for the team.
  EXPECT_EQ(calls[2], (std::vector<std::string>{"--verify", "--strict", "-R=" + DeveloperIDRequirement("ABCDE12345"), app}));
  EXPECT_TRUE(DeveloperIDRequirement("T").ends_with("certificate leaf[subject.OU] = \"T\""));

  const auto pkgutil = MakeStub(Path("t"), "pkgutil", Say("Could not open\n  package\n", 1));
  ScopedSystemTool pk(SystemTool::kPkgutil, pkgutil.path);
  const Status st = ExpandPkg(Path("x.pkg"), Path("out"));
  ASSERT_FALSE(st);
  // pkgutil's two-line failure text is folded into one line.
  EXPECT_EQ(st.error().message, "pkgutil --expand-full failed: Could not open package");
}

}  // namespace
}  // namespace trelvik::sigcheck
