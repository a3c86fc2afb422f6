// Single reads of GitHub: a brief on the default branch or on `main`, a
// session's pull request and the review hold of an open one.

#include <re2/re2.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ghfacts/detail.hpp"
#include "ghfacts/ghfacts.hpp"
#include "state/ending.hpp"

namespace trelvik::ghfacts {

namespace {

constexpr std::string_view kRawAccept = "Accept: application/vnd.github.raw";

// The brief of a session inside its repository.
std::string BriefPath(const std::string& name) { return "docs/briefs/" + name + ".md"; }

// gh api arguments for the raw file at `apiPath` (already escaped).
nativecall::Args RawArgs(const std::string& apiPath) {
  return {"api", "-H", std::string(kRawAccept), apiPath};
}

nativecall::Result RawFile(const std::string& apiPath) { return detail::runGh(RawArgs(apiPath)); }

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Each "/"-separated segment escaped; nullopt for an empty text or a "." or
// ".." segment, which would lead the request out of the place it names.
std::optional<std::string> EscapeSegments(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string out;
  bool first = true;
  for (std::string_view segment : core::Split(path, '/')) {
    if (segment == "." || segment == "..") return std::nullopt;
    if (!first) out += '/';
    out += PercentEscape(segment);
    first = false;
  }
  return out;
}

// The pull request that `gh pr view` describes.
struct ViewedPR {
  std::string state;
  std::string url;
  std::string headRefOid;
};

std::optional<ViewedPR> ParseView(const std::string& text) {
  const auto doc = core::json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  const core::json::Value v = doc->Root();
  ViewedPR pr;
  if (!v.Read("state", pr.state) || !v.Read("url", pr.url) || !v.Read("headRefOid", pr.headRefOid)) {
    return std::nullopt;
  }
  return pr;
}

}  // namespace

namespace detail {

std::optional<std::string> contentsPath(const std::string& slug, const std::string& path) {
  auto s = EscapeSegments(slug);
  auto p = EscapeSegments(path);
  if (!s || !p) return std::nullopt;
  return "repos/" + *s + "/contents/" + *p;
}

std::string queryEscape(const std::string& text) { return PercentEscape(text); }

}  // namespace detail

std::optional<std::string> DefaultBranchFile(const std::string& slug, const std::string& path) {
  const auto apiPath = detail::contentsPath(slug, path);
  if (!apiPath) return std::nullopt;
  nativecall::Result res = RawFile(*apiPath);
  if (res.Code != 0) return std::nullopt;
  return std::move(res.Stdout);
}

std::optional<bool> ResultOnMain(const std::string& slug, const std::string& name) {
  if (slug.empty() || name.empty() || !Available()) return std::nullopt;
  const auto apiPath = detail::contentsPath(slug, BriefPath(name));
  if (!apiPath) return std::nullopt;
  const nativecall::Result res = RawFile(*apiPath + "?ref=main");
  // A brief that is not on main is a plain "no"; any other failure leaves
  // the question open.
  const bool notFound = (res.Err + res.Stdout).find("404") != std::string::npos;
  if (res.Code != 0 && !notFound) return std::nullopt;
  return state::ResultText(res.Stdout);
}

std::set<std::string> FinishedOnMain(const std::vector<Ask>& asks) {
  std::set<std::string> finished;
  if (asks.empty() || !Available()) return finished;
  // Every read is started before any is waited for; the gh bound keeps a
  // board of hundreds of sessions from starting hundreds of processes.
  std::vector<std::pair<std::string, nativecall::Pending>> reads;
  for (const Ask& a : asks) {
    if (a.Name.empty() || a.Slug.empty()) continue;
    const auto apiPath = detail::contentsPath(a.Slug, BriefPath(a.Name));
    if (!apiPath) continue;
    reads.emplace_back(a.Name, detail::startGh(RawArgs(*apiPath)));
  }
  for (const auto& [name, read] : reads) {
    const nativecall::Result& res = read.Wait();
    if (res.Code == 0 && state::ResultText(res.Stdout)) finished.insert(core::Lower(name));
  }
  return finished;
}

std::string ResultNextLine(const std::string& text) {
  static const re2::RE2 kNext(R"((?ms)^Next:\s*(.*?)(?:\r?\n\s*\r?\n|\z))");
  static const re2::RE2 kSpaces(R"(\s+)");
  std::string paragraph;
  if (!re2::RE2::PartialMatch(text, kNext, &paragraph)) return {};
  re2::RE2::GlobalReplace(&paragraph, kSpaces, " ");
  return std::string(core::TrimSpace(paragraph));
}

std::string PRFor(const RepoRef& ref, const std::string& branch) {
  if (ref.Slug.empty() || !Available()) return {};
  const FactsByRepo facts = Start({ref})->Complete();
  auto it = facts.find(ref.Repo);
  if (it == facts.end()) return {};
  if (auto m = it->second.Merged.find(branch); m != it->second.Merged.end()) return m->second.URL;
  if (auto o = it->second.Open.find(branch); o != it->second.Open.end()) return o->second;
  return {};
}

std::string ReviewHold(const std::string& slug, const std::string& name) {
  if (slug.empty() || name.empty() || !Available()) return {};
  // A branch name never begins with "-"; such a "name" would be read by gh
  // as one of its switches.
  if (name.front() == '-') return {};
  const nativecall::Result view =
      detail::runGh({"pr", "view", name, "--repo", slug, "--json", "state,url,headRefOid"});
  if (view.Code != 0) return {};
  const auto pr = ParseView(view.Stdout);
  if (!pr || pr->state != "OPEN" || pr->url.empty() || pr->headRefOid.empty()) return {};

  const auto apiPath = detail::contentsPath(slug, BriefPath(name));
  if (!apiPath) return {};
  const nativecall::Result brief = RawFile(*apiPath + "?ref=" + detail::queryEscape(pr->headRefOid));
  if (brief.Code != 0) return {};
  const std::string reason = ReviewReason(brief.Stdout);
  if (reason.empty()) return {};
  return "awaiting explicit review: " + reason + " — " + pr->url;
}

std::string ReviewReason(const std::string& text) {
  static const re2::RE2 kResult(R"((?m)^##\s+Result\b)");
  static const re2::RE2 kReview(R"((?mi)^Completion:[ \t]*review[ \t]*\r?$)");
  static const re2::RE2 kHold(R"((?mi)^Hold:[ \t]*(\S[^\r\n]*))");

  // The start of the last Result heading.
  const re2::StringPiece input(text);
  std::optional<size_t> last;
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() && kResult.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    last = static_cast<size_t>(match.data() - text.data());
    pos = *last + std::max<size_t>(match.size(), 1);
  }
  if (!last) return {};

  const std::string_view section = std::string_view(text).substr(*last);
  if (!re2::RE2::PartialMatch(section, kReview)) return {};
  std::string reason;
  if (!re2::RE2::PartialMatch(section, kHold, &reason)) return {};
  return std::string(core::TrimSpace(reason));
}

}  // namespace trelvik::ghfacts
