/*
 * Tests the release transfers in two modes. In test-fixture mode, TRELVIK_TEST=1 makes each call
 * answer from the releases/ and site/ folders and append a line to rec/release.log or
 * rec/site.log. For real transfers, a stub gh on PATH and a local HTTPS server take the network's
 * place. The fixture points every fixture and record variable into its temporary folder and limits
 * PATH to bin/, so only stubs can run. StartServer must run before Trusting, which reads the
 * server's CA file and address. Handlers save the headers of the last request they served, so
 * fallback tests can check what the HTTPS path sent.
 */
#include "effects/release.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "effects/effects.hpp"
#include "effects/test_https_server.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRepo = "Kelmora/Trel-Vik";
constexpr std::string_view kTag = "trelvik-v1.2.3";
// Built from kReleaseStoreIndexPath, so the fixture address cases below follow that constant if it
// changes.
const std::string kStore = "https://store.example" + std::string(kReleaseStoreIndexPath);

// Whether `dir` holds anything whose name begins with `prefix`.
bool HasEntryStartingWith(const std::string& dir, std::string_view prefix) {
  // found is OR-ed rather than returned early, so the whole listing is read before closedir.
  bool found = false;
  // A folder that cannot be opened, including a missing one, yields false, so leftover checks also
  // pass when the folder itself is gone.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) found = found || std::string_view(e->d_name).starts_with(prefix);
    ::closedir(d);
  }
  return found;
}

class ReleaseTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Unset("TRELVIK_TEST")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Unset("TRELVIK_TEST_FAIL")
        .Set("TRELVIK_TEST_RELEASES", Path("releases"))
        .Set("TRELVIK_TEST_SITE", Path("site"))
        // Only the stub programs of bin/ can be found: no real gh.
        .Set("PATH", Path("bin"))
        .Set("NO_PROXY", "127.0.0.1")
        .Set("no_proxy", "127.0.0.1");
    // bin/ is made up front so StubGh can write into it and PATH names an existing folder.
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
  }

  // Puts a stub gh on PATH that keeps its arguments in gh-args.txt, one per
  // line, and then runs `body`.
  void StubGh(const std::string& body) {
    // printf repeats its format once per argument, so gh-args.txt gets each argument on its own
    // line, e.g. "api\n-H\n...". The file is rewritten on every run, so it holds only the last
    // call.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Path("gh-args.txt") + "'\n" + body + "\n";
    ASSERT_TRUE(core::ReplaceFile(Path("bin/gh"), script, {.mode = 0755}).has_value());
  }

  // A stub gh for "release download" that puts `write` (shell text producing
  // the file's content at "$target") in the folder given with --dir.
  void StubGhDownload(const std::string& write, int exit_code = 0) {
    // The loop shifts past each option's value, so target is the --dir folder joined with the
    // --pattern name. exit_code lets a case write a file and still fail.
    StubGh("dir=; name=\n"
           "while [ $# -gt 0 ]; do\n"
           "  case \"$1\" in --dir) dir=$2; shift;; --pattern) name=$2; shift;; esac\n"
           "  shift\n"
           "done\n"
           "target=\"$dir/$name\"\n" +
           write + "\nexit " + std::to_string(exit_code));
  }

  void StartServer() {
    https_.emplace(Path("tls"));
    auto& s = https_->server();
    s.Get("/repos/Kelmora/Trel-Vik/releases", [this](const httplib::Request& req, httplib::Response& res) {
      Remember(req);
      // Only a request with per_page=30 gets a JSON list; any other gets "wrong", so a listing
      // that dropped the page size fails the equality checks.
      res.set_content(req.get_param_value("per_page") == "30" ? R"([{"tag_name":"trelvik-v1.2.3"}])" : "wrong",
                      "application/json");
    });
    s.Get("/repos/Kelmora/Huge/releases", [](const httplib::Request&, httplib::Response& res) {
      // Serves ten bytes more than kReleaseListCap, so the listing test can see the answer cut at
      // the cap.
      res.set_content(std::string(kReleaseListCap + 10, 'j'), "application/json");
    });
    s.Get("/assets/SHA256SUMS", [this](const httplib::Request& req, httplib::Response& res) {
      Remember(req);
      res.set_content("sums from https\n", "application/octet-stream");
    });
    s.Get(R"(/release/trelvik/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // Serves exactly N bytes for /bytes/N, e.g. /bytes/1001 gives 1001 'b's, so limit tests can
      // probe one byte either side of a limit.
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    ASSERT_NO_FATAL_FAILURE(https_->Start());
  }

  void Remember(const httplib::Request& req) {
    // Handlers run on the server's threads, so the two header copies are written under the mutex.
    std::lock_guard lock(mu_);
    accept_ = req.get_header_value("Accept");
    agent_ = req.get_header_value("User-Agent");
  }

  // Trusts the test server's CA and sets github_api to the server's root, so REST listings go to
  // the handlers above.
  detail::Transport Trusting() const {
    detail::Transport t;
    t.ca_file = https_->ca_file();
    t.timeout = 10s;
    t.github_api = https_->Url("/");
    return t;
  }

  trelvik::testing::ScopedEnv env_;
  std::optional<testserver::HttpsServer> https_;
  std::mutex mu_;
  std::string accept_, agent_;
};

