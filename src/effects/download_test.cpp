/*
 * Tests Download against a local HTTPS server and a plain http server started in-process, plus its
 * test-fixture mode, which fetches nothing. SetUp clears the fixture variables so that real
 * transfers happen. StartServers must run before Fetch or any use of the servers, because it
 * registers the routes and starts both servers. Fetch goes through detail::Download with a
 * Transport that trusts the test server's certificate and bounds the transfer's time. Each failing
 * case checks the exact error message and that no file was left at the destination.
 */
#include "effects/download.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "effects/effects.hpp"
#include "effects/test_https_server.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {
namespace {

using namespace std::chrono_literals;

// Served by both servers' /installer.sh routes and compared byte for byte with what was written.
constexpr std::string_view kScript = "#!/bin/sh\necho installed\n";

// Names in a folder (without "." and "..").
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  // A folder that cannot be opened, a missing one included, yields an empty set, so "no entries"
  // also holds when the folder was never created.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

// Serves `size` bytes of "x", with a Content-Length or chunked.
void ServeBytes(httplib::Response& res, size_t size, bool chunked) {
  // One 64 KiB block is shared by every call; each call writes at most one block, so a large body
  // goes out in many writes.
  static const std::string block(64 * 1024, 'x');
  if (!chunked) {
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               return sink.write(block.data(), std::min(block.size(), length));
                             });
    return;
  }
  res.set_chunked_content_provider("application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
    // `offset` is the number of bytes sent so far. For size = kDownloadCap + 1 = 16777217, after
    // 256 full blocks offset is 16777216, n is 1, and on the next call n is 0 and the stream ends.
    const size_t n = std::min(block.size(), size - offset);
    if (n == 0) {
      sink.done();
      return true;
    }
    return sink.write(block.data(), n);
  });
}

class DownloadTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // TRELVIK_TEST is unset so that real transfers happen; the record folder is still set so that
    // the fixture-mode tests can read rec/download.log.
    env_.Unset("TRELVIK_TEST")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Unset("TRELVIK_TEST_FAIL")
        // Requests to the local servers never go through a proxy.
        .Set("NO_PROXY", "127.0.0.1")
        .Set("no_proxy", "127.0.0.1");
  }

  // Starts the HTTPS server with the routes these tests use, and a plain
  // http server that a redirect may point at.
  void StartServers() {
    https_.emplace(Path("tls"));
    http_.emplace();
    auto& s = https_->server();
    s.Get("/installer.sh", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kScript), "text/plain");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    // /exact sends exactly the cap and /over one byte more, both announcing a Content-Length;
    // /over-chunked sends the same size with no length announced.
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) { ServeBytes(res, kDownloadCap, false); });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) { ServeBytes(res, kDownloadCap + 1, false); });
    s.Get("/over-chunked",
          [](const httplib::Request&, httplib::Response& res) { ServeBytes(res, kDownloadCap + 1, true); });
    s.Get("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("boom", "text/plain");
    });
    s.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(https_->Url("/installer.sh"));
    });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(http_->Url("/installer.sh"));
    });
    // Counts the requests that reach the plain server; it is atomic because the handler runs on
    // the server's thread while the test reads it.
    http_->server().Get("/installer.sh", [this](const httplib::Request&, httplib::Response& res) {
      ++plain_hits_;
      res.set_content(std::string(kScript), "text/plain");
    });
    // The server waits for a slow reader as long as the client bounds it.
    s.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWholeCapBound));
    https_->Start();
    http_->Start();
  }

  // No github_api change is needed here; only trust and the time bound differ from the defaults.
  detail::Transport Trusting(std::chrono::milliseconds bound) const {
    detail::Transport t;
    t.ca_file = https_->ca_file();
    t.timeout = bound;
    return t;
  }

  // Every transfer is bounded. A body of the whole cap (16 MiB through TLS,
  // client and server both sanitized in this one process) takes seconds, and
  // on a loaded machine more than ten of them: such a transfer gets a bound
  // of its own, so that its time-out cannot pass for the failure under test.
  Status Fetch(std::string_view path, const std::string& dest, std::chrono::milliseconds bound = 10s) {
    return detail::Download(https_->Url(path), dest, Trusting(bound));
  }
  static constexpr std::chrono::milliseconds kWholeCapBound = 120s;

  trelvik::testing::ScopedEnv env_;
  std::optional<testserver::HttpsServer> https_;
  std::optional<testserver::HttpServer> http_;
  std::atomic<int> plain_hits_{0};
};

TEST_F(DownloadTest, FixtureModeRecordsAndWritesAStandIn) {
  env_.Set("TRELVIK_TEST", "1");
  const std::string dest = Path("new/folder/install.sh");
  ASSERT_TRUE(Download("https://example.com/install.sh", dest).has_value());
  EXPECT_EQ(Read("new/folder/install.sh"), "installer recorded (test)\n");
  EXPECT_EQ(trelvik::testing::ModeOf(dest), 0755);
  EXPECT_EQ(Read("rec/download.log"), "https://example.com/install.sh\t" + dest + "\n");
}

