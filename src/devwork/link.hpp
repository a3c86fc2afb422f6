#pragma once
// Registering this bench with the development interface, and the chat
// transport that carries session notices to the person's Quenlo chat. Both
// need a registered bench.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "devwork/client.hpp"
#include "devwork/journal.hpp"
#include "notices/notices.hpp"

namespace trelvik::devwork {

inline constexpr std::string_view kNoOrigin =
    "no development origin is set - run trelvik development setup --origin https://<host>";

// Registers the bench under `link_id` and stores the answer's epoch, owner
// and organisation in the settings. The settings come back with the
// registration applied once the answer was accepted; the error is the
// failure, if any (a failed write still returns the registered settings).
std::pair<Config, std::optional<Failure>> Register(const std::string& dev_root, devwork::API& api,
                                                   const std::string& bench_id, const std::string& bench_name,
                                                   const std::string& link_id);

// The chat transport over the development interface's notice operation.
struct QuenloNotices final : notices::QuenloTransport {
  std::shared_ptr<NoticeSender> API;
  // Called after each Notice with the request, the answer and the error.
  std::function<void(const NoticeRequest&, const Reply<NoticeResult>&)> Observe;

  NoticeRequest Request(const notices::QuenloMessage& message) const;
  notices::SendResult Send(const notices::QuenloMessage& message) override;
};

// The chat transport of the coding folder: none unless the bench is
// registered, enrolled and its origin makes a client.
std::shared_ptr<notices::QuenloTransport> NoticeTransport(const std::string& dev_root);

}  // namespace trelvik::devwork