// ---- Test-fixture mode ------------------------------------------------------

TEST_F(ReleaseTest, FixtureListingIsTheReleasesFileOrAnEmptyList) {
  env_.Set("TRELVIK_TEST", "1");
  // With no releases.json the fixture listing is "[]" rather than an error. Both calls are
  // recorded, including this one.
  EXPECT_EQ(ReleasesJSON(kRepo).value_or("<error>"), "[]");
  Write("releases/releases.json", R"([{"tag_name":"trelvik-v1.0.0"}])");
  EXPECT_EQ(ReleasesJSON(kRepo).value_or("<error>"), R"([{"tag_name":"trelvik-v1.0.0"}])");
  EXPECT_EQ(Read("rec/release.log"), "list\tKelmora/Trel-Vik\nlist\tKelmora/Trel-Vik\n");
}

TEST_F(ReleaseTest, FixtureForcedFailuresAreSeparateForListAndDownload) {
  env_.Set("TRELVIK_TEST", "1");
  Write("releases/trelvik-v1.2.3/SHA256SUMS", "sums\n");
  const std::string dest = Path("stage/SHA256SUMS");
  ASSERT_TRUE(core::MakeDirs(Path("stage")).has_value());

  // "release" forces only the listing to fail; the download below still succeeds.
  env_.Set("TRELVIK_TEST_FAIL", "release");
  auto listed = ReleasesJSON(kRepo);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message, "release list failed (test)");
  // The empty url does no harm in fixture mode, which reads releases/<tag>/<asset> instead.
  ASSERT_TRUE(DownloadReleaseAsset(kRepo, kTag, "SHA256SUMS", "", dest).has_value());
  EXPECT_EQ(Read("stage/SHA256SUMS"), "sums\n");
  EXPECT_EQ(trelvik::testing::ModeOf(dest), 0644);

  // "release-download" forces only the download to fail; the listing succeeds again.
  env_.Set("TRELVIK_TEST_FAIL", "release-download");
  EXPECT_TRUE(ReleasesJSON(kRepo).has_value());
  auto got = DownloadReleaseAsset(kRepo, kTag, "SHA256SUMS", "", Path("stage/other"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "download failed (test)");
  EXPECT_FALSE(core::Exists(Path("stage/other")));

  // Every call is recorded, including the ones forced to fail.
  EXPECT_EQ(Read("rec/release.log"),
            "list\tKelmora/Trel-Vik\n"
            "download\tKelmora/Trel-Vik\ttrelvik-v1.2.3\tSHA256SUMS\n"
            "list\tKelmora/Trel-Vik\n"
            "download\tKelmora/Trel-Vik\ttrelvik-v1.2.3\tSHA256SUMS\n");
}

