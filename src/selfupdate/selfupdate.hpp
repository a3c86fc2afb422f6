#pragma once
// trelvik keeps itself current: the background job finds a newer release on
// the bench's channel, verifies and stages it; the next launch swaps it in
// and says so; a person can change channel or roll back.
//
// Everything here reaches the signing tools, its folders, the running
// program's path and the clock only through the package values (`Values`),
// which the command's entry builds once from its context and hands to each
// operation; tests build their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::launcher {
struct Env;
}
namespace trelvik::maintain {
struct Item;
}

namespace trelvik::selfupdate {

// ---- Version tags -------------------------------------------------------------

// The text that begins every release tag of trelvik.
inline constexpr std::string_view kPrefix = "trelvik-";
// Any release: nearly every version orders after it.
inline constexpr std::string_view kFloor = "trelvik-v0.0.0-0";

struct Semver {
  std::int64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;
};

// The tag's numbers and pre-release identifiers; none when it is no version.
std::optional<Semver> ParseVersion(std::string_view text);
// -1, 0 or 1 as `a` orders before, the same as, or after `b`.
int CompareVersions(std::string_view a, std::string_view b);
// Both are versions and `a` orders strictly after `b`.
bool Newer(std::string_view a, std::string_view b);

// ---- Releases and their sources -----------------------------------------------

struct Asset {
  std::string Name;
  std::string URL;
  std::int64_t Size = 0;
};

struct Release {
  std::string Tag;
  bool Prerelease = false;
  bool Draft = false;
  std::vector<Asset> Assets;
  // The first asset named exactly `name`.
  const Asset* Find(std::string_view name) const;
};

// A place that publishes releases.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status Download(const Release& r, const Asset& a, const std::string& dest) const = 0;
  virtual Result<std::vector<Release>> Releases() const = 0;
  // Its name for messages and log lines.
  virtual std::string Name() const { return "the release source"; }
  // A source whose listing carries no assets fills a picked release first.
  virtual bool Fills() const { return false; }
  virtual Result<Release> Fill(const Release& r) const { return r; }
};
using SourcePtr = std::shared_ptr<const Source>;

// GitHub Releases of one repository.
class GitHub : public Source {
 public:
  explicit GitHub(std::string repo) : Repo(std::move(repo)) {}
  Status Download(const Release& r, const Asset& a, const std::string& dest) const override;
  Result<std::vector<Release>> Releases() const override;
  std::string Name() const override { return "GitHub Releases"; }
  std::string Repo;
};

// The portal's release store at one origin ("https://host", no final "/").
class Site : public Source {
 public:
  explicit Site(std::string origin) : Origin(std::move(origin)) {}
  Status Download(const Release& r, const Asset& a, const std::string& dest) const override;
  Result<std::vector<Release>> Releases() const override;
  std::string Name() const override;
  bool Fills() const override { return true; }
  Result<Release> Fill(const Release& r) const override;
  // The tag the index offers on `channel`; empty when none.
  Result<std::string> Latest(std::string_view channel) const;
  std::string Origin;
  std::string CAFile;  // tests: trust this certificate file instead of the system's
};

// The documents the release sources publish, read from their text. `where`
// names the document in a fault's text.
namespace detail {
// GitHub's release list: the releases whose tags are this product's.
Result<std::vector<Release>> readGitHubReleases(std::string_view text);
// The release store's index: its releases whose tags are this product's.
Result<std::vector<Release>> readIndex(std::string_view where, std::string_view text);
// The tag the index offers on `channel`; empty when none.
Result<std::string> indexChannel(std::string_view where, std::string_view text, std::string_view channel);
// The store's manifest of `r`: `r` with the manifest's files and checksum
// listing; a manifest of another release fails.
Result<Release> readManifest(std::string_view where, std::string_view text, const Release& r);
}  // namespace detail

// Sources asked in order.
class Chain : public Source {
 public:
  explicit Chain(std::vector<SourcePtr> members) : Members(std::move(members)) {}
  Status Download(const Release& r, const Asset& a, const std::string& dest) const override;
  Result<std::vector<Release>> Releases() const override;
  std::vector<SourcePtr> Members;
};

// The product's repository on GitHub.
inline constexpr std::string_view kRepo = "Kelmora/Trel-Vik";

// The sources of this process, given the value of TRELVIK_RELEASE_ORIGIN.
SourcePtr DefaultSource(std::string_view origin);
// The members of a chain in order, else the source alone.
std::vector<SourcePtr> Members(const SourcePtr& source);

// The newest release offered on `channel` that orders after `running` and
// is not `skip`.
std::optional<Release> PickRelease(const std::vector<Release>& releases, std::string_view channel,
                                   std::string_view running, std::string_view skip);

// ---- Package values ------------------------------------------------------------

struct Values {
  const context::Clock& clock = context::SystemClock();  // the stamps and the age of a check lock
  std::function<Status(const std::string& pkg)> verifyPkg;
  std::function<Status(const std::string& app)> verifyApp;
  std::function<Status(const std::string& pkg, const std::string& dest)> expandPkg;
  std::function<Status(const std::string& exe)> verifyExe;
  std::function<std::string(const std::string& exe)> bundleOf;
  std::string previousDir;  // where the swapped-out copies are kept; empty when unknown
  std::string stageDir;     // the staging folder; empty when unknown
  std::function<Result<std::string>()> exePath;
  std::function<bool(const std::string& dir)> writable;
  std::string running;  // the release tag this build carries
  SourcePtr source;
};

