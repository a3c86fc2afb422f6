// App-bundle installs against a fake bundle in the test's folder: Apple's
// signing tools are stub scripts put in the table of system programs, which
// record every call and judge a bundle by a marker file inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/hash.hpp"
#include "effects/system_tools.hpp"
#include "effects/test_stubs.hpp"
#include "launcher/launcher.hpp"
#include "menu/screen_testing.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/test_selfupdate.hpp"
#include "sigcheck/sigcheck.hpp"

namespace trelvik::selfupdate {
namespace {

using effects::ScopedSystemTool;
using effects::SystemTool;
using effects::stubs::MakeStub;
using effects::stubs::Say;
using effects::stubs::Stub;
using Calls = std::vector<std::vector<std::string>>;

// The marker that makes the codesign stub call a bundle unsigned.
constexpr std::string_view kUnsignedMarker = "Contents/UNSIGNED";

// pkgutil's answer for a package that the maker signed and Apple notarised.
std::string SignedPackage() {
  // Writes the fingerprint constant in groups of two characters separated by spaces, in the layout
  // the check reads from pkgutil's answer.
  std::string root;
  for (size_t i = 0; i < sigcheck::kAppleRootCA.size(); i += 2) root += std::string(sigcheck::kAppleRootCA.substr(i, 2)) + " ";
  return "Package \"trelvik-macos.pkg\":\n"
         "   Status: signed by a developer certificate issued by Apple for distribution\n"
         "   Notarization: trusted by the Apple notary service\n"
         "   Certificate Chain:\n"
         "    1. Developer ID Installer: Kelmora (" + std::string(kTeam) + ")\n"
         "    2. Developer ID Certification Authority\n"
         "    3. Apple Root CA\n"
         "       SHA256 Fingerprint:\n"
         "           " + root + "\n";
}

// names in a folder, sorted; "<missing>" when it cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Any iteration error replaces the whole list, so a missing folder compares as {"<missing>"}.
  if (ec) return {"<missing>"};
  std::sort(names.begin(), names.end());
  return names;
}

class BundleTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // Points the bench's coding folder at the test's own folder through the config file.
    Write("config/trelvik.md", "CodingFolder: " + Coding() + "\n");
    // pkgutil prints what "tools/pkgutil-says" holds and expands a package
    // by copying the folder "payload"; codesign accepts every bundle
    // without the marker; spctl accepts; no developer tools, so no stapler.
    Write("tools/pkgutil-says", SignedPackage());
    // The signature answer is read from a file at each call, so a case can change it by rewriting
    // tools/pkgutil-says; expansion copies "payload" to the third argument and exits 1 when that
    // folder is missing.
    pkgutil_ = MakeStub(Path("tools"), "pkgutil",
                        "case \"$1\" in\n"
                        "  --check-signature) cat " + core::ShellQuote(Path("tools/pkgutil-says")) + ";;\n"
                        "  --expand-full) cp -R " + core::ShellQuote(Path("payload")) + " \"$3\" || exit 1;;\n"
                        "esac\n");
    // The loop leaves the last argument in app, taken as the bundle. -dvv prints a signed
    // description, every other codesign call exits 0, and the marker turns any call into a
    // failure.
    codesign_ = MakeStub(Path("tools"), "codesign",
                         "for a in \"$@\"; do app=$a; done\n"
                         "if [ -e \"$app/" + std::string(kUnsignedMarker) + "\" ]; then\n"
                         "  echo \"$app: code object is not signed at all\"; exit 1\n"
                         "fi\n"
                         "case \"$1\" in -dvv) " +
                             Say("CodeDirectory v=20500 size=1 flags=0x10000(runtime) hashes=1\n"
                                 "Authority=Developer ID Application: Kelmora (" + std::string(kTeam) + ")\n"
                                 "Authority=Developer ID Certification Authority\nAuthority=Apple Root CA\n"
                                 "TeamIdentifier=" + std::string(kTeam) + "\n") +
                             ";; *) exit 0;; esac\n");
    const Stub spctl = MakeStub(Path("tools"), "spctl", Say("trelvik-macos.pkg: accepted\nsource=Notarized Developer ID\n"));
    // Each ScopedSystemTool points one entry of the system-tool table at a stub for the life of
    // the fixture.
    tools_.emplace_back(std::make_unique<ScopedSystemTool>(SystemTool::kPkgutil, pkgutil_.path));
    tools_.emplace_back(std::make_unique<ScopedSystemTool>(SystemTool::kCodesign, codesign_.path));
    tools_.emplace_back(std::make_unique<ScopedSystemTool>(SystemTool::kSpctl, spctl.path));
    // Points xcode-select at a path the fixture never writes.
    tools_.emplace_back(std::make_unique<ScopedSystemTool>(SystemTool::kXcodeSelect, Path("tools/no-xcode-select")));
  }
  void TearDown() override {
    // The tool entries are dropped before the base teardown, while the stub files still exist.
    tools_.clear();
    Fixture::TearDown();
  }

  // A bundle `app` (a path relative to the test's folder) whose program
  // prints `version`.
  void MakeApp(const std::string& app, const std::string& version, bool is_signed = true) {
    // Only a bundle ending in Trelvik.app gets the "trelvik" program; every other name gets
    // "perchwick", matching VersionOf.
    const std::string program = app.ends_with("Trelvik.app") ? "trelvik" : "perchwick";
    Write(app + "/Contents/MacOS/" + program, "#!/bin/sh\necho " + version + "\n");
    Write(app + "/Contents/Info.plist", "<plist>" + version + "</plist>\n");
    // Signed apps carry no marker, so the codesign stub accepts them.
    if (!is_signed) Write(app + "/" + std::string(kUnsignedMarker), "");
  }
  // The version an installed or kept bundle carries; "<missing>" when none.
  std::string VersionOf(const std::string& app) const {
    const std::string program = app.ends_with("Trelvik.app") ? "trelvik" : "perchwick";
    const std::string text = Read(app + "/Contents/MacOS/" + program);
    // The program reads "#!/bin/sh\necho v2\n"; the text after the last space without its final
    // newline is the version, so "echo v2\n" gives "v2".
    return text == "<missing>" ? text : text.substr(text.rfind(' ') + 1, text.size() - text.rfind(' ') - 2);
  }
  // Runs from Applications/Trelvik.app at version 1.
  void InstallBundle() {
    MakeApp("Applications/Trelvik.app", "v1");
    // exe is the program path the fixture's values report, which makes the install a bundle
    // install.
    exe = Path("Applications/Trelvik.app/Contents/MacOS/trelvik");
  }
  // Stages the apps of version 2 as a finished package staging leaves them.
  void StageApps(const std::vector<std::string>& apps, bool is_signed = true) {
    // The package text matches the SHA recorded below, Sha256Hex("package\n").
    Write("stage/trelvik-macos.pkg", "package\n");
    for (const std::string& app : apps) MakeApp("stage/apps/" + app, "v2", is_signed);
    // Writes the staged record directly, as if StageBundle had already finished.
    ASSERT_TRUE(WriteStaged(values, Path("stage"), {.Version = "trelvik-v2.0.0", .SHA = core::Sha256Hex("package\n"),
                                            .Asset = std::string(kPkgAsset), .Apps = apps}));
  }
  // Publishes version 2 as a package whose payload holds `apps`.
  const Release& PublishPackage(const std::vector<std::string>& apps, const std::map<std::string, std::string>& listed = {}) {
    // Apps go under Payload/Applications so that the pkgutil stub's copy of "payload" gives
    // PayloadApps exactly these bundles.
    for (const std::string& app : apps) MakeApp("payload/Payload/Applications/" + app, "v2");
    // listed, when given, is what SHA256SUMS describes in place of the real asset text, which
    // produces a digest mismatch.
    source->Publish("trelvik-v2.0.0", {{std::string(kPkgAsset), "package\n"}}, false, listed);
    return source->list.back();
  }
  Status StagePackage(const Release& r) {
    // Uses the release's package asset and its SHA256SUMS, staging into "stage".
    return StageBundle(values, *source, Path("stage"), r, *r.Find(kPkgAsset), *r.Find("SHA256SUMS"));
  }
  // "" when nothing was re-executed.
  std::string Reexecs() const { return core::ReadFile(Path("record/reexec.log")).value_or(""); }
  launcher::Env Env() const {
    launcher::Env e;
    e.DevRoot = Coding();
    return e;
  }

  // Kept as members so tests can read the arguments of each recorded call.
  Stub pkgutil_, codesign_;
  std::vector<std::unique_ptr<ScopedSystemTool>> tools_;
};

