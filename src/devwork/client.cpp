/*
 * Speaks the development interface as signed JSON POSTs. Each public operation encodes its request
 * and calls Exchange, which signs and sends the request. judgeAnswer turns the HTTP status and
 * body into either the envelope's result or a Failure, and Run decodes that result strictly into
 * the operation's record. NewClient pins the origin once, so every URL is that origin plus
 * kPathPrefix and the operation name. Operations that return an Execution are validated as well,
 * and Now and Timeout are read again on every exchange.
 */
#include "devwork/client.hpp"

#include <charconv>

#include "core/text.hpp"
#include "devwork/canonical.hpp"
#include "effects/download.hpp"
#include "portal/link.hpp"
#include "version.hpp"

namespace trelvik::devwork {

namespace {

bool LoopbackHost(std::string_view hostport) {
  std::string_view host = hostport;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "[::1]" || core::EqualFold(host, "localhost");
}

// The certificates to trust: the tests' own, the OpenSSL convention
// SSL_CERT_FILE, else the system's roots.
std::string TrustFile() {
  if (!portal::detail::TrustFile().empty()) return portal::detail::TrustFile();
  return core::Getenv("SSL_CERT_FILE");
}

// The strict success envelope.
struct Envelope {
  bool ok = false;
  std::int64_t version = 0;
  std::string status;
  bool has_result = false;
  Wire result;
};

// The strict error envelope.
struct ErrorEnvelope {
  bool ok = false;
  std::int64_t version = 0;
  std::string status;
  std::string code;
  std::string error;
  std::string request_id;
};

// Exactly one of ok and bad is non-null, and that choice also decides which keys are allowed:
// "result" is unknown when reading an error envelope, and "code" is unknown when reading a success
// envelope. A null member leaves its field at its default, a repeated key overwrites the earlier
// value, and any other key fails the whole read.
trelvik::Status ReadEnvelopeFields(const Wire& v, Envelope* ok, ErrorEnvelope* bad) {
  if (v.kind != Wire::Kind::kObject) return Fail("json: the envelope is not an object");
  for (const auto& [key, m] : v.members) {
    auto text = [&](std::string& out) -> trelvik::Status {
      if (m.kind == Wire::Kind::kNull) return {};
      if (m.kind != Wire::Kind::kString) return Fail("json: field " + core::Quote(key) + " is not a string");
      out = m.text;
      return {};
    };
    auto boolean = [&](bool& out) -> trelvik::Status {
      if (m.kind == Wire::Kind::kNull) return {};
      if (m.kind != Wire::Kind::kBool) return Fail("json: field " + core::Quote(key) + " is not a boolean");
      out = m.boolean;
      return {};
    };
    auto whole = [&](std::int64_t& out) -> trelvik::Status {
      if (m.kind == Wire::Kind::kNull) return {};
      auto n = WholeOf(m);
      if (!n) return Fail("json: field " + core::Quote(key) + " is not a whole number");
      out = *n;
      return {};
    };
    if (key == "ok") {
      TRY(boolean(ok ? ok->ok : bad->ok));
    } else if (key == "version") {
      TRY(whole(ok ? ok->version : bad->version));
    } else if (key == "status") {
      TRY(text(ok ? ok->status : bad->status));
    } else if (ok != nullptr && key == "result") {
      ok->has_result = true;
      ok->result = m;
    } else if (bad != nullptr && key == "code") {
      TRY(text(bad->code));
    } else if (bad != nullptr && key == "error") {
      TRY(text(bad->error));
    } else if (bad != nullptr && key == "request_id") {
      TRY(text(bad->request_id));
    } else {
      return Fail("json: unknown field " + core::Quote(key));
    }
  }
  return {};
}

// Only the first header named exactly "retry-after" counts, so names must already be lower case.
// Its value must parse completely and match the integer pattern, or the result is 0: "30" gives
// 30, while "30s" or a date gives 0.
std::int64_t RetryAfter(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "retry-after") continue;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || !IsInteger(value)) return 0;
    return n;
  }
  return 0;
}

// A null result passes ReadObject untouched and yields a default T; this is how a poll with no
// work comes back.
template <class T>
Reply<T> Run(const Client& c, std::string_view op, const core::json::Node& request) {
  auto result = c.Exchange(op, request);
  if (!result) return std::unexpected(std::move(result).error());
  T out;
  if (auto read = Decode(*result, out, true); !read) {
    return std::unexpected(
        Failure("the " + std::string(op) + " result does not match the contract: " + read.error().message));
  }
  return out;
}

// Validate runs after decoding, so a null result fails here on its empty identifiers.
Reply<Execution> RunExecution(const Client& c, std::string_view op, const core::json::Node& request) {
  auto exec = Run<Execution>(c, op, request);
  if (!exec) return exec;
  if (auto valid = exec->Validate(); !valid) return std::unexpected(Failure(valid.error()));
  return exec;
}

}  // namespace

trelvik::Result<std::string> PinOrigin(std::string_view origin) {
  auto refuse = [&] {
    return Fail("the development origin must be https://host, not " + core::Quote(origin));
  };
  std::string_view s = core::TrimSpace(origin);
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos) return refuse();
  const std::string scheme = core::AsciiLower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (host.empty() || host.find('@') != std::string_view::npos) return refuse();
  if (host.find_first_of(" \t\\") != std::string_view::npos) return refuse();
  if (!tail.empty() && tail != "/") return refuse();
  if (scheme == "https") return "https://" + std::string(host);
  if (scheme == "http" && LoopbackHost(host)) return "http://" + std::string(host);
  return refuse();
}

