/*
 * Connects one bench to its portal and sends its signed requests. Open finds BENCH.md, works out
 * the portal address, refuses one that is not https (or http to loopback), and accepts the key
 * only when its public id equals the id in enroll.md. DoRaw sends each request through Preferred,
 * which may swap a default portal host for the alternative one, then signs the request target and
 * body, sends them with no redirects, and turns any status outside 2xx into an APIError. The host
 * check result, the default host names and the trust file are process-wide statics shared by every
 * link.
 */
#include "portal/link.hpp"

#include <mutex>

#include "benchfile/find.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "effects/download.hpp"
#include "version.hpp"

namespace trelvik::portal {
namespace {

constexpr std::chrono::seconds kHostCheckTimeout{5};
// The host check waits at most 5 seconds, and its answer is kept for an hour before Preferred asks
// again.
constexpr std::chrono::seconds kHostCheckKept{3600};

struct Parts {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without port or brackets
  std::string target;  // path and query, "/" when empty
};

std::optional<Parts> Parse(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Parts p;
  p.scheme = core::AsciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed host keeps its inner colons; any port lies after the "]".
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const size_t port = host.rfind(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return std::nullopt;
  }
  p.host = core::AsciiLower(host);
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  p.target = std::string(tail);
  if (p.target.empty() || p.target.front() == '?') p.target.insert(0, "/");
  return p;
}

bool Loopback(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

bool IsDefault(std::string_view host) {
  const detail::DefaultHosts& h = detail::Hosts();
  return host == h.main || host == h.alternative || host == h.third;
}

// alternative_url, when set, replaces the whole alternative address, scheme and port included.
std::string AlternativeURL() {
  const detail::DefaultHosts& h = detail::Hosts();
  return h.alternative_url.empty() ? "https://" + h.alternative : h.alternative_url;
}

// The remembered host check, shared by every link in the process; mu guards the other fields.
struct HostMemory {
  std::mutex mu;
  bool checked = false;
  std::chrono::steady_clock::time_point at;
  bool alternative_answers = false;
};

HostMemory& memory() {
  static HostMemory m;
  return m;
}

// Whether the alternative default host answers its host check.
bool HomeAnswers() {
  const std::string url = AlternativeURL();
  effects::detail::Exchange ex;
  ex.url = url + "/hostcheck";
  ex.headers = {"Accept: application/json"};
  ex.timeout = kHostCheckTimeout;
  ex.ca_file = detail::TrustFile();
  ex.body_cap = 4096;
  // Every failure answers false, so an unreachable alternative leaves requests on the configured
  // host. The answer must name the service and, in any case, the very host that was asked, so
  // another server answering at that address does not count.
  const auto got = effects::detail::Send(ex);
  if (got.failure || got.code != 200) return false;
  auto doc = core::json::Document::Parse(got.body);
  if (!doc || !doc->Root().IsObject()) return false;
  std::string service, host;
  if (!doc->Root().Read("service", service) || !doc->Root().Read("host", host)) return false;
  const auto parts = Parse(url);
  return service == "trelvik-site" && parts && core::EqualFold(host, parts->host);
}

}  // namespace

namespace detail {

DefaultHosts& Hosts() {
  static DefaultHosts hosts;
  return hosts;
}

std::string& TrustFile() {
  static std::string file;
  return file;
}

// Only checked is cleared, so the next Preferred call for a default host sends the check again.
void ForgetHostCheck() {
  std::lock_guard lock(memory().mu);
  memory().checked = false;
}

// Moving the stored time back lets a test pass the one-hour limit without waiting.
void AgeHostCheck(std::chrono::seconds by) {
  std::lock_guard lock(memory().mu);
  memory().at -= by;
}

std::optional<std::string> RequestTarget(std::string_view url) {
  auto p = Parse(url);
  if (!p) return std::nullopt;
  return p->target;
}

std::string HostOf(std::string_view url) {
  auto p = Parse(url);
  return p ? p->host : std::string();
}


}  // namespace detail

const APIError* AsAPI(const LinkError& e) { return e.api ? &*e.api : nullptr; }

// Only a portal answer with one of these codes counts; a transport failure is never Gone.
bool Gone(const LinkError& e) {
  const APIError* api = AsAPI(e);
  return api != nullptr &&
         (api->Code == "bench_revoked" || api->Code == "bench_unknown" || api->Code == "bench_unenrolled");
}

std::string DefaultPortalURL() { return "https://" + detail::Hosts().main; }

std::string PortalURL(const benchfile::Config* cfg) {
  std::string value(core::TrimSpace(core::Getenv("TRELVIK_PORTAL")));
  if (value.empty() && cfg != nullptr) value = std::string(core::TrimSpace(cfg->Portal));
  if (value.empty() || core::EqualFold(value, "UNKNOWN")) return "";
  if (core::EqualFold(value, "default")) return DefaultPortalURL();
  if (!core::StartsWithFold(value, "http://") && !core::StartsWithFold(value, "https://")) {
    value.insert(0, "https://");
  }
  while (value.ends_with('/')) value.pop_back();
  return value;
}

// http passes only for the literal loopback names, and an address that does not parse is refused.
bool SafeAddress(std::string_view url) {
  auto p = Parse(url);
  if (!p) return false;
  return p->scheme == "https" || (p->scheme == "http" && Loopback(p->host));
}

// Hex is upper case. "a/b" gives "a%2Fb" and ".." gives "%2E%2E", while "..." and "a.b" keep their
// dots.
std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." written plainly are not a segment but a step within the
  // path, which the HTTP client takes away; escaped, they stay a name.
  const bool dots = text == "." || text == "..";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && !dots) || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Addresses of other hosts pass unchanged. The lock is held through HomeAnswers, so concurrent
// callers wait for one check instead of each sending their own. The time is read after the check,
// so the hour counts from the answer. When the alternative answers, its address replaces url as a
// whole.
std::string Preferred(const std::string& url) {
  auto p = Parse(url);
  if (!p || !IsDefault(p->host)) return url;
  HostMemory& m = memory();
  std::lock_guard lock(m.mu);
  const auto now = std::chrono::steady_clock::now();
  if (!m.checked || now - m.at >= kHostCheckKept) {
    m.alternative_answers = HomeAnswers();
    m.checked = true;
    m.at = std::chrono::steady_clock::now();
  }
  return m.alternative_answers ? AlternativeURL() : url;
}

LinkResult<std::string> Link::Do(std::string_view method, std::string_view path,
                                 const std::optional<core::json::Node>& body,
                                 std::chrono::milliseconds timeout) const {
  // A nullopt body is sent as no body, without a Content-Type, and is signed as an empty one.
  return DoRaw(method, path, body ? std::optional<std::string>(body->Dump()) : std::nullopt, timeout);
}

LinkResult<std::string> Link::DoRaw(std::string_view method, std::string_view path, std::optional<std::string> body,
                                    std::chrono::milliseconds timeout) const {
  effects::detail::Exchange ex;
  // Upper-casing before signing keeps the method on the request line and in the signed text the
  // same.
  ex.method = core::AsciiUpper(method);
  if (body) ex.body = std::move(*body);
  // Preferred runs before parsing, so the signed target is that of the address actually used.
  ex.url = Preferred(URL) + std::string(path);
  const auto parts = Parse(ex.url);
  if (!parts) return std::unexpected(LinkError("the portal address " + ex.url + " does not parse"));
  if (!SafeAddress(ex.url)) {
    return std::unexpected(LinkError("the portal address " + ex.url + " is not https; nothing was sent"));
  }
  // The target holds any path of the portal address and the query, exactly as they go on the
  // request line.
  auto headers = key.Headers(ex.method, parts->target, ex.body, std::chrono::system_clock::now());
  if (!headers) return std::unexpected(LinkError(headers.error().message));
  ex.headers = {"Accept: application/json", std::string("User-Agent: trelvik/") + kVersion};
  for (const auto& [name, value] : *headers) ex.headers.push_back(name + ": " + value);
  if (body) ex.headers.push_back("Content-Type: application/json");
  ex.timeout = timeout;
  ex.ca_file = detail::TrustFile();
  // http is allowed only here, after SafeAddress has limited it to loopback.
  ex.allow_http = parts->scheme == "http";
  // A redirect is not followed: its 3xx status falls through to the API error below.
  ex.follow_redirects = false;
  auto got = effects::detail::Send(ex, connection.get());
  if (got.failure) return std::unexpected(LinkError(got.failure->message));
  if (got.code >= 200 && got.code <= 299) return std::move(got.body);
  // A status outside 200-299 becomes an APIError read from the body, so Gone and AsAPI can see its
  // code.
  return std::unexpected(LinkError(detail::ReadAPIError(static_cast<int>(got.code), got.body)));
}

// Refuses a bench with no usable portal before any key is read. The key is accepted only when its
// public id equals the enrolled id, and it then takes that id as its own.
std::expected<Link, std::string> Open(const std::string& bench_path) {
  auto found = benchfile::Find(bench_path);
  if (!found) return std::unexpected("no BENCH.md");
  auto cfg = benchfile::Read(*found);
  if (!cfg) return std::unexpected("BENCH.md could not be read");
  Link link;
  link.BenchPath = *found;
  link.Bench = *cfg;
  // A BENCH.md with no DevRoot makes its own folder the coding folder, where enroll.md is looked
  // for.
  if (link.Bench->DevRoot.empty()) link.Bench->DevRoot = core::Dir(*found);
  benchfile::FillName(*link.Bench);
  link.DevRoot = link.Bench->DevRoot;
  link.URL = PortalURL(link.Bench.get());
  if (link.URL.empty()) return std::unexpected("BENCH.md has no Portal: line");
  if (!SafeAddress(link.URL)) {
    return std::unexpected("the portal address " + link.URL + " is not https; only https portals are linked");
  }
  link.BenchID = EnrolledID(link.DevRoot);
  if (link.BenchID.empty()) return std::unexpected(std::string(kNotEnrolled));
  auto key = ReadKey(KeyPath());
  if (!key) return std::unexpected(std::string(kKeyUnread) + key.error().message);
  auto id = key->PublicID();
  if (!id || *id != link.BenchID) return std::unexpected(std::string(kNotOurKey));
  key->ID = link.BenchID;
  link.key = std::move(*key);
  return link;
}

}  // namespace trelvik::portal
