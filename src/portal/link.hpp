#pragma once
// The link of one bench to its portal: where the portal is, whether this
// bench can talk to it, and one signed JSON request with its answer.
//
// Answers are trusted through TLS alone, so the link speaks https only
// (plain http is allowed for loopback addresses, which the tests' fake
// portal uses), verifies the peer against the system's root certificates
// and never follows a redirect.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "benchfile/bench.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "effects/download.hpp"
#include "portal/answers.hpp"
#include "portal/key.hpp"

namespace trelvik::portal {

inline constexpr std::chrono::seconds kRequestTimeout{15};

// A failed exchange with the portal: the text for the person and, when the
// portal answered outside 2xx, that answer.
struct LinkError {
  std::string message;
  std::optional<APIError> api;

  LinkError() = default;
  explicit LinkError(std::string text) : message(std::move(text)) {}
  explicit LinkError(APIError e) : message(e.Text()), api(std::move(e)) {}
  const std::string& what() const { return message; }
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

// The portal answer inside a failure, or null.
const APIError* AsAPI(const LinkError& e);
// Whether the portal no longer accepts this bench: its answer's code is
// "bench_revoked", "bench_unknown" or "bench_unenrolled".
bool Gone(const LinkError& e);

// The portal's address for a bench (cfg may be null): TRELVIK_PORTAL, else
// the Portal: line; "" when the bench has none. "default" names
// DefaultPortalURL.
std::string PortalURL(const benchfile::Config* cfg);

// The default portal's address, "https://" and the portal's main host: the
// one place that names it (the BENCH.md that setup writes quotes it).
std::string DefaultPortalURL();

// The address requests go to: the alternative default host when the portal
// is a default one and the host check found the alternative answering.
std::string Preferred(const std::string& url);

// Whether `url` may be used: https, or http to a loopback address.
bool SafeAddress(std::string_view url);

// `text` escaped as one URL path segment: every byte but the unreserved
// ones as "%XX", and the dots of "." and ".." too, so that they name a
// segment rather than step within the path.
std::string PathSegment(std::string_view text);

// An open link of one bench to its portal; read-only once made.
struct Link {
  std::string URL;        // as PortalURL gave it
  std::string BenchPath;  // the BENCH.md that was found
  std::shared_ptr<benchfile::Config> Bench;
  std::string DevRoot;  // the coding folder
  std::string BenchID;  // the enrolled bench id
  Key key;
  // The connection its requests share (copies of the link share it too), so
  // a flush of many batches opens one connection, not one per batch.
  std::shared_ptr<effects::detail::Connection> connection = std::make_shared<effects::detail::Connection>();

  // One signed request. `path` begins with "/" and may carry a query;
  // `body` is sent as compact JSON when given. On 2xx returns the answer's
  // body (at most 4 MiB); another status is a LinkError with `api` set.
  LinkResult<std::string> Do(std::string_view method, std::string_view path,
                             const std::optional<core::json::Node>& body,
                             std::chrono::milliseconds timeout = kRequestTimeout) const;
  // The same with a body already encoded as JSON (none when nullopt).
  LinkResult<std::string> DoRaw(std::string_view method, std::string_view path, std::optional<std::string> body,
                                std::chrono::milliseconds timeout = kRequestTimeout) const;
};

// Opens the link of the bench at `bench_path` (empty: found the usual way),
// or says why this bench cannot talk to its portal.
std::expected<Link, std::string> Open(const std::string& bench_path);

namespace detail {

// The portal's well-known host names. Tests point them elsewhere.
struct DefaultHosts {
  std::string main = "portal.kelmora.dev";
  std::string alternative = "bench.kelmora.dev";
  std::string third = "kelmora.dev";
  // The alternative host's address; "https://" and its host when empty.
  std::string alternative_url;
};
DefaultHosts& Hosts();

// Tests only: trust the certificates in this file instead of the system's
// roots (the fake portal's own certificate).
std::string& TrustFile();

// Forgets the host check, so that the next request runs it again.
void ForgetHostCheck();
// Tests only: makes the remembered host check `by` older.
void AgeHostCheck(std::chrono::seconds by);

// The request target of an absolute address: its path and query ("/" when
// empty); none when the address does not parse.
std::optional<std::string> RequestTarget(std::string_view url);

// The lower-cased host without port of an absolute address; "" when none.
std::string HostOf(std::string_view url);

}  // namespace detail
}  // namespace trelvik::portal
