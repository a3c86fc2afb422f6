#include "identity/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/subprocess.hpp"

namespace trelvik::identity::detail {
namespace {

// Reading stops once the header reaches this size without a blank line, and the connection closes
// unanswered. A single read can add up to 4096 bytes past the check.
constexpr size_t kHeaderCap = 16 * 1024;

// Marks the descriptor close-on-exec so a program started later with exec does not inherit it.
Status CloseOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Fail(Error::Errno("fcntl"));
  return {};
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Status";
  }
}

// Waits until `fd` is readable or the listener is woken; false on the wake,
// the deadline or a failure.
bool WaitReadable(int fd, int wake, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The timeout is capped at one hour so the cast to int cannot overflow. Run's year-long
    // deadline is about 3.15e10 ms, beyond int, and becomes 3,600,000. An expired poll just loops
    // and works out what time is left.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000 * 60 * 60)));
    if (n < 0) {
      // Anything but an interruption would fail the same way again at once.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;
    // The wake is checked first, so shutdown wins over a waiting client. Its byte is never read,
    // so each later wait fails at once.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

void Answer(int fd, const LoopbackReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Reason(reply.status)) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  out += reply.body;
  core::NoSigpipe quiet(fd);
  (void)core::WriteAll(fd, out);
}

}  // namespace

// Only the first line counts; with no CRLF the whole text is that line. Example: "GET /cb?code=a
// HTTP/1.1" gives method GET, path /cb and query code=a. The path is cut at the first '?', so it
// never holds one. An empty method or target is accepted.
std::optional<LoopbackRequest> parseHead(std::string_view head) {
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  LoopbackRequest req;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  return req;
}

Result<std::unique_ptr<Loopback>> Loopback::Listen() {
  std::unique_ptr<Loopback> lb(new Loopback());
  lb->listener_ = core::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!lb->listener_) return Fail(Error::Errno("listen tcp 127.0.0.1:0: socket"));
  TRY(CloseOnExec(lb->listener_.get()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(lb->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error::Errno("listen tcp 127.0.0.1:0: bind"));
  }
  if (::listen(lb->listener_.get(), 8) != 0) return Fail(Error::Errno("listen tcp 127.0.0.1:0"));
  // Port 0 asked the system to pick, so the chosen port is read back here.
  socklen_t len = sizeof addr;
  if (::getsockname(lb->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error::Errno("listen tcp 127.0.0.1:0: getsockname"));
  }
  lb->port_ = ntohs(addr.sin_port);
  auto [r, w] = TRY(core::Pipe());
  lb->wake_read_ = std::move(r);
  lb->wake_write_ = std::move(w);
  return lb;
}

// Without the wake byte, a thread blocked in the year-long accept wait would keep the join
// waiting. The join keeps `this` alive for as long as the thread uses it.
Loopback::~Loopback() {
  if (wake_write_) (void)core::WriteAll(wake_write_.get(), "x");
  if (thread_.joinable()) thread_.join();
}

void Loopback::Serve(LoopbackHandler handle, std::chrono::milliseconds header_limit) {
  // The thread captures `this`. Call Serve at most once: assigning over a joinable std::thread
  // terminates the program.
  thread_ = std::thread([this, handle = std::move(handle), header_limit] { Run(handle, header_limit); });
}

void Loopback::Run(const LoopbackHandler& handle, std::chrono::milliseconds header_limit) {
  const auto forever = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
  for (;;) {
    if (!WaitReadable(listener_.get(), wake_read_.get(), forever)) break;
    core::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn) continue;
    if (!CloseOnExec(conn.get())) continue;
    // The header must arrive within the limit; a slow or silent client is
    // dropped without an answer.
    const auto deadline = std::chrono::steady_clock::now() + header_limit;
    std::string head;
    bool complete = false;
    while (head.size() < kHeaderCap) {
      if (!WaitReadable(conn.get(), wake_read_.get(), deadline)) break;
      char buf[4096];
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) {
        complete = true;
        break;
      }
    }
    if (!complete) continue;
    auto req = parseHead(head);
    if (!req) {
      // The reply is not decided, so a malformed request gets a 400 and the listener keeps waiting
      // for the real redirect.
      Answer(conn.get(), {400, "text/plain; charset=utf-8", "400 Bad Request", false});
      continue;
    }
    const LoopbackReply reply = handle(*req);
    Answer(conn.get(), reply);
    if (reply.decided) break;
  }
  listener_.Reset();
}

}  // namespace trelvik::identity::detail
