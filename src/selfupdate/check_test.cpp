/*
 * Drives CheckNow through a test fixture whose source counts its listings, can be made to fail and
 * publishes releases from a folder. The tests cover the daily limit, development builds, the stale
 * lock, falling back to the next source, release picking, missing assets and refused releases. The
 * last test runs against an HTTPS release store on loopback, then launches a copy of the built
 * program to prove the staged release takes over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "benchfile/stamp.hpp"
#include "core/hash.hpp"
#include "effects/test_https_server.hpp"
#include "launcher/launcher.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/test_selfupdate.hpp"
#include "testing/paths.hpp"
#include "testing/run_binary.hpp"
#include "version.hpp"

namespace trelvik::selfupdate {
namespace {

using namespace std::chrono_literals;

// Env points DevRoot at the fixture's coding directory; Checked and SetChecked read and write the
// bench record there, which CheckNow consults for its Checked, Skip and Channel values.
class CheckTest : public testing::Fixture {
 protected:
  launcher::Env Env() const {
    launcher::Env e;
    e.DevRoot = Coding();
    return e;
  }
  std::string Checked() const { return ReadRecord(Path("coding/.bench/trelvik.md"))["checked"]; }
  void SetChecked(core::Time t) {
    ASSERT_TRUE(WriteRecord(Path("coding/.bench/trelvik.md"), {{"Checked", benchfile::Stamp(t)}}));
  }
};

// Traced against CheckNow: at 23h, now minus the stamp is under 24h, so there is no listing; at
// 24h the gap is not under 24h; at minus 1h the stamp is not before now. Both of those check.
TEST_F(CheckTest, AtMostOnceADay) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> ago;  // none: no Checked value
    bool asks;
  };
  const Case cases[] = {
      {"never checked", std::nullopt, true},
      {"23 hours ago", 23h, false},
      {"exactly 24 hours ago", 24h, true},
      {"an hour in the future", -1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("coding/.bench/trelvik.md").c_str());
    if (c.ago) SetChecked(now - *c.ago);
    const int before = source->lists;
    CheckNow(values, Env());
    EXPECT_EQ(source->lists - before, c.asks ? 1 : 0);
    if (c.asks) {
      // The fixture's clock gives now, so the stamp written after listing equals Stamp(now).
      EXPECT_EQ(Checked(), benchfile::Stamp(now));
    }
  }
}

TEST_F(CheckTest, ADevelopmentBuildNeverChecks) {
  values.running = "development";
  ::rmdir(Path("stage").c_str());
  CheckNow(values, Env());
  EXPECT_EQ(source->lists, 0);
  EXPECT_FALSE(core::Exists(Path("stage")));
  EXPECT_FALSE(core::Exists(Path("coding/.bench/trelvik.md")));
}

TEST_F(CheckTest, TheLockKeepsTwoChecksApartUntilItIsStale) {
  const std::string lock = Write("stage/check.lock", "x\n");
  // Sets both access and modification times to now minus m, truncated to whole seconds, which Lock
  // compares in whole seconds too.
  const auto age = [&](std::chrono::minutes m) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now - m));
    const struct utimbuf times{t, t};
    ASSERT_EQ(::utime(lock.c_str(), &times), 0);
  };
  // At 29 minutes the lock is too young, so Lock returns nullopt: no listing, and the other
  // holder's file is left in place.
  age(29min);
  CheckNow(values, Env());
  EXPECT_EQ(source->lists, 0);
  EXPECT_TRUE(core::Exists(lock));
  // At exactly 30 minutes the age is no longer under the limit, so the lock is removed, retaken,
  // used and deleted by Unlock.
  age(30min);
  CheckNow(values, Env());
  EXPECT_EQ(source->lists, 1);
  EXPECT_FALSE(core::Exists(lock)) << "taken over and released";
}

TEST_F(CheckTest, TheNextSourceIsAskedAfterAFailure) {
  auto second = std::make_shared<testing::FolderSource>("GitHub Releases", Path("github"));
  second->Publish("trelvik-v2.0.0", {{AssetName(), "from github\n"}});
  // The first source fails at listing, so checkFrom returns before recordChecked, and the chain
  // moves on to the second source, which publishes a release newer than the running one.
  source->failure = "offline";
  values.source = std::make_shared<Chain>(std::vector<SourcePtr>{source, second});
  CheckNow(values, Env());
  EXPECT_NE(Log().find("update check: store.test: could not read releases: offline; trying GitHub Releases"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("update check: trelvik-v2.0.0 (stable channel, from GitHub Releases) is verified and staged; "
                       "it takes over at the next launch"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Read("stage/" + AssetName()), "from github\n");
  EXPECT_EQ(Checked(), benchfile::Stamp(now));

  // Staged already with an intact file: nothing is downloaded or logged.
  const std::string log = Log();
  ::unlink(Path("coding/.bench/trelvik.md").c_str());
  values.source = second;
  CheckNow(values, Env());
  EXPECT_EQ(Log(), log);
  // Two listings, one per run, but the matching staged tag and intact hash end the second run
  // before any download or log line.
  EXPECT_EQ(second->lists, 2);
}

TEST_F(CheckTest, EverySourceFails) {
  auto second = std::make_shared<testing::FolderSource>("GitHub Releases", Path("github"));
  second->failure = "rate limited";
  source->failure = "offline";
  values.source = std::make_shared<Chain>(std::vector<SourcePtr>{source, second});
  CheckNow(values, Env());
  // Only the last source's error is logged without a "trying" suffix, since no source follows it.
  EXPECT_NE(Log().find("update check: could not read releases: rate limited"), std::string::npos) << Log();
  // recordChecked never ran because neither source listed, so the next launch will check again.
  EXPECT_EQ(Checked(), "") << "no source listed its releases";
}

TEST_F(CheckTest, PickingTheRelease) {
  source->Publish("trelvik-v3.0.0-rc.1", {{AssetName(), "pre\n"}}, true);
  source->Publish("trelvik-v2.0.0", {{AssetName(), "two\n"}});
  source->Publish("trelvik-v2.1.0", {{AssetName(), "two one\n"}});
  // Skipping trelvik-v2.1.0 leaves trelvik-v2.0.0 as the newest stable pick; the release published
  // with the flag set is not taken on stable.
  ASSERT_TRUE(WriteRecord(Path("coding/.bench/trelvik.md"), {{"Skip", "trelvik-v2.1.0"}}));
  CheckNow(values, Env());
  EXPECT_EQ(ReadStaged(Path("stage"))->Version, "trelvik-v2.0.0") << "the newest but the skipped one, no pre-release";

  // An empty Checked value is written so the daily limit does not stop the check after the channel
  // switch.
  ASSERT_TRUE(WriteRecord(Path("coding/.bench/trelvik.md"), {{"Channel", "beta"}, {"Checked", ""}}));
  CheckNow(values, Env());
  EXPECT_EQ(ReadStaged(Path("stage"))->Version, "trelvik-v3.0.0-rc.1");

  // Back on stable the pre-release, still newer than the running one, stays.
  ASSERT_TRUE(WriteRecord(Path("coding/.bench/trelvik.md"), {{"Channel", "stable"}, {"Checked", ""}, {"Skip", ""}}));
  // With the listing emptied, nothing is picked, so the outcome rests on DiscardStaleStage.
  source->list.clear();
  CheckNow(values, Env());
  EXPECT_EQ(ReadStaged(Path("stage"))->Version, "trelvik-v3.0.0-rc.1");
}

TEST_F(CheckTest, AReleaseWithoutTheAssetForThisInstall) {
  // Only a foreign asset is published, so Find returns null for this install's asset. The failure
  // message, prefixed by CheckNow, is the only log line, and nothing is staged.
  source->Publish("trelvik-v2.0.0", {{"trelvik-plan9-mips", "x"}});
  CheckNow(values, Env());
  EXPECT_NE(Log().find("update check: trelvik-v2.0.0 has no " + AssetName() + " or SHA256SUMS; staying on trelvik-v1.0.0"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(ReadStaged(Path("stage")));
}

TEST_F(CheckTest, ARefusedReleaseIsLogged) {
  // The published asset's content differs from the content given in the last argument, so staging
  // refuses it with a hash mismatch, and checkFrom logs the refusal before failing.
  source->Publish("trelvik-v2.0.0", {{AssetName(), "bad\n"}}, false, {{AssetName(), "good\n"}});
  CheckNow(values, Env());
  EXPECT_NE(Log().find("update check: trelvik-v2.0.0 from store.test was refused and discarded: " + AssetName() +
                       " does not match SHA256SUMS"),
            std::string::npos)
      << Log();
}

// The whole road against a release store on loopback: the check finds,
// verifies and stages a release, and the next launch of a copy of the built
// program swaps it in and starts the new program in its place.
TEST_F(CheckTest, FromTheReleaseStoreToTheNextLaunch) {
  trelvik::testing::ScopedEnv real("TRELVIK_TEST", nullptr);  // the transfers go to the network
  // The new program prints TRELVIK_UPDATED_NOTE, so its output shows both that it ran and the note
  // the launcher passed to it.
  const std::string newProgram = "#!/bin/sh\necho \"new program trelvik-v9.9.9: $TRELVIK_UPDATED_NOTE\"\n";
  effects::testserver::HttpsServer server(Path("server"));
  int requests = 0;
  std::map<std::string, std::string> files = {
      {"/release/trelvik",
       R"({"channels":{"stable":"trelvik-v9.9.9","beta":null},"releases":[{"tag":"trelvik-v9.9.9","prerelease":false},{"tag":"other-v10.0.0","prerelease":false}]})"},
      {"/release/trelvik/trelvik-v9.9.9",
       R"({"tag":"trelvik-v9.9.9","prerelease":false,"assets":[{"name":")" + AssetName() +
           R"(","url":"x","size":1},{"name":"../escape","url":"x","size":1}],"sums":{"name":"SHA256SUMS","url":"y"}})"},
      {"/release/trelvik/trelvik-v9.9.9/" + AssetName(), newProgram},
      {"/release/trelvik/trelvik-v9.9.9/SHA256SUMS", core::Sha256Hex(newProgram) + "  " + AssetName() + "\n"},
  };
  // Counts every request and serves only exact paths from files, answering 404 for anything else.
  server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    const auto it = files.find(req.path);
    if (it == files.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  server.Start();
  // The source trusts the server's own CA file so that the TLS connection to loopback can be
  // verified.
  auto site = std::make_shared<Site>(server.Url(""));
  site->CAFile = server.ca_file();
  values.source = std::make_shared<Chain>(std::vector<SourcePtr>{site});
  EXPECT_EQ(NewestNote(values, "stable"), "; newest trelvik-v9.9.9 (127.0.0.1)");
  // The listing maps beta to null, which NewestNote reports as nothing published.
  EXPECT_EQ(NewestNote(values, "beta"), "; nothing is published on it yet (127.0.0.1)");

  // Staged where a program started with this home and cache looks for it.
  const std::string cache = Path("home/.cache");
  // This path is under the cache directory given to the launched copy as XDG_CACHE_HOME below, so
  // the copy looks for the stage exactly where this check put it.
  values.stageDir = core::Join(cache, "Kelmora", "Trelvik", "staged");
  CheckNow(values, Env());
  const auto staged = ReadStaged(core::Join(cache, "Kelmora", "Trelvik", "staged"));
  ASSERT_TRUE(staged) << Log();
  EXPECT_EQ(staged->Version, "trelvik-v9.9.9");
  // Bounds the fetches made for listing, release details, asset and sums.
  EXPECT_LE(requests, 8);

  // The next launch, by a copy of the built program (never the program
  // under test), outside test-fixture mode.
  const std::string copy = Path("install/trelvik");
  ASSERT_TRUE(core::MakeDirs(Path("install")));
  ASSERT_TRUE(CopyFile(trelvik::testing::TrelvikBinary(), copy));
  auto env = trelvik::testing::SealedEnv(Path("home"));
  env.erase("TRELVIK_TEST");
  env["XDG_CACHE_HOME"] = cache;
  env["XDG_CONFIG_HOME"] = Path("home/.config");
  env["TRELVIK_POINTER"] = Path("home/pointer.md");
  // The copy runs with a sealed home and a 30-second timeout.
  const auto run = trelvik::testing::RunBinary(copy, {.args = {"--no-pull"}, .env = env, .timeout = 30s});
  EXPECT_EQ(run.status, 0) << run.err;
  // The version of the build under test, which the note and the record report as the one replaced.
  const std::string built = std::string(kPrefix) + "v" + kVersion;
  EXPECT_EQ(run.out, "new program trelvik-v9.9.9: trelvik updated to trelvik-v9.9.9 (was " + built +
                         ") — reply rollback to go back\n")
      << run.err;
  // The copy now holds the new program, and its .old file holds the original build, compared by
  // hash.
  EXPECT_EQ(core::ReadFile(copy).value_or(""), newProgram);
  EXPECT_EQ(core::FileSha256Hex(copy + ".old").value_or(""), core::FileSha256Hex(trelvik::testing::TrelvikBinary()).value_or("x"));
  // The home release record names the new tag as current and the replaced build as previous.
  const Record rec = ReadRecord(Path("home/release.md"));
  EXPECT_EQ(rec.at("current"), "trelvik-v9.9.9");
  EXPECT_EQ(rec.at("previous"), built);
}

}  // namespace
}  // namespace trelvik::selfupdate