TEST_F(DownloadTest, FixtureModeForcedFailureWritesNothing) {
  // The failure is forced even for an http address: in fixture mode the address is recorded before
  // any scheme check, so the message is the fixture one, not the https refusal.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_FAIL", "fetch,download");
  const std::string dest = Path("install.sh");
  auto got = Download("http://example.com/install.sh", dest);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "download failed (test)");
  EXPECT_FALSE(core::Exists(dest));
  EXPECT_EQ(Read("rec/download.log"), "http://example.com/install.sh\t" + dest + "\n");
}

TEST_F(DownloadTest, OnlyHttpsAddressesAreAsked) {
  for (std::string url : {"http://127.0.0.1:9/install.sh", "HTTPS://example.com/install.sh",
                          "ftp://example.com/install.sh", "install.sh"}) {
    auto got = Download(url, Path("install.sh"));
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().message, "only https downloads: " + url);
  }
  // Nothing may be created in the temporary folder by a refused address, not even the record
  // folder.
  EXPECT_TRUE(Entries(dir()).empty());
}

TEST_F(DownloadTest, FetchesIntoANewFolderWithModeForInstallers) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  const std::string dest = Path("setup/downloads/install.sh");
  ASSERT_TRUE(Fetch("/installer.sh", dest).has_value());
  EXPECT_EQ(Read("setup/downloads/install.sh"), kScript);
  EXPECT_EQ(trelvik::testing::ModeOf(dest), 0755);
  EXPECT_EQ(Entries(Path("setup/downloads")), std::set<std::string>{"install.sh"});

  // A second fetch onto an existing file replaces it, here with an empty body.
  ASSERT_TRUE(Fetch("/empty", dest).has_value());
  EXPECT_EQ(Read("setup/downloads/install.sh"), "");
}

TEST_F(DownloadTest, BodyOfExactlyTheCapIsKept) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(Fetch("/exact", Path("big.bin"), kWholeCapBound).has_value());
  struct stat st;
  ASSERT_EQ(::stat(Path("big.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kDownloadCap);
}

TEST_F(DownloadTest, BodyOverTheCapFailsAndLeavesNoFile) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  // With a Content-Length the transfer ends at once; without one (chunked)
  // it ends when the byte past the cap arrives.
  for (std::string path : {"/over", "/over-chunked"}) {
    // An older file is put back before each pass because a refused oversized body removes it too.
    Write("dl/install.sh", "an older installer");
    auto got = Fetch(path, Path("dl/install.sh"), kWholeCapBound);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().message, "download larger than 16 MiB refused: " + https_->Url(path));
    EXPECT_TRUE(Entries(Path("dl")).empty()) << path;
  }
}

TEST_F(DownloadTest, RedirectToHttpsIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(Fetch("/to-https", Path("install.sh")).has_value());
  EXPECT_EQ(Read("install.sh"), kScript);
}

TEST_F(DownloadTest, RedirectToHttpIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  auto got = Fetch("/to-http", Path("install.sh"));
  ASSERT_FALSE(got.has_value());
  // The redirect target is checked before it is followed, so the plain server is never reached, as
  // plain_hits_ confirms.
  EXPECT_EQ(got.error().message, "GET " + https_->Url("/to-http") + ": refused a redirect to " +
                                     http_->Url("/installer.sh") + ": only https addresses are followed");
  EXPECT_EQ(plain_hits_.load(), 0);
  EXPECT_FALSE(core::Exists(Path("install.sh")));
}

TEST_F(DownloadTest, StatusOtherThan200IsAnErrorWithoutFile) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  const struct {
    const char* path;
    const char* status;
  } cases[] = {{"/error", "500 Internal Server Error"}, {"/missing", "404 Not Found"}};
  for (const auto& c : cases) {
    auto got = Fetch(c.path, Path("dl/install.sh"));
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message, https_->Url(c.path) + ": " + c.status);
  }
  // The destination's folder is created only after a 200 answer, so it must not exist here.
  EXPECT_FALSE(core::Exists(Path("dl")));
}

TEST_F(DownloadTest, CertificateNotAmongTheTrustedRootsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  // Without ca_file only the system's roots are trusted, so the test server's certificate is
  // refused. Only the message's "GET <address>: " prefix is checked; the rest is not.
  detail::Transport system_roots;
  system_roots.timeout = 10s;
  auto got = detail::Download(https_->Url("/installer.sh"), Path("install.sh"), system_roots);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("GET " + https_->Url("/installer.sh") + ": "))
      << got.error().message;
  EXPECT_FALSE(core::Exists(Path("install.sh")));
}

}  // namespace
}  // namespace trelvik::effects
