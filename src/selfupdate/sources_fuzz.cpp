// libFuzzer entry: what the release sources publish (GitHub's release list,
// the release store's index and manifest, a SHA256SUMS listing), fed
// anything. None may crash; every release read carries this product's tag, a
// manifest that reads names the release asked for and plain file names only,
// and every checksum read is 64 lower-case hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfupdate/selfupdate.hpp"

namespace {

using namespace trelvik::selfupdate;

void CheckReleases(const std::vector<Release>& releases) {
  for (const Release& r : releases) {
    if (!r.Tag.starts_with(std::string(kPrefix) + "v")) std::abort();
  }
  (void)PickRelease(releases, "beta", "trelvik-v1.2.3", "trelvik-v1.3.0");
}

void CheckManifest(std::string_view text, const Release& asked) {
  auto filled = detail::readManifest("manifest", text, asked);
  if (!filled) return;
  if (filled->Tag != asked.Tag || filled->Prerelease != asked.Prerelease) std::abort();
  for (const Asset& a : filled->Assets) {
    if (a.Name.empty() || a.Name.find_first_of("/\\:") != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto releases = detail::readGitHubReleases(text)) CheckReleases(*releases);
  if (auto releases = detail::readIndex("index", text)) {
    CheckReleases(*releases);
    for (const Release& r : *releases) CheckManifest(text, r);
  }
  (void)detail::indexChannel("index", text, "stable");
  CheckManifest(text, Release{.Tag = "trelvik-v1.2.3"});
  for (const auto& [name, digest] : ParseSums(text)) {
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
  }
  return 0;
}
