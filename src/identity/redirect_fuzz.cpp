// libFuzzer entry: what reaches the sign-in's loopback listener, fed
// anything as a request's header and as its query. None may crash; a
// request line reads into a path without its query, and only a request to
// "/" that carries this sign-in's state decides the sign-in, a success with
// the code it carried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/identity.hpp"
#include "identity/loopback.hpp"

namespace {

constexpr std::string_view kState = "s7At3";

void Check(std::string_view path, std::string_view query) {
  using trelvik::identity::detail::Redirect;
  const Redirect r = trelvik::identity::detail::readRedirect(path, query, kState);
  if (r.kind != Redirect::Kind::kElsewhere && path != "/") std::abort();
  if (r.kind == Redirect::Kind::kDecided && r.outcome && r.outcome->empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = trelvik::identity::detail::parseHead(text)) {
    if (req->path.find('?') != std::string::npos) std::abort();
    Check(req->path, req->query);
  }
  Check("/", text);
  return 0;
}
