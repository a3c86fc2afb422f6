#pragma once
// The sign-in's one-shot HTTP listener on 127.0.0.1: it takes the browser's
// redirect, one connection at a time, and stops taking any once a request
// decided the sign-in. Nothing but the loopback address is ever bound.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace trelvik::identity::detail {

struct LoopbackRequest {
  std::string method;
  std::string path;   // the request target before "?"
  std::string query;  // after "?", without it
};

struct LoopbackReply {
  int status = 200;
  std::string content_type;
  std::string body;
  // This request settled the sign-in: the listener answers it and closes.
  bool decided = false;
};

using LoopbackHandler = std::function<LoopbackReply(const LoopbackRequest&)>;

// The request line of a request's header: "<method> <target> HTTP/1.x" cut
// into method, path and query; none when it does not read so.
std::optional<LoopbackRequest> parseHead(std::string_view head);

class Loopback {
 public:
  // Listens on 127.0.0.1 on a port the system picks; the system's error
  // when it cannot.
  static Result<std::unique_ptr<Loopback>> Listen();
  ~Loopback();  // stops serving and closes the listener
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  int port() const { return port_; }

  // Answers requests with `handle` from a thread of its own, each request's
  // header read within `header_limit`, until a reply is decided or the
  // listener goes away.
  void Serve(LoopbackHandler handle, std::chrono::milliseconds header_limit);

 private:
  Loopback() = default;
  void Run(const LoopbackHandler& handle, std::chrono::milliseconds header_limit);
  core::UniqueFd listener_;
  core::UniqueFd wake_read_, wake_write_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace trelvik::identity::detail