TEST(BundleNames, WhichProgramPathsLieInABundle) {
  const struct {
    const char* path;
    const char* bundle;
  } cases[] = {
      {"/Applications/Trelvik.app/Contents/MacOS/trelvik", "/Applications/Trelvik.app"},
      {"/Users/p/Apps/Trelvik Beta.app/Contents/MacOS/trelvik", "/Users/p/Apps/Trelvik Beta.app"},
      {"/usr/local/bin/trelvik", ""},
      {"/Applications/Trelvik.APP/Contents/MacOS/trelvik", ""},
      {"/Applications/Trelvik.app/Contents/Resources/trelvik", ""},
      {"/Applications/Trelvik.app/contents/MacOS/trelvik", ""},
      {"/Applications/.app/Contents/MacOS/trelvik", ""},
      {"Contents/MacOS/trelvik", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppBundleOf(c.path), c.bundle) << c.path;
}

TEST(BundleNames, AppNameRule) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"Trelvik.app", true}, {"Perchwick Beta.app", true}, {".app", false},        {"Trelvik", false},
      {"Trelvik.APP", false}, {"../Trelvik.app", false},   {"a\\b.app", false},    {"a:b.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAppName(c.name), c.valid) << c.name;
}

TEST_F(BundleTest, TheAssetFollowsTheKindOfInstall) {
  EXPECT_EQ(UpdateAsset(values), AssetName()) << "a bare program";
  InstallBundle();
  EXPECT_EQ(UpdateAsset(values), "trelvik-macos.pkg");
  // With the program's path unknown, even a bundle install falls back to the bare asset.
  values.exePath = []() -> Result<std::string> { return Fail("cannot find executable path"); };
  EXPECT_EQ(UpdateAsset(values), AssetName()) << "a program whose path is unknown";
}

