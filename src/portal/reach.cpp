#include "portal/reach.hpp"

#include "core/text.hpp"
#include "effects/download.hpp"
#include "portal/agent.hpp"
#include "portal/link.hpp"
#include "portal/outbox.hpp"

namespace trelvik::portal {

namespace detail {

std::pair<bool, std::string> Public(const std::string& url) {
  effects::detail::Exchange ex;
  ex.url = url + "/release/latest";
  ex.timeout = std::chrono::seconds(5);
  ex.ca_file = TrustFile();
  // Plain http only to a loopback address, as for every request of the link.
  ex.allow_http = SafeAddress(url) && core::StartsWithFold(url, "http://");
  ex.follow_redirects = true;
  ex.body_cap = 0;
  const auto got = effects::detail::Send(ex);
  if (got.failure) return {false, "unreachable (" + got.failure->message + ")"};
  if (got.code == 200 || got.code == 503) return {true, "answers"};
  return {false, "answered HTTP " + std::to_string(got.code)};
}

}  // namespace detail

Reachability Reach(const std::string& bench_path, const benchfile::Config& cfg, const std::string& coding_folder) {
  Reachability r;
  const std::string url = PortalURL(&cfg);
  if (url.empty()) return r;
  r.HasPortal = true;
  const size_t waiting = Outbox(coding_folder).Waiting(false).size();
  const std::string wait = waiting > 0 ? "; " + std::to_string(waiting) + " moments wait to be sent" : "";

  auto link = Open(bench_path);
  if (!link) {
    const auto [answers, text] = detail::Public(url);
    r.Passed = answers;
    r.Line = url + " - " + link.error() + "; " + text;
    return r;
  }
  auto got = link->Do("GET", "/me", std::nullopt, std::chrono::seconds(5));
  const int pid = Running(coding_folder);
  const std::string note = pid != 0 ? "its link is running (pid " + std::to_string(pid) + ")"
                                    : "its link is not running - launch starts it";
  if (!got) {
    WriteHealth(coding_folder, false, got.error().what());
    r.Line = Gone(got.error()) ? url + " - " + got.error().what()
                               : url + " - unreachable (" + got.error().what() +
                                     "); sessions run without it and their moments wait" + wait;
    return r;
  }
  WriteHealth(coding_folder, true, "HTTP 200");
  r.Passed = true;
  r.Line = url + " - enrolled as " + link->BenchID.substr(0, 12) + ", " + note + wait;
  return r;
}

}  // namespace trelvik::portal
