#pragma once
// The transfers through which self-update reaches its release sources:
// GitHub's release list of a repository, one file of a GitHub release, and
// one document or file of the portal's release store. Which release to take
// and how files are checked is the caller's business. In test-fixture mode
// nothing goes to the network: each call is recorded under "release" or
// "site" and answered from the folders TRELVIK_TEST_RELEASES and
// TRELVIK_TEST_SITE.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "effects/download.hpp"

namespace trelvik::effects {

// The path under which the release store serves the index of trelvik's
// release line ("trelvik-" tags); a release's manifest lies at this path,
// "/" and the tag, and its files below that.
inline constexpr std::string_view kReleaseStoreIndexPath = "/release/trelvik";

// The largest answer kept of a release listing (8 MiB); the rest is dropped.
inline constexpr std::uint64_t kReleaseListCap = std::uint64_t{8} << 20;
// The largest release file kept (256 MiB).
inline constexpr std::uint64_t kReleaseFileCap = std::uint64_t{256} << 20;

// The raw JSON of the first page (up to 30) of the releases of `repo`
// ("owner/name"): through gh when it is on PATH and answers, else from
// GitHub's public REST interface.
Result<std::string> ReleasesJSON(std::string_view repo);

// Fetches the file `asset` of release `tag` of `repo` into `dest` (0644):
// through gh when it is on PATH and succeeds, else from `url` over HTTPS.
// A failed HTTPS download leaves nothing at `dest`.
Status DownloadReleaseAsset(std::string_view repo, std::string_view tag, std::string_view asset,
                            std::string_view url, const std::string& dest);

// Fetches the release-store address `url` into `dest` (0644). An answer
// longer than `limit` bytes is an error; a failure leaves nothing at `dest`.
Status SiteGet(std::string_view url, const std::string& dest, std::uint64_t limit);

namespace detail {

// The time-out of SiteGet: 30 seconds for documents up to 4 MiB, else 10
// minutes.
std::chrono::milliseconds siteTimeout(std::uint64_t limit);

// The operations above with a chosen transport.
Result<std::string> ReleasesJSON(std::string_view repo, const Transport& transport);
Status DownloadReleaseAsset(std::string_view repo, std::string_view tag, std::string_view asset,
                            std::string_view url, const std::string& dest,
                            const Transport& transport);
Status SiteGet(std::string_view url, const std::string& dest, std::uint64_t limit,
               const Transport& transport);

}  // namespace detail
}  // namespace trelvik::effects
