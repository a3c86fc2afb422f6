// The places that publish releases: the portal's release store, GitHub
// Releases, and the chain of them the program asks in order.

#include <cctype>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/release.hpp"
#include "portal/link.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

namespace json = core::json;

// Reads release lists and per-release manifests from the portal's release store and from GitHub
// Releases, downloads their files, parses SHA256SUMS listings, and picks the release to update to.
// A Site fetches each store document into a temporary file capped at kDocumentCap, then hands the
// text to a detail reader that parses it and keeps only tags starting with versionPrefix(). A
// Chain asks its members for a release list in order and keeps the first that answers, but
// downloads only through its first member. DefaultSource builds that chain, and PickRelease
// chooses among the listed releases.
constexpr std::uint64_t kDocumentCap = std::uint64_t{4} << 20;
constexpr std::uint64_t kFileCap = std::uint64_t{256} << 20;

// Tags are kept only when they start with this, compared case-sensitively: with the tests' tags,
// trelvik-v1.0.0 passes and trelvik-V1.1.0 does not.
std::string versionPrefix() { return std::string(kPrefix) + "v"; }

// The index of the release line: the prefix without its final hyphen.
std::string indexPath() { return std::string(effects::kReleaseStoreIndexPath); }

// One URL path segment, as the portal link escapes them.
std::string escape(std::string_view s) { return portal::PathSegment(s); }

// True for any name holding a forward slash, backslash or colon, so a file name cannot name
// another folder or a drive.
bool badFileName(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

// Without a CA file of its own the site uses the default transport; otherwise the same fetch runs
// over a transport that trusts only that CA file.
Status siteGet(const Site& site, const std::string& url, const std::string& dest, std::uint64_t cap) {
  if (site.CAFile.empty()) return effects::SiteGet(url, dest, cap);
  effects::detail::Transport transport;
  transport.ca_file = site.CAFile;
  return effects::detail::SiteGet(url, dest, cap, transport);
}

Result<std::string> fileText(const std::string& path) { return core::ReadFile(path); }

}  // namespace

// Returns the first asset whose name matches exactly, or null. The pointer stays valid only while
// the Release and its Assets vector are left unchanged.
const Asset* Release::Find(std::string_view name) const {
  for (const Asset& a : Assets)
    if (a.Name == name) return &a;
  return nullptr;
}

// ---- GitHub Releases --------------------------------------------------------------