TEST_F(BundleTest, PayloadAppsAreTheTopBundlesUnderPayloadApplications) {
  // Inner.app sits inside a bundle and is never reached; Stray.app is not under Applications;
  // Loose.app is outside Payload; Notes.app is a file.
  MakeApp("x/Payload/Applications/Trelvik.app", "v2");
  MakeApp("x/Payload/Applications/Trelvik.app/Contents/Helpers/Inner.app", "v2");
  MakeApp("x/Payload/Applications/Perchwick.app", "v2");
  MakeApp("x/Payload/Library/Stray.app", "v2");
  MakeApp("x/Resources/Applications/Loose.app", "v2");
  Write("x/Payload/Applications/Notes.app", "a file, not a bundle");
  auto apps = PayloadApps(Path("x"));
  ASSERT_TRUE(apps) << apps.error().message;
  EXPECT_EQ(*apps, (std::map<std::string, std::string>{{"Perchwick.app", Path("x/Payload/Applications/Perchwick.app")},
                                                       {"Trelvik.app", Path("x/Payload/Applications/Trelvik.app")}}));

  // Without Trelvik.app, the other payload apps do not make the package acceptable.
  std::filesystem::remove_all(Path("x/Payload/Applications/Trelvik.app"));
  apps = PayloadApps(Path("x"));
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().message, "the pkg does not carry Trelvik.app");
}

