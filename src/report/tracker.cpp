// Problem reports as issues of the product's repository, through `gh`.

#include <unistd.h>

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
// this goes away, whatever became of the run that read it.
class BodyFile {
 public:
  static Result<BodyFile> Make(std::string_view body) {
    const std::string dir = TRY(effects::LogDir());
    std::string tmpl = core::Join(dir, "report-XXXXXX.md");
    core::UniqueFd fd(::mkstemps(tmpl.data(), 3));  // O_EXCL, mode 0600
    if (!fd) return Fail(Error::Errno("creating an issue body file"));
    BodyFile file(tmpl);
    TRY(core::WriteAll(fd.get(), body));
    TRY(fd.Close());
    return file;
  }
  BodyFile(BodyFile&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit BodyFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

Status classify(const effects::IssueResult& r) { return Classify(r.Code, r.Err, r.TimedOut); }

}  // namespace

Status Classify(int code, std::string_view err, bool timedOut) {
  if (code == 0 && !timedOut) return {};
  if (timedOut) return Fail(Error(kNoAnswer, std::string(kNoAnswer.name)));
  if (code == 127) return Fail(Error(kNotInstalled, std::string(kNotInstalled.name)));
  if (code == 4 || err.find("gh auth login") != std::string_view::npos ||
      core::AsciiLower(err).find("not logged in") != std::string::npos)
    return Fail(Error(kNotSignedIn, std::string(kNotSignedIn.name)));
  if (!err.empty()) return Fail(Redact(err));
  return Fail("gh exited " + std::to_string(code));
}

Result<std::string> GhIssues::Search(const std::string& sig, milliseconds timeout) {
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
    if (title.find("(" + sig + ")") != std::string::npos) return url;
  }
  return std::string();
}

Result<std::string> GhIssues::Create(const std::string& title, const std::string& body, milliseconds timeout) {
  const BodyFile file = TRY(BodyFile::Make(body));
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
  const BodyFile file = TRY(BodyFile::Make(body));
  return classify(effects::GhIssue(timeout, {"comment", url, "--body-file", file.path()}));
}

}  // namespace trelvik::report
