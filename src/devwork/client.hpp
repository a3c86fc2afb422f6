#pragma once
// The client of the Quenlo development interface, version 1. Every
// operation is one signed JSON POST to "/api/development/v1/bench/<op>"
// at the pinned origin; the answer is a version 1 envelope around the
// operation's result, read strictly. Requests are capped at 16 KiB and
// answers at 256 KiB, every exchange at 20 seconds; redirects are never
// followed, and peers are verified against the system's root certificates.
// The client keeps no state between operations and retries nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "devwork/contract.hpp"
#include "portal/key.hpp"

namespace trelvik::devwork {

inline constexpr size_t kMaxRequest = 16384;
inline constexpr size_t kMaxAnswer = 262144;
inline constexpr std::chrono::seconds kExchangeTimeout{20};
inline constexpr std::string_view kPathPrefix = "/api/development/v1/bench/";

// The operations the dispatcher, brief checks and registration use.
class API {
 public:
  virtual ~API() = default;
  virtual Reply<Execution> Begin(const BeginRequest& req) = 0;
  virtual Reply<BriefCheckResult> BriefCheck(const BriefCheckRequest& req) = 0;
  virtual Reply<BriefChecksResult> BriefChecks(std::int64_t registration_epoch) = 0;
  virtual Reply<Execution> Claim(const ClaimRequest& req) = 0;
  virtual Reply<Execution> Event(const EventRequest& req) = 0;
  virtual Reply<PollResult> Poll(std::int64_t registration_epoch) = 0;
  virtual Reply<devwork::Bench> Presence(const PresenceRequest& req) = 0;
  virtual Reply<Execution> Reconcile(const ReconcileRequest& req) = 0;
  virtual Reply<devwork::Bench> Register(const RegisterRequest& req) = 0;
};

// The one operation the chat notices use.
class NoticeSender {
 public:
  virtual ~NoticeSender() = default;
  virtual Reply<NoticeResult> Notice(const NoticeRequest& req) = 0;
};

// The origin as "https://host[:port]", or "the development origin must be
// https://host, not %q". Plain http is taken only for a loopback host.
trelvik::Result<std::string> PinOrigin(std::string_view origin);

// "<word>:<id>", or "<word>:<sha256 of id>" when that would pass 128 bytes.
std::string IdempotencyKey(std::string_view word, std::string_view id);

class Client final : public API, public NoticeSender {
 public:
  std::string Origin;  // pinned
  portal::Key Key;
  std::chrono::milliseconds Timeout = kExchangeTimeout;
  std::function<std::chrono::system_clock::time_point()> Now;  // the system clock when empty

  Reply<Execution> Begin(const BeginRequest& req) override;
  Reply<BriefCheckResult> BriefCheck(const BriefCheckRequest& req) override;
  Reply<BriefChecksResult> BriefChecks(std::int64_t registration_epoch) override;
  Reply<Execution> Claim(const ClaimRequest& req) override;
  Reply<Execution> Event(const EventRequest& req) override;
  Reply<PollResult> Poll(std::int64_t registration_epoch) override;
  Reply<devwork::Bench> Presence(const PresenceRequest& req) override;
  Reply<Execution> Reconcile(const ReconcileRequest& req) override;
  Reply<devwork::Bench> Register(const RegisterRequest& req) override;
  Reply<NoticeResult> Notice(const NoticeRequest& req) override;

  // One exchange: the result member of a complete answer (null when the
  // answer's result is null).
  Reply<Wire> Exchange(std::string_view op, const core::json::Node& request) const;
};

// Judges the answer of operation `op` as it arrived: its HTTP status, its
// header lines (names in lower case) and its body. A success envelope gives
// its result member; a redirect or an error status gives an Error, with the
// error envelope's code and Retry-After when they read.
Reply<Wire> judgeAnswer(std::string_view op, long status,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// A client for `origin` signing with `key`, or PinOrigin's error.
trelvik::Result<Client> NewClient(std::string_view origin, portal::Key key);

}  // namespace trelvik::devwork