TEST_F(BundleTest, StagingAPackageKeepsItsVerifiedApps) {
  const Release& r = PublishPackage({"Trelvik.app", "Perchwick.app"});
  ASSERT_TRUE(StagePackage(r));

  const auto s = ReadStaged(Path("stage"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, "trelvik-v2.0.0");
  EXPECT_EQ(s->Asset, "trelvik-macos.pkg");
  EXPECT_EQ(s->SHA, core::Sha256Hex("package\n"));
  // Map order gives byte order, and "Perchwick.app" sorts before "Trelvik.app".
  EXPECT_EQ(s->Apps, (std::vector<std::string>{"Perchwick.app", "Trelvik.app"})) << "byte order";
  // pkg.download was renamed to the asset name and expand.tmp was removed by the cleanup.
  EXPECT_EQ(Names(Path("stage")), (std::vector<std::string>{"apps", "staged.md", "trelvik-macos.pkg"}))
      << "no working file stays";
  EXPECT_EQ(Names(Path("stage/apps")), (std::vector<std::string>{"Perchwick.app", "Trelvik.app"}));
  EXPECT_EQ(VersionOf("stage/apps/Trelvik.app"), "v2");

  const std::string download = Path("stage/pkg.download");
  // The signature is checked before expansion, and both run on the download name.
  EXPECT_EQ(pkgutil_.Calls(), (Calls{{"--check-signature", download}, {"--expand-full", download, Path("stage/expand.tmp")}}));
  // Each payload app is checked where the expansion put it, in byte order.
  std::vector<std::string> checked;
  for (const auto& call : codesign_.Calls())
    if (call[0] == "-dvv") checked.push_back(call.back());
  EXPECT_EQ(checked, (std::vector<std::string>{Path("stage/expand.tmp/Payload/Applications/Perchwick.app"),
                                               Path("stage/expand.tmp/Payload/Applications/Trelvik.app")}));
}

TEST_F(BundleTest, ARefusedPackageLeavesTheWaitingReleaseAndNoWorkingFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Empty means SHA256SUMS describes the real package.
    std::map<std::string, std::string> listed;  // what SHA256SUMS describes instead
    std::string why;
    bool signature_asked;
  };
  const std::string pkg = std::string(kPkgAsset);
  const Case cases[] = {
      {"digest differs", [] {}, {{pkg, "published\n"}},
       pkg + " does not match SHA256SUMS (got " + core::Sha256Hex("package\n") + ", want " +
           core::Sha256Hex("published\n") + ")",
       false},
      {"package not signed", [this] { Write("tools/pkgutil-says", "Package \"x.pkg\":\n   Status: no signature\n"); },
       {}, pkg + ": it is not signed", true},
      {"no Trelvik.app in the payload",
       [this] { std::filesystem::remove_all(Path("payload/Payload/Applications/Trelvik.app")); }, {},
       "the pkg does not carry Trelvik.app", true},
      {"an app not signed", [this] { Write("payload/Payload/Applications/Perchwick.app/" + std::string(kUnsignedMarker), ""); },
       {}, "Perchwick.app in " + pkg + ": it is not signed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts over with no payload, no published files, no releases, no pkgutil log, a
    // signed answer, and an earlier direct release waiting in the stage.
    std::filesystem::remove_all(Path("payload"));
    std::filesystem::remove_all(Path("published"));
    source->list.clear();
    ::unlink(pkgutil_.log.c_str());
    Write("tools/pkgutil-says", SignedPackage());
    StageDirect("trelvik-v1.5.0", "earlier release\n");
    const std::string before = Read("stage/staged.md");
    const Release& r = PublishPackage({"Trelvik.app", "Perchwick.app"}, c.listed);
    c.arrange();

    const Status st = StagePackage(r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRefused(st.error()));
    EXPECT_EQ(st.error().message, c.why);
    EXPECT_EQ(!pkgutil_.Calls().empty(), c.signature_asked);
    // The earlier release's record must come through a refusal unchanged.
    EXPECT_EQ(Read("stage/staged.md"), before);
    // Only the earlier release's files remain: the stage was never cleared, and the working files
    // are gone.
    EXPECT_EQ(Names(Path("stage")), (std::vector<std::string>{"staged.md", AssetName()}));
  }
}

TEST_F(BundleTest, AFailedExpansionIsNoRefusal) {
  const Release& r = PublishPackage({"Trelvik.app"});
  // With no payload folder, the stub's cp fails, so expansion fails.
  std::filesystem::remove_all(Path("payload"));
  const Status st = StagePackage(r);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsRefused(st.error())) << "the same release is tried again";
  EXPECT_TRUE(st.error().message.starts_with("pkgutil --expand-full failed: ")) << st.error().message;
  // The stage stays empty, with neither the download nor the expansion folder left.
  EXPECT_EQ(Names(Path("stage")), std::vector<std::string>{});
}