TEST_F(ReleaseTest, FixtureDownloadOfAMissingAssetFails) {
  env_.Set("TRELVIK_TEST", "1");
  auto got = DownloadReleaseAsset(kRepo, kTag, "trelvik-macos.pkg", "", Path("pkg"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().NotFound()) << got.error().message;
}

TEST_F(ReleaseTest, FixtureSiteAddressSelectsTheFixtureFile) {
  env_.Set("TRELVIK_TEST", "1");
  Write("site/index.json", "index");
  Write("site/trelvik-v1.2.3/manifest.json", "manifest");
  Write("site/trelvik-v1.2.3/trelvik-macos.pkg", "package");
  const struct {
    std::string url;
    const char* want;
  } cases[] = {
      {kStore, "index"},
      {kStore + "/", "index"},
      {kStore + "/trelvik-v1.2.3", "manifest"},
      {kStore + "/trelvik-v1.2.3/", "manifest"},
      {kStore + "/trelvik-v1.2.3/trelvik-macos.pkg", "package"},
      {kStore + "/trelvik-v1.2.3/x/y", "index"},
      // The https rule is not applied to fixtures.
      {"http://store.example" + std::string(kReleaseStoreIndexPath) + "/trelvik-v1.2.3", "manifest"},
  };
  std::string records;
  for (const auto& c : cases) {
    // The limit of 1 byte is smaller than every fixture here, so success shows that fixture
    // answers are not held to the limit.
    auto got = SiteGet(c.url, Path("out"), 1);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message;
    EXPECT_EQ(Read("out"), c.want) << c.url;
    EXPECT_EQ(trelvik::testing::ModeOf(Path("out")), 0644);
    records += c.url + "\n";
  }
  // Each address is recorded exactly as given, in call order, with one line per call.
  EXPECT_EQ(Read("rec/site.log"), records);
}

TEST_F(ReleaseTest, FixtureSiteFailures) {
  env_.Set("TRELVIK_TEST", "1");
  const std::string missing = kStore + "/trelvik-v9.9.9";
  const std::string foreign = "https://store.example/other/index";
  // Returns "<ok>" on success so that a success shows up as a mismatch in the message checks.
  auto message = [&](const std::string& url) {
    auto got = SiteGet(url, Path("out"), 1 << 20);
    return got ? std::string("<ok>") : got.error().message;
  };
  EXPECT_EQ(message(missing), "the release store answered 404 Not Found for " + missing + " (test)");
  // A path outside the release store is refused by name, not looked up.
  EXPECT_EQ(message(foreign), "not a release-store address: " + foreign);
  env_.Set("TRELVIK_TEST_FAIL", "site");
  EXPECT_EQ(message(kStore), "the release store did not answer (test)");
  // An empty TRELVIK_TEST_SITE gives the same no-answer failure as a forced "site" failure.
  env_.Unset("TRELVIK_TEST_FAIL").Set("TRELVIK_TEST_SITE", "");
  EXPECT_EQ(message(kStore), "the release store did not answer (test)");
  // None of the four failures left a file at out.
  EXPECT_FALSE(core::Exists(Path("out")));
  // Even the refused foreign address and both failed calls were recorded.
  EXPECT_EQ(Read("rec/site.log"), missing + "\n" + foreign + "\n" + kStore + "\n" + kStore + "\n");
}

// ---- Real transfers -----------------------------------------------------------

TEST_F(ReleaseTest, SiteTimeOutFollowsTheLimit) {
  // The boundary sits at exactly 4 MiB: 4194304 gets 30 s, and 4194305 gets 10 minutes.
  EXPECT_EQ(detail::siteTimeout(4u << 20), 30s);
  EXPECT_EQ(detail::siteTimeout((4u << 20) + 1), 600s);
}

TEST_F(ReleaseTest, ListingThroughGh) {
  StubGh(R"(printf '[{"tag_name":"from-gh"}]')");
  // The HTTPS address is port 9 with a 1 s time-out, so this HTTPS request cannot give the
  // expected JSON; the result therefore comes from gh.
  auto got = detail::ReleasesJSON(kRepo, detail::Transport{.timeout = 1s, .github_api = "https://127.0.0.1:9/"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, R"([{"tag_name":"from-gh"}])");
  // gh is asked for the same endpoint and Accept header as the HTTPS path, with per_page=30.
  EXPECT_EQ(Read("gh-args.txt"),
            "api\n-H\nAccept: application/vnd.github+json\nrepos/Kelmora/Trel-Vik/releases?per_page=30\n");
}

TEST_F(ReleaseTest, ListingFallsBackToHttpsWhenGhFailsOrIsMissing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The order matters: the second pass unlinks the failing stub that the first pass wrote, so both
  // a failing gh and a missing gh are covered.
  for (bool with_gh : {true, false}) {
    if (with_gh) StubGh("echo 'not signed in' >&2; exit 4");
    else ASSERT_EQ(::unlink(Path("bin/gh").c_str()), 0);
    auto got = detail::ReleasesJSON(kRepo, Trusting());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, R"([{"tag_name":"trelvik-v1.2.3"}])");
    // These headers come from the HTTPS request, which proves the fallback actually ran.
    EXPECT_EQ(accept_, "application/vnd.github+json");
    EXPECT_EQ(agent_, "trelvik");
  }
}

TEST_F(ReleaseTest, HttpsListingErrorsAndCut) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // No handler is registered for this repository, so the server answers 404.
  auto missing = detail::ReleasesJSON("Kelmora/Missing", Trusting());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "GitHub answered 404 Not Found");

  auto huge = detail::ReleasesJSON("Kelmora/Huge", Trusting());
  ASSERT_TRUE(huge.has_value()) << huge.error().message;
  // An over-long listing is cut to exactly kReleaseListCap bytes and is still a success, not an
  // error.
  EXPECT_EQ(huge->size(), kReleaseListCap);
}

