// Feeds arbitrary bytes to the session-file reader and to every value
// parser, which must give some answer for any input and never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brief/brief.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trelvik::brief;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Fields fields = ReadHeader(text);
  (void)HasBriefHeading(text);
  (void)LauncherText(text);
  (void)Superseded(fields);
  for (const auto& [key, value] : fields) {
    (void)RepoToken(value);
    (void)AfterNames(value);
    (void)OwnsOverlap(OwnsPaths(value), OwnsPaths(key));
  }
  (void)RepoToken(text);
  (void)AfterNames(text);
  (void)OwnsPaths(text);
  (void)SplitName(text);
  (void)LooksLikeSession(text);
  return 0;
}