TEST_F(BundleTest, ALaunchSwapsTheStagedBundlesAndRollbackTradesThemBack) {
  InstallBundle();
  MakeApp("Applications/Perchwick.app", "v1");
  StageApps({"Perchwick.app", "Trelvik.app"});

  // The message names both the new and the previous release.
  EXPECT_EQ(ApplyStaged(values), "trelvik updated to trelvik-v2.0.0 (was trelvik-v1.0.0) — reply rollback to go back");
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v2");
  EXPECT_EQ(VersionOf("Applications/Perchwick.app"), "v2");
  EXPECT_EQ(VersionOf("previous/Trelvik.app"), "v1");
  EXPECT_EQ(VersionOf("previous/Perchwick.app"), "v1");
  // Neither Contents.new nor Contents.earlier remains after a successful swap.
  EXPECT_EQ(Names(Path("Applications/Trelvik.app")), std::vector<std::string>{"Contents"}) << "no working copy stays";
  EXPECT_EQ(Names(Path("Applications")), (std::vector<std::string>{"Perchwick.app", "Trelvik.app"}));
  EXPECT_FALSE(ReadStaged(Path("stage")));
  // A successful apply re-executes the installed program.
  EXPECT_NE(Reexecs().find(exe), std::string::npos);
  const Record rec = ReadRecord(Path("coding/.bench/trelvik.md"));
  EXPECT_EQ(rec.at("current"), "trelvik-v2.0.0");
  EXPECT_EQ(rec.at("previous"), "trelvik-v1.0.0");

  // The next launch runs version 2; the person goes back. A kept app that
  // is not installed, and a kept name that is no app, are left alone.
  values.running = "trelvik-v2.0.0";
  // Ghost.app is kept but not installed, and "notes" has no .app name; the rollback must leave
  // both untouched.
  MakeApp("previous/Ghost.app", "v0");
  Write("previous/notes/Contents/x", "");
  {
    menu::testing::Screen screen;
    // Rollback returns 0 and prints what takes over at the next launch.
    EXPECT_EQ(Rollback(values, Env()), 0);
    EXPECT_EQ(screen.Text(), "trelvik-v1.0.0 takes over at your next launch. trelvik-v2.0.0 is kept beside it and skipped "
                             "until a newer release comes out; reply rollback again to return to it.\n");
  }
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v1");
  EXPECT_EQ(VersionOf("Applications/Perchwick.app"), "v1");
  EXPECT_EQ(VersionOf("previous/Trelvik.app"), "v2");
  EXPECT_EQ(VersionOf("previous/Perchwick.app"), "v2");
  EXPECT_EQ(Names(Path("Applications")), (std::vector<std::string>{"Perchwick.app", "Trelvik.app"}));
  EXPECT_EQ(Names(Path("previous")), (std::vector<std::string>{"Ghost.app", "Perchwick.app", "Trelvik.app", "notes"}));
  // Contents.held is gone after the trade.
  EXPECT_EQ(Names(Path("previous/Trelvik.app")), std::vector<std::string>{"Contents"}) << "nothing held stays";
}