TEST_F(ReleaseTest, AssetThroughGhReplacesTheDestination) {
  StubGhDownload("printf 'sums from gh\\n' > \"$target\"");
  Write("stage/SHA256SUMS", "older");
  // The transport is default-built and the url is empty, so only gh can have produced the file;
  // its content replaces "older".
  ASSERT_TRUE(detail::DownloadReleaseAsset(kRepo, kTag, "SHA256SUMS", "", Path("stage/SHA256SUMS"), {})
                  .has_value());
  EXPECT_EQ(Read("stage/SHA256SUMS"), "sums from gh\n");
  // gh downloads into a scratch ".gh-download-" folder beside the destination, and that folder is
  // gone afterwards.
  EXPECT_FALSE(HasEntryStartingWith(Path("stage"), ".gh-download-"));
  const std::string args = Read("gh-args.txt");
  const std::string scratch_prefix = "release\ndownload\ntrelvik-v1.2.3\n--repo\nKelmora/Trel-Vik\n--pattern\n"
                                     "SHA256SUMS\n--dir\n" + Path("stage/.gh-download-");
  EXPECT_TRUE(args.starts_with(scratch_prefix)) << args;
  // --clobber comes last, after the scratch folder path that the prefix check stops at.
  EXPECT_TRUE(args.ends_with("\n--clobber\n")) << args;
}

