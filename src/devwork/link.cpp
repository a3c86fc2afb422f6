/*
 * Registers this bench with the development interface and carries session notices to the owner's
 * Quenlo chat. Register reads the stored settings and checks the link id. It then sends one
 * register request keyed by that link, accepts the answer only if it names this bench, and writes
 * the epoch, owner and organisation back. QuenloNotices turns a message into a NoticeRequest,
 * sends it, calls Observe with the request and the answer, and maps error codes and answer states
 * onto the notices result kinds. NoticeTransport builds that transport only for a registered bench
 * with an enrolled key and a client made from its origin.
 */
#include "devwork/link.hpp"

#include "core/text.hpp"
#include "devwork/canonical.hpp"
#include "devwork/dispatcher.hpp"
#include "portal/key.hpp"

namespace trelvik::devwork {

namespace {

// Matching is exact and case-sensitive, so "Limit" or an empty kind falls through to "attention".
std::string KindSent(const std::string& kind) {
  if (kind == "limit" || kind == "usage-wait" || kind == "model-fallback") return "limit";
  if (kind == "stalled" || kind == "needs-you") return "stalled";
  return "attention";
}

// Request runs blocker and action through this, so neither is ever sent empty.
std::string OrNotStated(std::string s) { return s.empty() ? std::string("not stated") : s; }

// Prefix of every error text from Send except the rate-limit one.
constexpr std::string_view kChat = "Quenlo personal chat: ";

}  // namespace

std::pair<Config, std::optional<Failure>> Register(const std::string& dev_root, devwork::API& api,
                                                   const std::string& bench_id, const std::string& bench_name,
                                                   const std::string& link_id) {
  // The settings are read first so that each refusal can still return them unchanged.
  Config cfg = ReadConfig(dev_root);
  if (cfg.Origin.empty()) return {cfg, Failure(std::string(kNoOrigin))};
  // Trimmed before the check, so "  link-1 \n" becomes "link-1", which is both the sent id and
  // part of the idempotency key.
  const std::string link(core::TrimSpace(link_id));
  if (!IsID(link)) return {cfg, Failure(core::Quote(link) + " is not a link id")};
  // A stored enrollment ref is kept; only when none is stored does the bench id stand in, and that
  // choice is written back below.
  const std::string ref = cfg.EnrollmentRef.empty() ? bench_id : cfg.EnrollmentRef;
  RegisterRequest req;
  req.BenchID = bench_id;
  req.EnrollmentRef = ref;
  req.LinkID = link;
  req.Name = bench_name.substr(0, 80);
  req.Capabilities = {"development_v1"};
  // Keyed by the link alone: registering again under "link-1" repeats "register:link-1", yet the
  // new answer's epoch is still stored.
  req.IdempotencyKey = IdempotencyKey("register", link);
  auto answer = api.Register(req);
  if (!answer) return {cfg, answer.error()};
  // Any unfit field refuses the answer before anything is written, so the stored settings stay
  // unregistered.
  if (answer->BenchID != bench_id || !posInt(answer->RegistrationEpoch) || !IsID(answer->OwnerID) ||
      !IsID(answer->OrganizationID)) {
    return {cfg, Failure("the registration answer does not name this bench")};
  }
  // Only these four fields change; Origin, LinkPage and the rest read above are written back as
  // they were.
  cfg.EnrollmentRef = ref;
  cfg.RegistrationEpoch = answer->RegistrationEpoch;
  cfg.OwnerID = answer->OwnerID;
  cfg.OrganizationID = answer->OrganizationID;
  if (auto written = WriteConfig(dev_root, cfg); !written) return {cfg, Failure(written.error())};
  return {cfg, std::nullopt};
}

NoticeRequest QuenloNotices::Request(const notices::QuenloMessage& m) const {
  NoticeRequest req;
  // Hashing the message id gives the same notice id each time one message is sent, and the answer
  // must echo it.
  req.NoticeID = "trelvik-" + hexSHA256(m.ID);
  req.Kind = KindSent(m.Kind);
  // Clip holds 128 (a 200-character session becomes 125 characters plus "...") and empties a blank
  // session such as "  ".
  req.Session = Clip(m.Session, 128);
  if (req.Session.empty()) req.Session = "unnamed session";
  // An empty purpose stays unset, which encodes as null rather than "not stated".
  if (std::string purpose = Clip(m.Purpose, 240); !purpose.empty()) req.Purpose = std::move(purpose);
  req.Blocker = OrNotStated(Clip(m.Blocker, 240));
  req.Action = OrNotStated(Clip(m.Action, 240));
  return req;
}

notices::SendResult QuenloNotices::Send(const notices::QuenloMessage& m) {
  const NoticeRequest req = Request(m);
  auto answer = API->Notice(req);
  // Observe sees every answer, failed or not, before it is mapped.
  if (Observe) Observe(req, answer);
  if (!answer) {
    const std::string code = CodeOf(answer.error());
    // These codes mean the chat is not set up for this bench: NotConfigured, not a plain error.
    if (code == "forbidden" || code == "not_found" || code == "setup_required") {
      return std::unexpected(notices::NotConfigured(std::string(kChat) + "Quenlo answered " + code));
    }
    if (code == "rate_limited") {
      return std::unexpected(
          trelvik::Error("Quenlo is limiting this bench's notices (rate_limited); it is sent again later"));
    }
    return std::unexpected(trelvik::Error(std::string(kChat) + answer.error().message));
  }
  if (answer->NoticeID != req.NoticeID) {
    return std::unexpected(trelvik::Error(std::string(kChat) + "the answer names another notice"));
  }
  const std::string& state = answer->State;
  // Only "delivered" is success; the other known states become Answers with a kind and text, and
  // any other state, such as "queued", is an error.
  if (state == "delivered") return {};
  if (state == "pending") return std::unexpected(notices::Answer{"queued", "queued in Quenlo"});
  if (state == "unknown") {
    return std::unexpected(notices::Answer{"unknown", "Quenlo does not know whether it reached the owner"});
  }
  if (state == "suppressed") {
    return std::unexpected(notices::Answer{
        "not-delivered", "Quenlo suppressed it: the owner has no consent or no personal chat for notices"});
  }
  return std::unexpected(trelvik::Error(std::string(kChat) + "unknown state " + core::Quote(state)));
}

std::shared_ptr<notices::QuenloTransport> NoticeTransport(const std::string& dev_root) {
  const Config cfg = ReadConfig(dev_root);
  // Each missing piece yields nullptr, not an error: the bench then simply has no chat transport.
  if (!cfg.Registered()) return nullptr;
  auto key = portal::EnrolledKey(dev_root);
  if (!key) return nullptr;
  auto client = NewClient(cfg.Origin, std::move(*key));
  if (!client) return nullptr;
  auto transport = std::make_shared<QuenloNotices>();
  transport->API = std::make_shared<Client>(std::move(*client));
  return transport;
}

}  // namespace trelvik::devwork