TEST_F(BundleTest, AnAppNotInstalledIsPlacedWhereTheFolderAllows) {
  struct Case {
    const char* name;
    bool folder_writable;
    std::string placed;  // Perchwick.app's version afterwards
    std::string log;     // the launcher log's line about it, "" for none
  };
  // Only the unwritable case leaves Perchwick.app out and logs why; the running bundle is updated
  // in both cases.
  const Case cases[] = {
      {"writable folder", true, "v2", ""},
      {"folder the account cannot write", false, "<missing>",
       "update: Perchwick.app was not updated: " + Path("Applications") +
           " is not writable; the next trelvik-macos.pkg install adds it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh install and a fresh launcher log.
    std::filesystem::remove_all(Path("Applications"));
    std::filesystem::remove_all(Path("previous"));
    ::unlink(Path("coding/.bench/trelvik.log").c_str());
    InstallBundle();
    StageApps({"Perchwick.app", "Trelvik.app"});
    const std::string shut = Path("Applications");
    // Only the Applications folder is reported unwritable, and only in the second case.
    values.writable = [&](const std::string& dir) { return c.folder_writable || dir != shut; };

    EXPECT_FALSE(ApplyStaged(values).empty());
    EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v2");
    EXPECT_EQ(VersionOf("Applications/Perchwick.app"), c.placed);
    EXPECT_FALSE(core::Exists(Path("Applications/Perchwick.app.new")));
    // PlaceBundle copies straight into place and keeps nothing for rollback.
    EXPECT_FALSE(core::Exists(Path("previous/Perchwick.app"))) << "a placed app has no earlier copy";
    EXPECT_EQ(Log().find("was not updated") != std::string::npos, !c.log.empty()) << Log();
    if (!c.log.empty()) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
    // Gives later cases the real probe again.
    values.writable = CanWrite;
  }
}

TEST_F(BundleTest, NewContentsRefusedInPlaceGiveTheOldOnesBack) {
  InstallBundle();
  // An earlier update kept version 0 for rollback.
  MakeApp("previous/Trelvik.app", "v0");
  // The staged bundle carries the unsigned marker, so the in-place check refuses it.
  StageApps({"Trelvik.app"}, /*is_signed=*/false);
  EXPECT_EQ(ApplyStaged(values), "A downloaded trelvik trelvik-v2.0.0 failed its check (it is not signed) and was removed; "
                           "this bench stays on trelvik-v1.0.0.");
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v1");
  EXPECT_EQ(Names(Path("Applications/Trelvik.app")), std::vector<std::string>{"Contents"})
      << "neither Contents.new nor Contents.refused stays";
  EXPECT_EQ(VersionOf("previous/Trelvik.app"), "v0") << "the earlier rollback copy stays";
  EXPECT_EQ(Names(Path("previous/Trelvik.app")), std::vector<std::string>{"Contents"});
  EXPECT_FALSE(ReadStaged(Path("stage")));
  // A refused update never re-executes the program.
  EXPECT_EQ(Reexecs(), "");
  EXPECT_NE(Log().find("update: trelvik-v2.0.0 refused in " + Path("Applications/Trelvik.app") + ": it is not signed"),
            std::string::npos)
      << Log();
}

TEST_F(BundleTest, WithoutAFolderForThePreviousCopyTheBundleStaysAndSoDoesTheStage) {
  InstallBundle();
  StageApps({"Trelvik.app"});
  // With no previous folder, SwapContents fails before touching the bundle.
  values.previousDir = "";
  // An empty note: nothing was applied and nothing was refused.
  EXPECT_EQ(ApplyStaged(values), "");
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v1");
  EXPECT_EQ(Names(Path("Applications/Trelvik.app")), std::vector<std::string>{"Contents"});
  EXPECT_TRUE(ReadStaged(Path("stage"))) << "not a refusal: the next launch tries again";
  EXPECT_NE(Log().find("update: trelvik-v2.0.0 could not be swapped in: no folder to keep the previous version in"),
            std::string::npos)
      << Log();
}

TEST_F(BundleTest, StagedNamesBreakingTheRuleAreSkippedAndTheOwnBundleIsRequired) {
  InstallBundle();
  MakeApp("stage/apps/Trelvik.app", "v2");
  // "Evil" lacks the .app suffix, and "../Evil.app" contains a '/'; both are skipped without a log
  // line.
  MakeApp("stage/apps/Evil", "v2");
  std::vector<std::string> log;
  const auto note = [&](const std::string& line) { log.push_back(line); };
  ASSERT_TRUE(ApplyBundles(values, exe, Path("stage"), {.Apps = {"Evil", "../Evil.app", "Trelvik.app"}}, note));
  EXPECT_EQ(Names(Path("Applications")), std::vector<std::string>{"Trelvik.app"});
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v2");
  EXPECT_TRUE(log.empty());

  // A stage without the own bundle is refused before anything moves.
  MakeApp("Applications/Perchwick.app", "v1");
  // The stage now lacks the running bundle's own name.
  std::filesystem::remove_all(Path("stage/apps/Trelvik.app"));
  MakeApp("stage/apps/Perchwick.app", "v3");
  const Status st = ApplyBundles(values, exe, Path("stage"), {.Apps = {"Perchwick.app"}}, note);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRefused(st.error()));
  EXPECT_EQ(st.error().message, "the staged update has no Trelvik.app");
  // The refusal comes before Perchwick.app is swapped, so it stays at v1.
  EXPECT_EQ(VersionOf("Applications/Perchwick.app"), "v1");
}

