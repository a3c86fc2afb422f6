// libFuzzer entry: the development origin's answers, fed anything. The first
// bytes choose the HTTP status and the length of the Retry-After value, the
// rest is that value and the body. None may crash; only a 2xx status gives a
// result, every failure with an answer carries its status, and only an error
// envelope carries a Retry-After. The pull-request facts gh prints are read
// from the same body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devwork/client.hpp"
#include "devwork/starter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trelvik::devwork;
  if (size < 3) return 0;
  const long status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string_view retry = rest.substr(0, data[2] % 24);
  const std::string_view body = rest.substr(retry.size());
  const std::vector<std::pair<std::string, std::string>> headers = {{"retry-after", std::string(retry)}};

  auto got = judgeAnswer("poll", status, headers, body);
  if (got) {
    if (status < 200 || status > 299) std::abort();
    PollResult poll;
    (void)Decode(*got, poll, true);
    Execution x;
    if (Decode(*got, x, true)) (void)x.Validate();
  } else if (got.error().api) {
    const Error& api = *got.error().api;
    if (api.Status != status) std::abort();
    if (api.RetryAfter != 0 && api.Code == "unavailable" && status >= 300 && status <= 399) std::abort();
  } else if (status < 200 || status > 299) {
    std::abort();  // an answer outside 2xx is always an Error
  }
  (void)ReadPRFacts(body);
  return 0;
}