namespace detail {

// Any field that fails to read fails the whole list, even for a release that the prefix filter
// would later drop. A missing or non-whole "size" becomes 0. Drafts and pre-releases are kept
// here, and PickRelease drops drafts later.
Result<std::vector<Release>> readGitHubReleases(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->Root();
  if (!root.IsArray()) return Fail("GitHub's release list is not a list");
  std::vector<Release> out;
  for (const json::Value& item : root.Items()) {
    Release r;
    TRY(item.Read("tag_name", r.Tag));
    TRY(item.Read("prerelease", r.Prerelease));
    TRY(item.Read("draft", r.Draft));
    const auto assets = TRY(item.List("assets"));
    if (assets) {
      for (const json::Value& a : assets->Items()) {
        Asset as;
        TRY(a.Read("name", as.Name));
        TRY(a.Read("browser_download_url", as.URL));
        if (auto size = a.Find("size")) as.Size = size->Whole().value_or(0);
        r.Assets.push_back(std::move(as));
      }
    }
    // The filter runs after the assets are read, so a malformed asset in another program's release
    // still fails the list.
    if (r.Tag.starts_with(versionPrefix())) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace detail

Result<std::vector<Release>> GitHub::Releases() const {
  return detail::readGitHubReleases(TRY(effects::ReleasesJSON(Repo)));
}

Status GitHub::Download(const Release& r, const Asset& a, const std::string& dest) const {
  return effects::DownloadReleaseAsset(Repo, r.Tag, a.Name, a.URL, dest);
}

// ---- The release store -------------------------------------------------------------

std::string Site::Name() const {
  std::string_view rest = Origin;
  const size_t scheme = rest.find("://");
  // An origin without a scheme is returned whole, as is one whose host comes out empty.
  if (scheme == std::string_view::npos) return Origin;
  rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host.empty() ? Origin : std::string(host);
}

namespace {

// The text of one document of the store.
Result<std::string> storeText(const Site& site, const std::string& path) {
  // Each store document goes through its own temporary file, which is read back into memory once
  // the capped fetch has succeeded.
  const core::TempFile tmp =
      TRY(core::TempFile::Create(core::Join(effects::TempRoot(), "trelvik-site-"), ".json") | Wrap("creating a temporary file"));
  TRY(siteGet(site, site.Origin + path, tmp.path(), kDocumentCap));
  return fileText(tmp.path());
}

// One JSON document of the store: an object.
Result<json::Document> storeDocument(std::string_view where, std::string_view text) {
  // A parse error and a non-object root both fail with the same "is not the release index" lead,
  // naming the location passed in.
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject())
    return Fail(std::string(where) + " is not the release index: " +
                (doc ? std::string("not an object") : doc.error().message));
  return std::move(*doc);
}

}  // namespace

namespace detail {

// A missing "releases" key gives an empty list rather than a failure. A single release without a
// readable tag or prerelease flag fails the whole index.
Result<std::vector<Release>> readIndex(std::string_view where, std::string_view text) {
  const json::Document doc = TRY(storeDocument(where, text));
  const std::string fault = std::string(where) + " is not the release index: ";
  std::vector<Release> out;
  const auto list = doc.Root().List("releases");
  if (!list) return Fail(fault + list.error().message);
  if (!*list) return out;
  for (const json::Value& item : (*list)->Items()) {
    Release r;
    if (!item.Read("tag", r.Tag) || !item.Read("prerelease", r.Prerelease))
      return Fail(fault + "a release is not well-formed");
    if (r.Tag.starts_with(versionPrefix())) out.push_back(std::move(r));
  }
  return out;
}

// A missing "channels" object, a missing channel and a null channel all give an empty string, and
// so does a value that is not text. An empty result means the store names no release for that
// channel.
Result<std::string> indexChannel(std::string_view where, std::string_view text, std::string_view channel) {
  const json::Document doc = TRY(storeDocument(where, text));
  const auto channels = doc.Root().Find("channels");
  if (!channels) return std::string();
  const auto tag = channels->Find(channel);
  if (!tag || tag->IsNull()) return std::string();
  return tag->Text().value_or("");
}

// The manifest must agree with the index entry it was fetched for: same tag, same prerelease flag,
// and "promoted" either absent or true. An asset list that reads, or the sums entry, replaces
// whatever assets the index entry carried.
Result<Release> readManifest(std::string_view where, std::string_view text, const Release& r) {
  const json::Document doc = TRY(storeDocument(where, text));
  const json::Value m = doc.Root();
  std::string tag;
  bool prerelease = false;
  std::optional<bool> promoted;
  const Error mismatch("the store's manifest for " + r.Tag + " does not match its index");
  if (!m.Read("tag", tag) || !m.Read("prerelease", prerelease) || !m.Read("promoted", promoted))
    return Fail(mismatch);
  // An absent "promoted" is accepted, and only an explicit false refuses the manifest.
  if (tag != r.Tag || (promoted && !*promoted) || prerelease != r.Prerelease) return Fail(mismatch);
  Release filled = r;
  filled.Assets.clear();
  if (auto assets = m.List("assets"); assets && *assets) {
    for (const json::Value& a : (*assets)->Items()) {
      Asset as;
      (void)a.Read("name", as.Name);
      (void)a.Read("url", as.URL);
      if (auto size = a.Find("size")) as.Size = size->Whole().value_or(0);
      // Nameless assets and names that could reach outside the release folder are dropped
      // silently. For the names "../up", "a\b" and "c:d", all three go and the other assets stay.
      if (as.Name.empty() || badFileName(as.Name)) continue;
      filled.Assets.push_back(std::move(as));
    }
  }
  if (auto sums = m.Find("sums"); sums && sums->IsObject()) {
    std::string name, url;
    (void)sums->Read("name", name);
    (void)sums->Read("url", url);
    // The sums entry counts only under the exact name SHA256SUMS and is appended after the plain
    // assets with size 0. An asset already called SHA256SUMS wins over it.
    if (name == "SHA256SUMS" && filled.Find("SHA256SUMS") == nullptr) filled.Assets.push_back({name, url, 0});
  }
  return filled;
}

}  // namespace detail

Result<std::vector<Release>> Site::Releases() const {
  return detail::readIndex(Origin + indexPath(), TRY(storeText(*this, indexPath())));
}

Result<std::string> Site::Latest(std::string_view channel) const {
  return detail::indexChannel(Origin + indexPath(), TRY(storeText(*this, indexPath())), channel);
}

// The manifest is fetched from the index path plus the escaped tag. Its check runs against the
// Release passed in, so that Release should come from this store's own index.
Result<Release> Site::Fill(const Release& r) const {
  const std::string path = indexPath() + "/" + escape(r.Tag);
  return detail::readManifest(Origin + path, TRY(storeText(*this, path)), r);
}

Status Site::Download(const Release& r, const Asset& a, const std::string& dest) const {
  // Both checks run before anything is fetched. The name must hold none of "/\:" and must equal
  // its own base name.
  if (badFileName(a.Name) || core::Base(a.Name) != a.Name) return Fail("not a release file name: " + core::Quote(a.Name));
  return siteGet(*this, Origin + indexPath() + "/" + escape(r.Tag) + "/" + escape(a.Name), dest, kFileCap);
}

// ---- SHA256SUMS ---------------------------------------------------------------------

std::map<std::string, std::string> ParseSums(std::string_view text) {
  std::map<std::string, std::string> sums;
  // Lines are read in the sha256sum layout, "<64 hex digits> <name>". A leading '*' on the name,
  // the binary-mode mark, is stripped.
  for (const std::string_view line : core::Lines(text)) {
    // Lines past 64 KiB end the reading.
    if (line.size() > 64 * 1024) break;
    const auto fields = core::Fields(line);
    if (fields.size() != 2 || fields[0].size() != 64) continue;
    bool hex = true;
    for (char c : fields[0]) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    // Digests are stored in lower case for exact comparison with FileSha256Hex. A later line for
    // the same name replaces an earlier one.
    sums[std::string(name)] = core::AsciiLower(fields[0]);
  }
  return sums;
}

// ---- The chain -----------------------------------------------------------------------

Result<std::vector<Release>> Chain::Releases() const {
  // The first member that answers wins, even with an empty list. Only when every member fails are
  // the failures joined in member order, as "name: message; name: message".
  std::vector<std::string> failures;
  for (const SourcePtr& m : Members) {
    auto got = m->Releases();
    if (got) return got;
    failures.push_back(m->Name() + ": " + got.error().message);
  }
  return Fail(core::JoinWords(failures, "; "));
}

// Downloads never fall back. They go to the first member only, so in a chain the first member is
// the one whose files are fetched.
Status Chain::Download(const Release& r, const Asset& a, const std::string& dest) const {
  if (Members.empty()) return Fail("no release source");
  return Members.front()->Download(r, a, dest);
}

SourcePtr DefaultSource(std::string_view origin) {
  std::string o(origin);
  while (o.ends_with('/')) o.pop_back();
  auto github = std::make_shared<GitHub>(std::string(kRepo));
  if (!o.empty()) return std::make_shared<Chain>(std::vector<SourcePtr>{std::make_shared<Site>(o), github});
  const auto& hosts = portal::detail::Hosts();
  return std::make_shared<Chain>(std::vector<SourcePtr>{std::make_shared<Site>("https://" + hosts.alternative),
                                                        std::make_shared<Site>("https://" + hosts.main), github});
}

// Unwraps a chain into a copy of its member list. A null pointer gives an empty list, and any
// other source gives a list of just itself.
std::vector<SourcePtr> Members(const SourcePtr& source) {
  if (const auto* chain = dynamic_cast<const Chain*>(source.get())) return chain->Members;
  if (!source) return {};
  return {source};
}

// Releases are skipped when they are drafts, unparsable versions, pre-releases outside the "beta"
// channel, equal to `skip`, or not newer than `running`. The highest version left wins, and on
// equal versions the first one listed stays.
std::optional<Release> PickRelease(const std::vector<Release>& releases, std::string_view channel,
                                   std::string_view running, std::string_view skip) {
  const Release* best = nullptr;
  for (const Release& r : releases) {
    if (r.Draft || !ParseVersion(r.Tag)) continue;
    if (r.Prerelease && channel != "beta") continue;
    if (!skip.empty() && CompareVersions(r.Tag, skip) == 0) continue;
    if (!Newer(r.Tag, running)) continue;
    if (best == nullptr || CompareVersions(r.Tag, best->Tag) > 0) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace trelvik::selfupdate