TEST_F(BundleTest, TwoLaunchersApplyingOneBundleStageAtOnce) {
  // Repeated to catch interleavings of the two launchers that a single round might miss.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(Path("Applications"));
    std::filesystem::remove_all(Path("previous"));
    InstallBundle();
    StageApps({"Trelvik.app"});
    std::string notes[2];
    std::thread a([&] { notes[0] = ApplyStaged(values); });
    std::thread b([&] { notes[1] = ApplyStaged(values); });
    a.join();
    b.join();
    // Exactly one launcher applies the stage and reports it; the other finds nothing to do.
    EXPECT_EQ(notes[0].empty() + notes[1].empty(), 1) << notes[0] << " | " << notes[1];
    EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v2");
    EXPECT_EQ(VersionOf("previous/Trelvik.app"), "v1") << "the rollback copy survives";
  }
}

TEST_F(BundleTest, TwoTradesLeaveBundleAndKeptCopyAsTheyWere) {
  MakeApp("Applications/Trelvik.app", "v2");
  MakeApp("previous/Trelvik.app", "v1");
  ASSERT_TRUE(TradeContents(Path("Applications/Trelvik.app"), Path("previous/Trelvik.app")));
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v1");
  EXPECT_EQ(VersionOf("previous/Trelvik.app"), "v2");
  ASSERT_TRUE(TradeContents(Path("Applications/Trelvik.app"), Path("previous/Trelvik.app")));
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v2");
  EXPECT_EQ(VersionOf("previous/Trelvik.app"), "v1");
  EXPECT_EQ(Names(Path("previous/Trelvik.app")), std::vector<std::string>{"Contents"});

  // Nothing kept: the installed Contents comes back from the hold.
  std::filesystem::remove_all(Path("previous/Trelvik.app/Contents"));
  EXPECT_FALSE(TradeContents(Path("Applications/Trelvik.app"), Path("previous/Trelvik.app")));
  EXPECT_EQ(VersionOf("Applications/Trelvik.app"), "v2");
}

class TreeTest : public trelvik::testing::TempDirTest {};

// Includes the special bits (07777) so that a kept set-user-id bit would show; -1 when the path is
// missing.
int ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(TreeTest, CopyKeepsLinksAndOnlyThePermissionBits) {
  // A fixed umask makes the expected modes exact.
  const mode_t mask = ::umask(022);
  Write("src/Contents/MacOS/trelvik", "program");
  Write("src/Contents/Resources/data", "data");
  // The set-user-id bit must not survive the copy.
  ASSERT_EQ(::chmod(Path("src/Contents/MacOS/trelvik").c_str(), 04755), 0);
  ASSERT_EQ(::symlink("../Resources/data", Path("src/Contents/MacOS/data").c_str()), 0);
  // A read-only folder shows that the copy still gives the owner write access.
  ASSERT_EQ(::chmod(Path("src/Contents/Resources").c_str(), 0555), 0);

  ASSERT_TRUE(CopyTree(Path("src"), Path("dst/deeper/copy")));
  ::umask(mask);
  ::chmod(Path("src/Contents/Resources").c_str(), 0755);
  EXPECT_EQ(Read("dst/deeper/copy/Contents/MacOS/trelvik"), "program");
  EXPECT_EQ(ModeOf(Path("dst/deeper/copy/Contents/MacOS/trelvik")), 0755) << "no set-user-id bit";
  EXPECT_EQ(ModeOf(Path("dst/deeper/copy/Contents/Resources")), 0755) << "the owner may write";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(Path("dst/deeper/copy/Contents/MacOS/data"), ec), "../Resources/data");
  EXPECT_EQ(Read("dst/deeper/copy/Contents/MacOS/data"), "data");

  // "program" is 7 bytes, "data" is 4, and the link counts as its 17-byte target text, for 28 in
  // all.
  EXPECT_EQ(TreeSize(Path("src")), 7 + 4 + static_cast<std::int64_t>(std::string("../Resources/data").size()));
  EXPECT_EQ(TreeSize(Path("missing")), 0);
  EXPECT_FALSE(CopyTree(Path("missing"), Path("out")));
}

