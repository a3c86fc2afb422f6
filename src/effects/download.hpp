#pragma once
// HTTPS downloads: the installer download of machine setup, and the GET
// requests underneath the release listings and downloads. Only https
// addresses are fetched, redirects are followed only to https addresses,
// the system's root certificates decide whom to trust, and a body larger
// than its cap is refused whole: a file is only ever put in place complete.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::effects {

// The largest installer Download keeps (16 MiB).
inline constexpr std::uint64_t kDownloadCap = std::uint64_t{16} << 20;

// Fetches the https address `url` into `dest` (mode 0755: installer scripts
// run afterwards), creating its folder. A status other than 200, a body over
// 16 MiB or any transfer failure is an error and leaves no file at `dest`.
// In test-fixture mode nothing is fetched: the address and destination are
// recorded under "download" and `dest` gets a stand-in text.
Status Download(std::string_view url, const std::string& dest);

namespace detail {

// How the transfers of one call are carried out. The defaults are what the
// program uses; only tests change them.
struct Transport {
  // Trust the certificates in this file instead of the system's root
  // certificates (a test server's self-signed certificate).
  std::string ca_file;
  // Replaces the operation's own time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // The root of GitHub's public REST interface.
  std::string github_api = "https://api.github.com/";
};

// One HTTPS GET request.
struct Request {
  std::string url;
  std::vector<std::string> headers;     // "Name: value"
  std::chrono::milliseconds timeout{};  // the whole request, body included
  std::string ca_file;                  // see Transport
  // When set, an announced body size above it ends the transfer at once.
  std::optional<std::uint64_t> max_size;
};

// The status of the last answer.
struct Reply {
  long code = 0;       // 200, 404, ...; 0 when no answer came
  std::string status;  // code and reason, "404 Not Found"
};

// Receives the body of a 200 answer piece by piece; returns false to stop the
// transfer (the receiver remembers why).
using BodySink = std::function<bool(std::string_view piece)>;

struct Outcome {
  Reply reply;
  // A transport failure: no connection, a certificate that is not trusted,
  // a redirect to an address that is not https, the time-out, a body cut off.
  std::optional<Error> failure;
  bool stopped = false;    // the sink asked to stop
  bool too_large = false;  // the announced size was above max_size
};

// Sends `req` and feeds the body of a 200 answer to `sink`; the body of any
// other answer is not read.
Outcome HttpsGet(const Request& req, const BodySink& sink);

// What went wrong in FetchToFile, so that each caller can word it.
struct FetchFailure {
  enum Kind { kTransport, kStatus, kTooLarge, kFile };
  Kind kind = kTransport;
  Error error;  // kTransport, kFile: the failure itself
  Reply reply;  // kStatus: the answer
};

// GETs `req` into `dest` with `mode`: the body goes into a new hidden file
// beside `dest` that is renamed onto it only when the whole body of a 200
// answer, at most `cap` bytes, has arrived. `dest`'s folder is created (0755)
// once the answer is 200. A failure after the 200 answer leaves nothing at
// `dest`: the partial file is removed, and so is an older file there.
std::optional<FetchFailure> FetchToFile(Request req, const std::string& dest, std::uint64_t cap,
                                        int mode);

// One request whose answer, whatever its status, is read whole (up to a
// cap): the signed requests of the portal link and its public checks.
struct Exchange {
  std::string method = "GET";         // "GET", "POST", "PUT"
  std::string url;
  std::vector<std::string> headers;   // "Name: value"
  std::string body;                   // sent as is when not empty
  std::chrono::milliseconds timeout{};  // the whole exchange, body included
  std::string ca_file;                // see Transport
  // Plain http is refused unless the caller allows it (loopback addresses).
  bool allow_http = false;
  // Follow redirects (to https addresses only); otherwise a 3xx is the answer.
  bool follow_redirects = false;
  // The answer body is kept up to this many bytes; the rest is not read.
  std::uint64_t body_cap = std::uint64_t{4} << 20;
};

struct ExchangeOutcome {
  long code = 0;     // 0 when no answer came
  std::string body;  // at most body_cap bytes
  // The answer's header lines, names lower-cased, values trimmed, in the
  // order sent (those of the final answer only).
  std::vector<std::pair<std::string, std::string>> headers;
  // No connection, an untrusted certificate, a refused address, the time-out.
  std::optional<Error> failure;
  // The answer's status arrived, then the exchange failed while the rest was
  // read (the connection broke, the time-out passed): `failure` says what
  // broke, and `code`, `headers` and the bytes of `body` read so far are kept.
  bool body_broken = false;
};

// A connection kept open between exchanges: exchanges sent through one
// reuse its open connection (and TLS session) to the same host instead of
// opening a new one each. An exchange that finds it in use by another
// thread opens its own.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  friend ExchangeOutcome Send(const Exchange& ex, Connection* reuse);
  std::mutex mu_;
  void* handle_ = nullptr;  // the transfer handle, made by the first exchange
};

// Sends one request, through `reuse` when given. Peers are verified against
// the system's root certificates (or `ca_file`). The request goes out once:
// when a reused connection closes before an answer came, the exchange fails
// rather than sending the request again on a new connection.
ExchangeOutcome Send(const Exchange& ex, Connection* reuse = nullptr);

// Download with a chosen transport.
Status Download(std::string_view url, const std::string& dest, const Transport& transport);

}  // namespace detail
}  // namespace trelvik::effects