// "claim:" plus a 122-byte id is exactly 128 bytes and is kept whole; one byte more is hashed.
// "register:" plus a hash is 9 + 64 = 73 bytes.
std::string IdempotencyKey(std::string_view word, std::string_view id) {
  std::string key = std::string(word) + ":" + std::string(id);
  if (key.size() > 128) key = std::string(word) + ":" + hexSHA256(id);
  return key;
}

trelvik::Result<Client> NewClient(std::string_view origin, portal::Key key) {
  Client c;
  c.Origin = TRY(PinOrigin(origin));
  c.Key = std::move(key);
  return c;
}

Reply<Wire> Client::Exchange(std::string_view op, const core::json::Node& request) const {
  const std::string name(op);
  const std::string body = request.Dump();
  // The size check runs before signing, so an oversized request never leaves; exactly 16384 bytes
  // still go out.
  if (body.size() > kMaxRequest) {
    return std::unexpected(Failure("the " + name + " request is " + std::to_string(body.size()) +
                                   " bytes, over the contract's " + std::to_string(kMaxRequest)));
  }
  const std::string path = std::string(kPathPrefix) + name;
  // Tests can set Now; the signing headers are computed from the method, path, body and this time.
  const auto at = Now ? Now() : std::chrono::system_clock::now();
  auto signing = Key.Headers("POST", path, body, at);
  if (!signing) return std::unexpected(Failure(signing.error()));

  effects::detail::Exchange ex;
  ex.method = "POST";
  ex.url = Origin + path;
  ex.body = body;
  for (const auto& [header, value] : *signing) ex.headers.push_back(header + ": " + value);
  ex.headers.push_back("Content-Type: application/json");
  ex.headers.push_back("Accept: application/json");
  ex.headers.push_back(std::string("User-Agent: trelvik/") + kVersion);
  ex.timeout = Timeout;
  ex.ca_file = TrustFile();
  // Plain http is allowed only when the pinned origin uses it, and PinOrigin permits that only for
  // loopback hosts.
  ex.allow_http = Origin.starts_with("http://");
  // Because redirects are not followed, a 3xx status reaches judgeAnswer, which refuses it.
  ex.follow_redirects = false;
  ex.body_cap = kMaxAnswer;
  const auto got = effects::detail::Send(ex);
  // An answer that broke off while it was read is judged on what arrived.
  if (got.failure && !got.body_broken) return std::unexpected(Failure(*got.failure));
  return judgeAnswer(name, got.code, got.headers, got.body);
}

// The status is narrowed to int and decides the path. 3xx is refused, 2xx must be a complete
// version 1 envelope, and every other status, 1xx included, is read as an error envelope.
Reply<Wire> judgeAnswer(std::string_view op, long code,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  const std::string name(op);
  const int status = static_cast<int>(code);
  if (status >= 300 && status <= 399) {
    return std::unexpected(
        Failure(Error{status, "unavailable", "the development origin redirected; redirects are refused", "", 0}));
  }
  if (status >= 200 && status <= 299) {
    Envelope env;
    auto read = ParseWire(body);
    trelvik::Status fields = read ? ReadEnvelopeFields(*read, &env, nullptr) : trelvik::Status(std::unexpected(read.error()));
    if (!fields) {
      return std::unexpected(
          Failure("the " + name + " answer is not the contract's envelope: " + fields.error().message));
    }
    if (!env.ok || env.version != 1 || env.status != "complete" || !env.has_result) {
      return std::unexpected(Failure("the " + name + " answer is not a complete version 1 envelope"));
    }
    return std::move(env.result);
  }
  ErrorEnvelope env;
  auto read = ParseWire(body);
  const bool readable = read && ReadEnvelopeFields(*read, nullptr, &env).has_value();
  // This path checks neither version nor status. An unreadable body, ok true or an empty code all
  // become "unavailable" with the HTTP status and no Retry-After.
  if (!readable || env.ok || env.code.empty()) {
    return std::unexpected(Failure(Error{status, "unavailable", "the answer is not the contract's error envelope", "", 0}));
  }
  return std::unexpected(Failure(Error{status, env.code, env.error, env.request_id, RetryAfter(headers)}));
}

// Each operation posts to its fixed name; the four that return an Execution go through
// RunExecution.
Reply<Execution> Client::Begin(const BeginRequest& req) { return RunExecution(*this, "begin", Encode(req)); }
Reply<Execution> Client::Claim(const ClaimRequest& req) { return RunExecution(*this, "claim", Encode(req)); }
Reply<Execution> Client::Event(const EventRequest& req) { return RunExecution(*this, "event", Encode(req)); }
Reply<Execution> Client::Reconcile(const ReconcileRequest& req) {
  return RunExecution(*this, "reconcile", Encode(req));
}
Reply<BriefCheckResult> Client::BriefCheck(const BriefCheckRequest& req) {
  return Run<BriefCheckResult>(*this, "brief_check", Encode(req));
}
Reply<BriefChecksResult> Client::BriefChecks(std::int64_t registration_epoch) {
  return Run<BriefChecksResult>(*this, "brief_checks", Encode(BriefChecksRequest{registration_epoch}));
}
Reply<PollResult> Client::Poll(std::int64_t registration_epoch) {
  return Run<PollResult>(*this, "poll", Encode(PollRequest{registration_epoch}));
}
Reply<devwork::Bench> Client::Presence(const PresenceRequest& req) {
  return Run<devwork::Bench>(*this, "presence", Encode(req));
}
Reply<devwork::Bench> Client::Register(const RegisterRequest& req) {
  return Run<devwork::Bench>(*this, "register", Encode(req));
}
Reply<NoticeResult> Client::Notice(const NoticeRequest& req) {
  return Run<NoticeResult>(*this, "notice", Encode(req));
}

}  // namespace trelvik::devwork