TEST_F(TreeTest, TheWriteProbeLeavesNothingBehind) {
  ASSERT_TRUE(core::MakeDirs(Path("open")));
  EXPECT_TRUE(CanWrite(Path("open")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("open")));
  EXPECT_FALSE(CanWrite(Path("missing")));
  Write("a-file", "");
  EXPECT_FALSE(CanWrite(Path("a-file")));
  // Skipped as root, whose writes ignore the folder's permission bits.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(Path("open").c_str(), 0555), 0);
    EXPECT_FALSE(CanWrite(Path("open")));
    ::chmod(Path("open").c_str(), 0755);
    EXPECT_TRUE(std::filesystem::is_empty(Path("open")));
  }
}

TEST_F(TreeTest, CopyingOneFile) {
  const mode_t mask = ::umask(022);
  struct Case {
    const char* name;
    std::string src;         // written unless empty
    std::string dst_before;  // written unless empty
    std::string dst;
    bool ok;
    int code;                // the failure's errno
    std::string dst_after;   // what dst then holds; empty: nothing
    int mode;                // dst's mode afterwards, -1 for none
  };
  // 200000 bytes cannot fit in one read, so the copy must loop.
  const std::string big(200000, 'x');  // more than one read's worth
  const Case cases[] = {
      {"a new file with the given mode", "program", "", "out/new", true, 0, "program", 0750},
      {"a longer file is cut to the copy", "short", "a much longer file", "out/old", true, 0, "short", 0644},
      {"a file larger than one read", big, "", "out/big", true, 0, big, 0750},
      {"a missing source creates nothing", "", "", "out/none", false, ENOENT, "", -1},
      {"a missing destination folder", "program", "", "missing/dst", false, ENOENT, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Path(std::string("src-") + c.name);
    // The missing-source case has empty text, so no source file is written.
    if (!c.src.empty()) Write(std::string("src-") + c.name, c.src);
    ASSERT_TRUE(core::MakeDirs(Path("out")));
    if (!c.dst_before.empty()) {
      Write(c.dst, c.dst_before);
      // The existing file's mode is set apart from the requested 0750, so the check can tell whose
      // mode applies.
      ASSERT_EQ(::chmod(Path(c.dst).c_str(), 0644), 0);
    }
    const Status st = CopyFile(src, Path(c.dst), 0750);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().code, c.code);
    }
    EXPECT_EQ(std::filesystem::exists(Path(c.dst)), !c.dst_after.empty());
    if (!c.dst_after.empty()) {
      EXPECT_EQ(Read(c.dst), c.dst_after);
    }
    EXPECT_EQ(ModeOf(Path(c.dst)), c.mode);
  }
  ::umask(mask);
}

TEST_F(TreeTest, AUniqueNameBesideIsAKeptEmptyFile) {
  Write("bin/trelvik", "program");
  const auto first = detail::UniqueBeside(Path("bin/trelvik"), ".new");
  const auto second = detail::UniqueBeside(Path("bin/trelvik"), ".new");
  ASSERT_TRUE(first && second);
  // Each call takes a fresh name, because the first file stays in place.
  EXPECT_NE(*first, *second);
  for (const std::string& made : {*first, *second}) {
    SCOPED_TRACE(made);
    EXPECT_TRUE(core::Base(made).starts_with("trelvik.new-")) << "beside the program, named after it";
    EXPECT_EQ(core::Dir(made), Path("bin"));
    // The unique part after "trelvik.new-" is six characters long.
    EXPECT_EQ(core::Base(made).size(), std::string("trelvik.new-").size() + 6);
    EXPECT_TRUE(std::filesystem::is_regular_file(made)) << "the name stays taken";
    EXPECT_EQ(std::filesystem::file_size(made), 0u);
  }
  // A missing folder fails with ENOENT instead of creating one.
  const auto none = detail::UniqueBeside(Path("missing/trelvik"), ".rollback");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ENOENT);
}

}  // namespace
}  // namespace trelvik::selfupdate
