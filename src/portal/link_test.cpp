/*
 * Tests the portal link: how its address comes from the TRELVIK_PORTAL variable or the bench
 * file's Portal: line, which addresses pass SafeAddress, how path segments are escaped, why Open
 * refuses a bench, and how Do signs requests and turns answers outside 2xx into API errors. Most
 * link tests start a FakePortal under the test folder with the enrolled key key_ and point the
 * bench file at it. DroppingPortal is a raw loopback server that shows a request is not sent twice
 * when its connection closes unanswered. Host-check tests change the process-wide host table and
 * check cache, so they save and restore them and clear the cache at start and end.
 */
#include "portal/link.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "portal/fake_portal.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

using testing::Canned;
using testing::FakePortal;
using testing::TestKey;

TEST(PortalURL, FromTheVariableOrBenchFile) {
  trelvik::testing::ScopedEnv env;
  benchfile::Config cfg;
  const struct {
    const char* name;
    const char* variable;  // null: unset
    std::string portal;
    std::string want;
  } cases[] = {
      {"bare host with a trailing slash", nullptr, "portal.example/", "https://portal.example"},
      {"scheme in capitals kept, slashes gone", nullptr, "HTTPS://Portal.example/base//", "HTTPS://Portal.example/base"},
      {"none", nullptr, "", ""},
      {"UNKNOWN in the bench file", nullptr, "unknown", ""},
      {"an empty variable does not hide the bench file", "", "p.example", "https://p.example"},
      {"the variable says Unknown", "Unknown", "p.example", ""},
      {"the variable says DEFAULT", "DEFAULT", "p.example", "https://portal.kelmora.dev"},
      {"the variable wins", " q.example ", "p.example", "https://q.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or unsets the variable itself, so a value left by the previous case cannot
    // decide this one.
    if (c.variable) {
      env.Set("TRELVIK_PORTAL", c.variable);
    } else {
      env.Unset("TRELVIK_PORTAL");
    }
    cfg.Portal = c.portal;
    EXPECT_EQ(PortalURL(&cfg), c.want);
  }
}

TEST(SafeAddress, HttpsOrLoopbackHttpOnly) {
  const struct {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://portal.example", true},    {"HTTPS://portal.example/x", true},
      {"http://portal.example", false},    {"http://127.0.0.1:8080", true},
      {"http://[::1]:9/p", true},          {"http://localhost", true},
      {"http://localhost.example", false}, {"http://user@portal.example", false},
      {"http://127.0.0.1.example", false}, {"ftp://127.0.0.1", false},
      {"http://evil.example@127.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeAddress(c.url), c.safe) << c.url;
}

// Letters, digits, '-', '.', '_' and '~' stay as they are, and everything else is percent-encoded.
// A lone "." or ".." is encoded whole so the segment can never mean the current or parent folder,
// while "..." carries no such meaning and stays.
TEST(PathSegment, EscapesEverythingButUnreserved) {
  EXPECT_EQ(PathSegment("0601_ab_x-1.2~"), "0601_ab_x-1.2~");
  EXPECT_EQ(PathSegment("../a b/?#%"), "..%2Fa%20b%2F%3F%23%25");
  EXPECT_EQ(PathSegment("."), "%2E");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("..."), "...");
}

// Fixture over the enrolled-bench base, whose Write, Path and key_ the tests use. It adds a bench
// file writer and an Open that must succeed.
class LinkTest : public testing::EnrolledBenchTest {
 protected:
  // A bench whose Portal: line is `portal`.
  void Bench(const std::string& portal) {
    Write("dev/BENCH.md", "# Bench\nName: studio\nPortal: " + portal + "\n");
  }
  // A failed Open is recorded with its error, and an empty Link comes back so the test goes on to
  // its own checks instead of touching a missing value.
  Link OpenLink() {
    auto link = Open(Path("dev/BENCH.md"));
    EXPECT_TRUE(link.has_value()) << link.error();
    return link ? std::move(*link) : Link{};
  }
};

// Each step fixes one fault and expects the next error, which pins the order of Open's checks: the
// bench file, its Portal: line, an https address, a readable key, then the enrolled key rather
// than a freshly made one, then an enrollment file naming the key's id.
TEST_F(LinkTest, OpenSaysWhyABenchCannotTalkToItsPortal) {
  EXPECT_EQ(Open(Path("nowhere/BENCH.md")).error(), "no BENCH.md");
  Write("dev/BENCH.md", "# Bench\nName: studio\n");
  EXPECT_EQ(Open(Path("dev/BENCH.md")).error(), "BENCH.md has no Portal: line");
  Bench("http://portal.example");
  EXPECT_EQ(Open(Path("dev/BENCH.md")).error(),
            "the portal address http://portal.example is not https; only https portals are linked");
  Bench("portal.example");
  // "{}" is a key file that exists but holds no key, so the key reader's own error appears inside
  // Open's message.
  Write("keys/bench.key", "{}");
  EXPECT_EQ(Open(Path("dev/BENCH.md")).error(), "the bench key could not be read: the bench key does not read");
  Write("keys/bench.key", TestKey::Make().File());
  EXPECT_EQ(Open(Path("dev/BENCH.md")).error(), std::string(kNotOurKey));
  Write("dev/.bench/enroll.md", "nothing\n");
  EXPECT_EQ(Open(Path("dev/BENCH.md")).error(), std::string(kNotEnrolled));
  Write("dev/.bench/enroll.md", "BenchId: " + key_.id + "\n");
  Write("keys/bench.key", key_.File());
  Link link = OpenLink();
  EXPECT_EQ(link.URL, "https://portal.example");
  EXPECT_EQ(link.BenchID, key_.id);
  EXPECT_EQ(link.DevRoot, Path("dev"));
  EXPECT_EQ(link.Bench->Name, "studio");
}

// The /base/ path of the Portal: line becomes the prefix of every request path.
TEST_F(LinkTest, DoSignsEachRequestAsThePortalChecksIt) {
  FakePortal portal(Path("srv"), key_);
  portal.Start();
  Bench(portal.Url() + "/base/");
  Link link = OpenLink();
  portal.Answer("GET /base/me", {200, R"({"bench":"studio"})"});

  // The query is sent and signed exactly as given, %20 included, not escaped again.
  auto got = link.Do("GET", "/me?x=1&y=%20", std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(*got, R"({"bench":"studio"})");
  auto body = core::json::Node::Object();
  body.Set("events", core::json::Node::Array());
  // A lower-case method goes out upper-case, as seen[1].method shows.
  ASSERT_TRUE(link.Do("post", "/bench/events", body).has_value());

  const auto seen = portal.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The signed path is the prefix, the request path and the query.
  EXPECT_EQ(seen[0].target, "/base/me?x=1&y=%20");
  EXPECT_TRUE(seen[0].signed_ok);
  // The signing text is a version line, the method and the full target, each on its own line.
  EXPECT_TRUE(seen[0].signing_text.starts_with("TRELVIK-V1\nGET\n/base/me?x=1&y=%20\n"));
  // The last line of the signing text is fixed for this GET, which carries no body.
  EXPECT_TRUE(seen[0].signing_text.ends_with("\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // Content-Type is sent only with a body, as the POST below shows.
  EXPECT_EQ(seen[0].headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen[0].headers.at("Accept"), "application/json");
  EXPECT_TRUE(seen[0].headers.at("User-Agent").starts_with("trelvik/"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"events":[]})");
  EXPECT_EQ(seen[1].headers.at("Content-Type"), "application/json");
  EXPECT_TRUE(seen[1].signed_ok);
}

// The error text is the answer's JSON message followed by "(HTTP n)", or just "HTTP n" when there
// is no message or the body is no JSON. Gone holds for bench_revoked, bench_unknown and
// bench_unenrolled, but not for another code under the same 401.
TEST_F(LinkTest, AnswersOutside2xxAreAPIErrors) {
  FakePortal portal(Path("srv"), key_);
  portal.Start();
  Bench(portal.Url());
  Link link = OpenLink();
  const struct {
    const char* name;
    Canned answer;
    std::string text;
    int status;
    bool gone;
  } cases[] = {
      {"revoked", {401, R"({"error":"bench_revoked","message":"This bench was revoked."})"},
       "This bench was revoked. (HTTP 401)", 401, true},
      {"unknown", {404, R"({"error":"bench_unknown"})"}, "HTTP 404", 404, true},
      {"unenrolled", {403, R"({"error":"bench_unenrolled"})"}, "HTTP 403", 403, true},
      {"another code", {401, R"({"error":"slow_down","message":"Later."})"}, "Later. (HTTP 401)", 401, false},
      {"a redirect is not followed", {302, "", "https://elsewhere.example/me"}, "HTTP 302", 302, false},
      {"a body that is no JSON", {500, "<html>"}, "HTTP 500", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route is answered anew for each case, so each request gets this case's answer.
    portal.Answer("GET /me", c.answer);
    auto got = link.Do("GET", "/me", std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), c.text);
    ASSERT_NE(AsAPI(got.error()), nullptr);
    EXPECT_EQ(AsAPI(got.error())->Status, c.status);
    EXPECT_EQ(Gone(got.error()), c.gone);
  }
  // One request per case reached the portal, so no error answer was retried.
  EXPECT_EQ(portal.Requests().size(), std::size(cases));
}

// Nothing is expected to listen on port 1 of loopback. The failure is no APIError and not Gone, so
// a portal that is down is not taken for a revoked bench.
TEST_F(LinkTest, APortalThatIsDownIsATransportFailure) {
  Bench("https://127.0.0.1:1");
  Link link = OpenLink();
  auto got = link.Do("GET", "/me", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(AsAPI(got.error()), nullptr);
  EXPECT_FALSE(Gone(got.error()));
}

// A portal on 127.0.0.1 (plain http, which the link allows for loopback)
// that answers the first request of its first connection, reads the second
// and closes the connection without answering; it answers any later
// connection's request. It reads at most 64 KiB a request and serves for at
// most ten seconds.
class DroppingPortal {
 public:
  // The address is bound with port zero, so the kernel picks a free port, which getsockname then
  // reads back into port_.
  DroppingPortal() {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(::bind(listener_.get(), any, len), 0);
    // A backlog of 4 matches the four connections Serve takes at most.
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), any, &len), 0);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once the listener and port_ are set, since Serve uses both.
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingPortal() {
    // Setting stop_ ends Serve's next wait within one 50 ms poll, so join need not wait out the
    // deadline.
    stop_ = true;
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests read whole, the dropped one included.
  int Requests() const { return requests_; }

 private:
  // Polls in 50 ms steps so stop_ and the shared deadline are checked between waits. It gives true
  // once the descriptor is readable, end of stream included, and the read that follows then sees
  // 0.
  bool Ready(int fd) const {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Reads one request, headers and body; false when the connection ends first.
  bool ReadRequest(int fd) {
    std::string got;
    size_t want = std::string::npos;
    while (got.size() < want && got.size() < (64u << 10) && Ready(fd)) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        // The header name must be spelled exactly so, and only one found before the header end
        // counts. Without it the body length is zero.
        const size_t at = got.find("Content-Length: ");
        want = end + 4 + (at < end ? std::stoul(got.substr(at + 16)) : 0);
      }
    }
    // Stopping at the 64 KiB cap, the deadline or stop_ before want counts as not read, so
    // requests_ counts whole requests only.
    if (got.size() < want) return false;
    ++requests_;
    return true;
  }
  void Answer(int fd) {
    const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_TRUE(core::WriteAll(fd, ok).has_value());
  }
  // Serves at most four connections while Ready allows. A failed accept or a request that never
  // arrives whole skips to the next connection.
  void Serve() {
    for (int connection = 0; connection < 4 && Ready(listener_.get()); ++connection) {
      core::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0 || !ReadRequest(c.get())) continue;
      if (connection == 0) {
        Answer(c.get());
        // The result is not needed, because requests_ already counts this request if it arrived
        // whole. Closing c at the end of the block drops the connection.
        ReadRequest(c.get());  // and close without answering
      } else {
        Answer(c.get());
      }
    }
  }

  core::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Set once at construction and shared by every wait, listener and connections alike.
  const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::thread thread_;
};

// The first POST is answered on connection 0. The second reuses that connection, and the portal
// reads it and drops it. Requests() == 2 shows the portal read it once, and the third request is
// answered over a new connection.
TEST_F(LinkTest, ARequestWhoseConnectionClosesUnansweredIsNotSentAgain) {
  DroppingPortal portal;
  Bench(portal.Url());
  Link link = OpenLink();
  auto body = core::json::Node::Object();
  body.Set("events", core::json::Node::Array());
  ASSERT_TRUE(link.Do("POST", "/bench/events", body, std::chrono::seconds(5)).has_value());
  // The second request goes over the kept connection, which the portal
  // closes after reading it: a failure of that request, not a reason to
  // deliver it twice.
  auto got = link.Do("POST", "/bench/events", body, std::chrono::seconds(5));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(AsAPI(got.error()), nullptr);
  EXPECT_TRUE(
      got.error().message.ends_with(": the connection closed before an answer came; the request was not sent again"))
      << got.error().message;
  EXPECT_EQ(portal.Requests(), 2);
  // The link's next request opens a new connection.
  EXPECT_TRUE(link.Do("GET", "/me", std::nullopt, std::chrono::seconds(5)).has_value());
  EXPECT_EQ(portal.Requests(), 3);
}

// The request fails before it is sent: the portal records none, and the error is a transport
// failure, not an APIError.
TEST_F(LinkTest, AnUntrustedCertificateIsRefused) {
  FakePortal portal(Path("srv"), key_);
  portal.Start();
  Bench(portal.Url());
  Link link = OpenLink();
  detail::TrustFile().clear();  // the system's roots do not know the test's certificate
  auto got = link.Do("GET", "/me", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(AsAPI(got.error()), nullptr);
  EXPECT_TRUE(portal.Requests().empty());
}

// Preferred gives the alternative URL only when its /hostcheck answers 200 with JSON whose service
// is trelvik-site and whose host is the alternative host. A redirect or a body that is no JSON
// keeps the main URL. Each case checks once, and the second call uses the kept result.
TEST_F(LinkTest, HostCheckPicksTheAlternativeHostForAnHour) {
  FakePortal alt(Path("srv"), key_);
  alt.Start();
  // The host table is process-wide, so it is saved here and restored at the end for later tests.
  detail::DefaultHosts saved = detail::Hosts();
  detail::Hosts().alternative = "127.0.0.1";
  detail::Hosts().alternative_url = alt.Url();
  detail::ForgetHostCheck();
  const struct {
    const char* name;
    Canned answer;
    bool preferred;
  } cases[] = {
      {"answers", {200, R"({"service":"trelvik-site","host":"127.0.0.1"})"}, true},
      {"another host", {200, R"({"service":"trelvik-site","host":"other.example"})"}, false},
      {"another service", {200, R"({"service":"x","host":"127.0.0.1"})"}, false},
      {"a redirect", {301, "", "https://127.0.0.1/"}, false},
      {"not JSON", {200, "service=trelvik-site"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ForgetHostCheck();
    alt.Answer("GET /hostcheck", c.answer);
    const std::string main = "https://" + detail::Hosts().main + "/base";
    // With the main host plus a /base path, a good check gives alt.Url() alone, without the path.
    EXPECT_EQ(Preferred(main), c.preferred ? alt.Url() : main);
    // Kept for the hour: no second check.
    EXPECT_EQ(Preferred(main), c.preferred ? alt.Url() : main);
  }
  EXPECT_EQ(alt.Requests("GET /hostcheck").size(), std::size(cases));
  // An address on another host comes back unchanged and starts no check, since the total request
  // count stays at one per case.
  EXPECT_EQ(Preferred("https://portal.example"), "https://portal.example");
  EXPECT_EQ(alt.Requests().size(), std::size(cases));
  detail::Hosts() = saved;
  detail::ForgetHostCheck();
}

TEST_F(LinkTest, TheHostCheckIsRunAgainOnceItIsAnHourOld) {
  FakePortal alt(Path("srv"), key_);
  alt.Start();
  detail::DefaultHosts saved = detail::Hosts();
  detail::Hosts().alternative = "127.0.0.1";
  detail::Hosts().alternative_url = alt.Url();
  detail::ForgetHostCheck();
  const std::string main = "https://" + detail::Hosts().main;
  alt.Answer("GET /hostcheck", {200, R"({"service":"trelvik-site","host":"127.0.0.1"})"});
  EXPECT_EQ(Preferred(main), alt.Url());
  // The alternative host stops answering; the last check still counts
  // within its hour, and no longer once the hour is over.
  alt.Answer("GET /hostcheck", {404, ""});
  // At 3590 seconds the kept result is still within its hour, so no request is made. Ten more
  // seconds make it 3600, and the next call checks again.
  detail::AgeHostCheck(std::chrono::seconds(3590));
  EXPECT_EQ(Preferred(main), alt.Url());
  EXPECT_EQ(alt.Requests("GET /hostcheck").size(), 1u);
  detail::AgeHostCheck(std::chrono::seconds(10));
  // The failed check is also kept for its hour: the repeated call adds no third request.
  EXPECT_EQ(Preferred(main), main);
  EXPECT_EQ(Preferred(main), main);
  EXPECT_EQ(alt.Requests("GET /hostcheck").size(), 2u);
  detail::Hosts() = saved;
  detail::ForgetHostCheck();
}

}  // namespace
}  // namespace trelvik::portal
