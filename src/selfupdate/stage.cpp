// The staging folder: the staged record and the staging of a bare program.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

// Stages a downloaded program: it is checked against SHA256SUMS and by the signer rule, then moved
// into the staging folder, and staged.md is written last. staged.md is a line-per-key record that
// ReadStaged checks before it trusts the staged file. ClearStage and DiscardStaleStage empty the
// folder when a stage is replaced or no longer newer than the running program.
constexpr std::string_view kStagedHeading = "# A verified trelvik release waiting for the next launch. Written by trelvik.";

// Removes the files named when it goes out of scope.
struct Removing {
  // Every listed path is unlinked, and errors are ignored, so a path already renamed away is
  // simply skipped.
  std::vector<std::string> paths;
  ~Removing() {
    for (const std::string& p : paths) ::unlink(p.c_str());
  }
};

}  // namespace

// Writes staged.md in one replacement with mode 0644. The Apps line is written only when there are
// apps, joined with "; ", which ReadStaged splits again.
Status WriteStaged(const Values& v, const std::string& dir, const Staged& s) {
  std::string text = std::string(kStagedHeading) + "\n\n";
  text += "Version: " + s.Version + "\n";
  text += "SHA: " + s.SHA + "\n";
  text += "Asset: " + s.Asset + "\n";
  text += "Staged: " + benchfile::Stamp(v.clock.Now()) + "\n";
  if (!s.Apps.empty()) text += "Apps: " + core::JoinWords(s.Apps, "; ") + "\n";
  return core::ReplaceFile(core::Join(dir, "staged.md"), text, {.mode = 0644});
}

// Keys are matched case-insensitively and CRLF line ends are accepted. Lines that do not read as
// key and value are skipped.
std::optional<Staged> ReadStaged(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto text = core::ReadFile(core::Join(dir, "staged.md"));
  if (!text) return std::nullopt;
  Staged s;
  const std::string lf = core::CrLfToLf(*text);
  for (std::string_view line : core::Split(lf, '\n')) {
    std::string key, value;
    if (!detail::ReadLine(line, key, value)) continue;
    key = core::AsciiLower(key);
    if (key == "version") s.Version = value;
    else if (key == "sha") s.SHA = core::AsciiLower(value);
    else if (key == "asset") s.Asset = value;
    else if (key == "staged") s.When = value;
    else if (key == "apps") {
      for (std::string_view app : core::Split(value, ';'))
        if (auto a = core::TrimSpace(app); !a.empty()) s.Apps.emplace_back(a);
    }
  }
  // A record without a version, with a SHA other than 64 characters, with an asset name that does
  // not start with "trelvik-" or that names another folder, or with an invalid app name, counts as
  // no stage at all.
  if (s.Version.empty() || s.SHA.size() != 64) return std::nullopt;
  if (!s.Asset.starts_with("trelvik-") || s.Asset.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  for (const std::string& app : s.Apps)
    if (!ValidAppName(app)) return std::nullopt;
  // The staged program's path is derived from the folder and asset name, never read from the file.
  s.Path = core::Join(dir, s.Asset);
  return s;
}

void ClearStage(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove(core::Join(dir, "staged.md"), ec);
  std::filesystem::remove_all(core::Join(dir, "apps"), ec);
  // Iteration errors stop the sweep quietly. The working file trelvik.download starts with
  // "trelvik." rather than "trelvik-", so an in-progress download survives.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("trelvik-")) {
      std::error_code rm;
      std::filesystem::remove_all(it->path(), rm);
    }
  }
}

void DiscardStaleStage(const std::string& dir, std::string_view running) {
  const auto s = ReadStaged(dir);
  // A stage whose version is not newer than the running one, such as an equal version after the
  // update was applied, is removed.
  if (s && !Newer(s->Version, running)) ClearStage(dir);
}

Result<std::string> detail::DownloadChecked(const Source& src, const Release& r, const Asset& asset,
                                            const Asset& sums, const std::string& dest) {
  // The sums are fetched next to the destination and removed on every return. Their lookup comes
  // before the asset download, so a release without a line for the asset fetches nothing large.
  const std::string sumsFile = core::Join(core::Dir(dest), "SHA256SUMS.download");
  const Removing cleanup{{sumsFile}};
  if (auto st = src.Download(r, sums, sumsFile); !st) return Fail(st.error().Wrapped("downloading SHA256SUMS"));
  const auto table = ParseSums(TRY(core::ReadFile(sumsFile)));
  const auto want = table.find(asset.Name);
  if (want == table.end()) return Fail("SHA256SUMS has no line for " + asset.Name);
  if (auto st = src.Download(r, asset, dest); !st) return Fail(st.error().Wrapped("downloading " + asset.Name));
  std::string got = TRY(core::FileSha256Hex(dest));
  // A digest mismatch is marked as a refusal, unlike a failed download.
  if (got != want->second)
    return Fail(Refused(Error(asset.Name + " does not match SHA256SUMS (got " + got + ", want " + want->second + ")")));
  return got;
}

Status Stage(const Values& v, const Source& src, const std::string& dir, const Release& r, const Asset& asset, const Asset& sums) {
  // The program is downloaded under a fixed working name and renamed only after both checks pass.
  // Removing then finds nothing to unlink on success, and on failure it removes the partial file.
  const std::string download = core::Join(dir, "trelvik.download");
  const Removing cleanup{{download}};
  const std::string got = TRY(detail::DownloadChecked(src, r, asset, sums, download));
  if (auto st = v.verifyExe(download); !st)
    return Fail(Refused(Error(asset.Name + " was refused: " + st.error().message)));
  // The old stage is cleared only once the new program is accepted, so a refused download leaves
  // the previous stage in place.
  ClearStage(dir);
  const std::string target = core::Join(dir, asset.Name);
  TRY(detail::Rename(download, target));
  ::chmod(target.c_str(), 0755);
  // The record is written last. If the steps before it fail, no staged.md points at the new file,
  // and ReadStaged reports no stage.
  return WriteStaged(v, dir, {.Version = r.Tag, .SHA = got, .Asset = asset.Name});
}

}  // namespace trelvik::selfupdate
