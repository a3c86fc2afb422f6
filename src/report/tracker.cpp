// Problem reports as issues of the product's repository, through `gh`.

#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/git.hpp"
#include "report/report.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::report {
namespace {

using std::chrono::milliseconds;

// An issue or comment body in the shared log folder, readable and writable
// by the owner only, under a fresh name created exclusively; removed when
// the file goes away, whatever became of the run that read it.
Result<core::TempFile> BodyFile(std::string_view body) {
  const std::string dir = TRY(effects::LogDir());
  auto file = TRY(core::TempFile::Create(core::Join(dir, "report-"), ".md") | Wrap("creating an issue body file"));
  TRY(core::WriteAll(file.fd(), body));
  // Only the descriptor closes here. The file stays until the returned TempFile is destroyed, so
  // callers keep it in a local across the gh run.
  TRY(file.descriptor().Close());
  return file;
}

Status classify(const effects::IssueResult& r) { return Classify(r.Code, r.Err, r.TimedOut); }

}  // namespace

// Success needs exit code 0 and no timeout. A timeout is tested first, so a timed-out run reads as
// no answer whatever its code. After that, 127 means not installed, and code 4 or a login hint in
// stderr means not signed in.
Status Classify(int code, std::string_view err, bool timedOut) {
  if (code == 0 && !timedOut) return {};
  if (timedOut) return Fail(Error(kNoAnswer, std::string(kNoAnswer.name)));
  if (code == 127) return Fail(Error(kNotInstalled, std::string(kNotInstalled.name)));
  if (code == 4 || err.find("gh auth login") != std::string_view::npos ||
      core::AsciiLower(err).find("not logged in") != std::string::npos)
    return Fail(Error(kNotSignedIn, std::string(kNotSignedIn.name)));
  // Other failures carry gh's stderr, redacted, or failing that just the exit code.
  if (!err.empty()) return Fail(Redact(err));
  return Fail("gh exited " + std::to_string(code));
}

Result<std::string> GhIssues::Search(const std::string& sig, milliseconds timeout) {
  // A spent time budget fails as no answer without starting gh.
  if (timeout <= milliseconds::zero()) return Fail(Error(kNoAnswer, std::string(kNoAnswer.name)));
  const auto r = effects::GhIssue(timeout, {"list", "--repo", std::string(selfupdate::kRepo), "--state", "open",
                                            "--search", sig + " in:title", "--json", "url,title", "--limit", "20"});
  TRY(classify(r));
  auto doc = core::json::Document::Parse(r.Stdout);
  if (!doc) return Fail("reading gh's answer: " + doc.error().message);
  if (!doc->Root().IsArray()) return Fail("reading gh's answer: not a list");
  for (const core::json::Value& item : doc->Root().Items()) {
    std::string url, title;
    if (!item.IsObject() || !item.Read("url", url) || !item.Read("title", title))
      return Fail("reading gh's answer: an issue is not well-formed");
    // gh's search matches loosely, so each title is checked for the signature in parentheses as
    // Title writes it. The first match wins, and no match yields an empty URL rather than a
    // failure.
    if (title.find("(" + sig + ")") != std::string::npos) return url;
  }
  return std::string();
}

Result<std::string> GhIssues::Create(const std::string& title, const std::string& body, milliseconds timeout) {
  const core::TempFile file = TRY(BodyFile(body));
  const auto r = effects::GhIssue(
      timeout, {"create", "--repo", std::string(selfupdate::kRepo), "--title", title, "--body-file", file.path()});
  TRY(classify(r));
  for (std::string_view line : core::Split(core::TrimSpace(r.Stdout), '\n')) {
    line = core::TrimSpace(line);
    if (line.starts_with("https://")) return std::string(line);
  }
  return Fail("gh did not say where the issue is");
}

Status GhIssues::Comment(const std::string& url, const std::string& body, milliseconds timeout) {
  const core::TempFile file = TRY(BodyFile(body));
  // The body file outlives the gh run: it is destroyed only when this function returns.
  return classify(effects::GhIssue(timeout, {"comment", url, "--body-file", file.path()}));
}

}  // namespace trelvik::report