TEST_F(ReleaseTest, AssetFallsBackToHttpsWhenGhFailsInAnyWay) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A sparse file just over the limit stands for an oversized gh download.
  const std::string oversized = Path("oversized");
  {
    // The file is made sparse with ftruncate, so a file one byte over kReleaseFileCap costs almost
    // no disk space.
    const int fd = ::open(oversized.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReleaseFileCap + 1)), 0);
    ::close(fd);
  }
  const struct {
    const char* name;
    std::string write;
    int exit_code;
  } cases[] = {
      {"exit code", "printf 'partial' > \"$target\"", 1},
      {"no file", ":", 0},
      {"oversized", "/bin/mv '" + oversized + "' \"$target\"", 0},
  };
  for (const auto& c : cases) {
    StubGhDownload(c.write, c.exit_code);
    const std::string dest = Path("stage/SHA256SUMS");
    // stage/ is made on every pass so each case starts with its destination folder in place.
    ASSERT_TRUE(core::MakeDirs(Path("stage")).has_value());
    auto got = detail::DownloadReleaseAsset(kRepo, kTag, "SHA256SUMS", https_->Url("/assets/SHA256SUMS"), dest,
                                            Trusting());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(Read("stage/SHA256SUMS"), "sums from https\n") << c.name;
    EXPECT_EQ(trelvik::testing::ModeOf(dest), 0644) << c.name;
    EXPECT_FALSE(HasEntryStartingWith(Path("stage"), ".gh-download-")) << c.name;
  }
  // These headers are from the last HTTPS asset request, which asks for raw bytes rather than
  // JSON.
  EXPECT_EQ(accept_, "application/octet-stream");
  EXPECT_EQ(agent_, "trelvik");
}

TEST_F(ReleaseTest, HttpsAssetErrorsLeaveNoFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // bin/ holds no gh in this test, so the call goes straight to HTTPS, and an empty url fails
  // before any request.
  auto no_address = detail::DownloadReleaseAsset(kRepo, kTag, "SHA256SUMS", "", Path("sums"), Trusting());
  ASSERT_FALSE(no_address.has_value());
  EXPECT_EQ(no_address.error().message, "no download address for SHA256SUMS");

  auto missing = detail::DownloadReleaseAsset(kRepo, kTag, "SHA256SUMS", https_->Url("/assets/none"), Path("sums"),
                                              Trusting());
  ASSERT_FALSE(missing.has_value());
  // HTTPS errors for an asset are prefixed with the asset's name.
  EXPECT_EQ(missing.error().message, "downloading SHA256SUMS: GitHub answered 404 Not Found");
  EXPECT_FALSE(core::Exists(Path("sums")));
}

TEST_F(ReleaseTest, StoreFileUpToTheLimitIsKeptOneByteMoreIsNot) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string exact = https_->Url("/release/trelvik/bytes/1000");
  ASSERT_TRUE(detail::SiteGet(exact, Path("store/file"), 1000, Trusting()).has_value());
  EXPECT_EQ(Read("store/file"), std::string(1000, 'b'));
  EXPECT_EQ(trelvik::testing::ModeOf(Path("store/file")), 0644);

  const std::string over = https_->Url("/release/trelvik/bytes/1001");
  auto got = detail::SiteGet(over, Path("store/file"), 1000, Trusting());
  ASSERT_FALSE(got.has_value());
  // The error names the address and not the limit.
  EXPECT_EQ(got.error().message, over + " is larger than any trelvik release file should be");
  // store/file held the 1000-byte answer of the first call, so the failed call removed that file
  // as well.
  EXPECT_FALSE(core::Exists(Path("store/file")));
  // No temporary file named after "file" is left in store/.
  EXPECT_FALSE(HasEntryStartingWith(Path("store"), ".file"));
}

TEST_F(ReleaseTest, StoreErrors) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string missing = https_->Url("/release/trelvik/none/index");
  auto got = detail::SiteGet(missing, Path("out"), 1000, Trusting());
  ASSERT_FALSE(got.has_value());
  // For a real 404 the message names the address, without the "(test)" suffix the fixture form
  // has.
  EXPECT_EQ(got.error().message, missing + " answered 404 Not Found");

  const std::string plain = "http://127.0.0.1:9/release/trelvik";
  // This is the public SiteGet with its own transport; a plain http address is refused before any
  // connection is tried.
  auto refused = SiteGet(plain, Path("out"), 1000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "only https: " + plain);
  EXPECT_FALSE(core::Exists(Path("out")));
}

}  // namespace
}  // namespace trelvik::effects
