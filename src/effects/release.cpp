/*
 * Fetches release lists and release files, either for real or through a test-fixture branch that
 * records each request and serves files from a fixture folder. ReleasesJSON asks gh's API first
 * and falls back to a size-capped HTTPS GET of the public API. DownloadReleaseAsset tries gh's
 * download into a scratch folder beside the destination, then the given asset address. SiteGet
 * fetches an https address into a file under a size limit. The detail versions take a Transport
 * that sets the API base, the CA file and an optional time-out.
 */
#include "effects/release.hpp"

#include <sys/stat.h>

#include <vector>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::effects {
namespace detail {
namespace {

constexpr std::chrono::seconds kListTimeout{30};
constexpr std::chrono::seconds kAssetTimeout{600};
// 4 MiB; a limit at or below this gets the short list time-out.
constexpr std::uint64_t kSmallDocument = std::uint64_t{4} << 20;
constexpr const char* kUserAgent = "User-Agent: trelvik";

std::string Str(std::string_view s) { return std::string(s); }

// Tries gh's own download of the asset and puts it at `dest`; false when
// that did not work out in any way (the HTTPS download follows then).
bool DownloadWithGh(std::string_view repo, std::string_view tag, std::string_view asset,
                    const std::string& dest) {
  // gh takes the tag where it stands, so one that begins with "-" would be
  // one of its switches: such a tag is left to the HTTPS download.
  if (tag.starts_with('-')) return false;
  // Beside the destination, so the download is moved there, not copied;
  // removed with all it holds.
  auto scratch = core::TempDir::CreateIn(core::Dir(dest), ".gh-download-");
  // Without a scratch folder gh is not tried at all.
  if (!scratch) return false;
  const auto ran = nativecall::Run("", {}, "gh",
                                   {"release", "download", Str(tag), "--repo", Str(repo), "--pattern",
                                    Str(asset), "--dir", scratch->path(), "--clobber"});
  // Any non-zero exit from gh, whatever its cause, sends the caller on to the HTTPS download.
  if (ran.Code != 0) return false;
  const std::string got = core::Join(scratch->path(), asset);
  struct stat st;
  // lstat does not follow links, so a symbolic link at the name is refused; only a regular file
  // within kReleaseFileCap is accepted.
  if (::lstat(got.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kReleaseFileCap) return false;
  // The scratch folder sits in dest's folder, so this is a move within one folder tree. A failed
  // rename also falls back to HTTPS.
  return ::rename(got.c_str(), dest.c_str()) == 0;
}

// The fixture file that a release-store address stands for in test-fixture
// mode: the index, a release's manifest, or a release's file.
Result<std::string> SiteFixture(std::string_view url, const std::string& folder) {
  // Whatever follows the index path, with slashes trimmed, picks the file. One piece "v1" gives
  // folder/v1/manifest.json, and two pieces "v1/x.tar" give folder/v1/x.tar. An empty rest, or
  // three or more pieces, gives folder/index.json.
  const size_t at = url.find(kReleaseStoreIndexPath);
  if (at == std::string_view::npos) return Fail("not a release-store address: " + Str(url));
  const std::string_view rest = core::Trim(url.substr(at + kReleaseStoreIndexPath.size()), "/");
  const std::vector<std::string_view> pieces = core::Split(rest, '/');
  if (pieces.size() == 1 && !pieces[0].empty()) return core::Join(folder, pieces[0], "manifest.json");
  if (pieces.size() == 2) return core::Join(folder, pieces[0], pieces[1]);
  return core::Join(folder, "index.json");
}

}  // namespace

// Example: a 1 MiB limit gets 30 s and a 5 MiB limit gets 600 s; exactly 4 MiB still counts as
// small.
std::chrono::milliseconds siteTimeout(std::uint64_t limit) {
  return limit <= kSmallDocument ? std::chrono::milliseconds(kListTimeout)
                                 : std::chrono::milliseconds(kAssetTimeout);
}

Result<std::string> ReleasesJSON(std::string_view repo, const Transport& transport) {
  if (TestMode()) {
    Record("release", "list\t" + Str(repo));
    if (Fails("release")) return Fail("release list failed (test)");
    // A missing releases.json answers "[]" rather than an error.
    auto data = core::ReadFile(core::Join(SwitchText("RELEASES"), "releases.json"));
    return data ? *data : std::string("[]");
  }
  // per_page=30 limits the reply to one page of at most 30 releases.
  const std::string path = "repos/" + Str(repo) + "/releases?per_page=30";
  if (nativecall::Have("gh")) {
    auto ran = nativecall::Run("", {}, "gh", {"api", "-H", "Accept: application/vnd.github+json", path});
    if (ran.Code == 0) return std::move(ran.Stdout);
    // A failing gh (signed out, offline, rate-limited) is no reason to give
    // up: the public interface is asked instead.
  }

  Request req;
  req.url = transport.github_api + path;
  req.headers = {"Accept: application/vnd.github+json", kUserAgent};
  // A time-out set on the Transport overrides the 30-second default.
  req.timeout = transport.timeout.value_or(kListTimeout);
  req.ca_file = transport.ca_file;
  std::string body;
  const Outcome got = HttpsGet(req, [&](std::string_view piece) {
    // Only the first 8 MiB are kept; the transfer ends once they are in.
    const size_t room = kReleaseListCap - body.size();
    body.append(piece.substr(0, room));
    // Returning false ends the transfer once a piece reaches or passes the remaining room. With 10
    // bytes of room, a 10-byte piece is kept whole and stops the transfer. The body never grows
    // past the cap, so the room never goes below zero.
    return piece.size() < room;
  });
  if (got.failure) return Fail(*got.failure);
  // Only 200 counts as success; any other reply code fails with its status line.
  if (got.reply.code != 200) return Fail("GitHub answered " + got.reply.status);
  return body;
}

Status DownloadReleaseAsset(std::string_view repo, std::string_view tag, std::string_view asset,
                            std::string_view url, const std::string& dest,
                            const Transport& transport) {
  if (TestMode()) {
    Record("release", "download\t" + Str(repo) + "\t" + Str(tag) + "\t" + Str(asset));
    // The request is recorded before the forced-failure check, so failed downloads also appear in
    // the log.
    if (Fails("release-download")) return Fail("download failed (test)");
    // The fixture file is RELEASES/tag/asset; a read failure becomes this call's status.
    std::string data = TRY(core::ReadFile(core::Join(SwitchText("RELEASES"), tag, asset)));
    return core::ReplaceFile(dest, data, {.mode = 0644});
  }
  // gh is tried only when it is available; if it fails in any way, the download goes to the
  // address instead.
  if (nativecall::Have("gh") && DownloadWithGh(repo, tag, asset, dest)) return {};

  // Once gh has not delivered, an empty address leaves nothing else to try.
  if (url.empty()) return Fail("no download address for " + Str(asset));
  Request req;
  req.url = Str(url);
  req.headers = {"Accept: application/octet-stream", kUserAgent};
  req.timeout = transport.timeout.value_or(kAssetTimeout);
  req.ca_file = transport.ca_file;
  // Writes to dest with mode 0644, capped at kReleaseFileCap; no failure means success.
  auto failure = FetchToFile(std::move(req), dest, kReleaseFileCap, 0644);
  if (!failure) return {};
  // Status and size failures get their own messages; transport and file failures pass their error
  // text through unchanged.
  switch (failure->kind) {
    case FetchFailure::kStatus:
      return Fail("downloading " + Str(asset) + ": GitHub answered " + failure->reply.status);
    case FetchFailure::kTooLarge:
      return Fail(Str(asset) + " is larger than any trelvik release should be");
    case FetchFailure::kTransport:
    case FetchFailure::kFile:
      break;
  }
  return Fail(failure->error);
}

Status SiteGet(std::string_view url, const std::string& dest, std::uint64_t limit,
               const Transport& transport) {
  if (TestMode()) {
    Record("site", url);
    const std::string folder = SwitchText("SITE");
    // A forced failure and an empty SITE switch both look like a store that did not answer.
    if (Fails("site") || folder.empty()) return Fail("the release store did not answer (test)");
    const std::string file = TRY(SiteFixture(url, folder));
    auto data = core::ReadFile(file);
    // A missing fixture file is reported as a 404 for that address.
    if (!data) return Fail("the release store answered 404 Not Found for " + Str(url) + " (test)");
    return core::ReplaceFile(dest, *data, {.mode = 0644});
  }
  // Only https addresses are fetched for real; the fixture branch accepts any address that holds
  // the index path.
  if (!url.starts_with("https://")) return Fail("only https: " + Str(url));

  Request req;
  req.url = Str(url);
  req.headers = {kUserAgent};
  // Without a Transport time-out, the time-out follows the size limit through siteTimeout.
  req.timeout = transport.timeout.value_or(siteTimeout(limit));
  req.ca_file = transport.ca_file;
  auto failure = FetchToFile(std::move(req), dest, limit, 0644);
  if (!failure) return {};
  switch (failure->kind) {
    case FetchFailure::kStatus:
      return Fail(Str(url) + " answered " + failure->reply.status);
    case FetchFailure::kTooLarge:
      return Fail(Str(url) + " is larger than any trelvik release file should be");
    case FetchFailure::kTransport:
    case FetchFailure::kFile:
      break;
  }
  return Fail(failure->error);
}

}  // namespace detail

// The public forms pass a default Transport, so only the detail forms let tests set the API base,
// the CA file or the time-out.
Result<std::string> ReleasesJSON(std::string_view repo) {
  return detail::ReleasesJSON(repo, detail::Transport{});
}

Status DownloadReleaseAsset(std::string_view repo, std::string_view tag, std::string_view asset,
                            std::string_view url, const std::string& dest) {
  return detail::DownloadReleaseAsset(repo, tag, asset, url, dest, detail::Transport{});
}

Status SiteGet(std::string_view url, const std::string& dest, std::uint64_t limit) {
  return detail::SiteGet(url, dest, limit, detail::Transport{});
}

}  // namespace trelvik::effects