// The values of a command: the signing tools, the account's folders, this
// program and its tag, the sources TRELVIK_RELEASE_ORIGIN names, and the
// clock of `ctx`. The environment is read here, once.
Values Defaults(const context::Context& ctx);

// The release tag this build carries: kPrefix, "v" and its version.
std::string RunningTag();

// ---- Verification --------------------------------------------------------------

// A release that failed a check and is discarded, as against a transient
// failure after which the same release is tried again.
inline constexpr ErrorKind kRefused{"the release was refused"};
Error Refused(Error e);
bool IsRefused(const Error& e);

// The signer rule of a bare program: `check` gives its signer and an error.
Status SignaturePolicy(const std::string& exe,
                       const std::function<Result<std::string>(const std::string&)>& check);
// The maker's company as its Developer ID certificates carry it.
inline constexpr std::string_view kSigner = "Kelmora";
// The maker's Apple team identifier.
inline constexpr std::string_view kTeam = "K3LM0RA7TV";

// A SHA256SUMS listing: file name to lower-case digest.
std::map<std::string, std::string> ParseSums(std::string_view text);

// ---- Release record and channel -------------------------------------------------

using Record = std::map<std::string, std::string>;  // lower-cased key to value

std::string RecordPath(const std::string& coding);
Record ReadRecord(const std::string& path);
// Sets the given keys, keeping every other line as it was.
Status WriteRecord(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values);

std::string ChannelOf(const std::string& coding);
// The `channel` reply and subcommand; returns the exit status.
int Channel(const Values& v, const launcher::Env& e, const std::string& word);
// "; newest ..." for the channel note, or "" when no source answered.
std::string NewestNote(const Values& v, std::string_view channel);

// Where the previous program file is kept beside `exe`.
std::string PreviousPath(const std::string& exe);
struct Copy {
  std::string Path;
  std::int64_t Bytes = 0;
};
// The copy rollback would return to.
std::optional<Copy> RollbackCopy(const Values& v);
// The Keep hook's item for maintenance.
std::vector<maintain::Item> Keep(const Values& v, const std::string& coding);

// ---- Staging ---------------------------------------------------------------------

struct Staged {
  std::string Version, SHA, Asset, When, Path;
  std::vector<std::string> Apps;
};
// Writes the staged record, stamped with the values' clock.
Status WriteStaged(const Values& v, const std::string& dir, const Staged& s);
std::optional<Staged> ReadStaged(const std::string& dir);
void ClearStage(const std::string& dir);
void DiscardStaleStage(const std::string& dir, std::string_view running);
// Stages a bare program release.
Status Stage(const Values& v, const Source& src, const std::string& dir, const Release& r, const Asset& asset,
             const Asset& sums);

// ---- App bundles -----------------------------------------------------------------

inline constexpr std::string_view kPkgAsset = "trelvik-macos.pkg";
std::string AppBundleOf(const std::string& exe);
// "trelvik-<os>-<arch>".
std::string AssetName();
std::string UpdateAsset(const Values& v);
bool ValidAppName(std::string_view name);
bool CanWrite(const std::string& dir);
Status CopyTree(const std::string& src, const std::string& dst);
Status MoveTree(const std::string& src, const std::string& dst);
std::int64_t TreeSize(const std::string& dir);
Result<std::map<std::string, std::string>> PayloadApps(const std::string& root);
Status StageBundle(const Values& v, const Source& src, const std::string& dir, const Release& r, const Asset& pkg,
                   const Asset& sums);
Status ApplyBundles(const Values& v, const std::string& exe, const std::string& dir, const Staged& s,
                    const std::function<void(const std::string&)>& log);
Status PlaceBundle(const Values& v, const std::string& src, const std::string& dst);
Status SwapContents(const Values& v, const std::string& app, const std::string& staged, const std::string& keep);
Status TradeContents(const std::string& app, const std::string& keep);

// ---- The update check ---------------------------------------------------------------

// One update check (at most once a day per bench, one at a time per account).
void CheckNow(const Values& v, const launcher::Env& e);
// The background job's last step: CheckNow, its unexpected failures logged.
void Background(const Values& v, const launcher::Env& e);
// Takes "check.lock" in the staging folder; the release removes it.
std::optional<std::function<void()>> Lock(const Values& v, const std::string& dir);

// ---- Applying and rolling back -------------------------------------------------------

// At launcher start: swaps a staged newer release in and restarts as it.
// Returns the note for the first menu.
std::string ApplyStaged(const Values& v);
struct Waiting {
  std::string Version, Path;
};
std::optional<Waiting> StagedRelease(const Values& v);
std::string BannerLine(const Values& v);
Status SwapIn(const Values& v, const std::string& exe, const Staged& s);
Status MoveAside(const std::string& path);
void SweepTrash(const std::string& dir);
// Copies the bytes of the file `src` to `dst`, creating it with `mode`.
Status CopyFile(const std::string& src, const std::string& dst, int mode = 0755);

// The `rollback` reply and subcommand; returns the exit status.
int Rollback(const Values& v, const launcher::Env& e);
Status Trade(const std::string& cur, const std::string& prev);
Status RollbackBundles(const Values& v, const std::string& bundle);
std::string Capital(std::string_view name);

}  // namespace trelvik::selfupdate
