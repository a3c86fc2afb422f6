#include "portal/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "brief/brief.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/agent.hpp"
#include "portal/ids.hpp"
#include "portal/redact.hpp"
#include "portal/sync.hpp"
#include "projects/context.hpp"

namespace trelvik::portal {
namespace {

constexpr std::string_view kSharedDev = "/Shared/Dev/";
constexpr size_t kMaxBody = 65536;
constexpr size_t kStageDetailCut = 500;
constexpr char kInvalid[] = "invalid brief or digest";
constexpr char kStaged[] = "The brief is in the project's sessions folder.";
constexpr char kNotSelected[] = "This project is not selected on this bench.";

bool StagedNameOK(std::string_view name) {
  // Four digits, "_", two capitals, "_", then a lower-case letter or digit
  // and at most 80 lower-case letters, digits or hyphens.
  if (name.size() < 9 || name.size() > 89) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  if (name[4] != '_' || name[7] != '_') return false;
  for (size_t i = 5; i < 7; ++i) {
    if (name[i] < 'A' || name[i] > 'Z') return false;
  }
  for (size_t i = 8; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 8);
    if (!ok) return false;
  }
  return true;
}

// Opens the folder `rel` (a local path) below `root` one part at a time,
// following no symbolic link, so that nothing leads outside `root`.
Result<core::UniqueFd> OpenBeneath(const std::string& root, const std::string& rel) {
  core::UniqueFd dir = TRY(core::Open(root, O_RDONLY | O_DIRECTORY));
  std::string reached = root;
  const std::string clean = core::Clean(rel);
  for (std::string_view part : core::Split(clean, '/')) {
    if (part.empty() || part == ".") continue;
    reached = core::Join(reached, part);
    const int fd = ::openat(dir.get(), std::string(part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Errno("open " + reached));
    dir = core::UniqueFd(fd);
  }
  return dir;
}

// Whether one entry of the open folder can be read; an empty folder can.
bool Readable(const core::UniqueFd& dir) {
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return false;
  }
  errno = 0;
  const bool ok = ::readdir(listing) != nullptr || errno == 0;
  ::closedir(listing);
  return ok;
}

}  // namespace

namespace detail {

Result<std::string> SessionsFolder(const projects::Project& project) {
  if (project.Sessions.empty()) return Fail("this project has no sessions folder");
  std::string_view folder = project.Sessions.front();
  if (folder.starts_with(kSharedDev)) folder.remove_prefix(kSharedDev.size());
  const std::string clean = core::Clean(folder);
  if (folder.empty() || core::IsAbs(folder) || clean == ".." || clean.starts_with("../")) {
    return Fail("sessions folder is outside the planning folder");
  }
  return std::string(folder);
}

Result<std::vector<StageItem>> ParseStaging(std::string_view body) {
  std::vector<StageItem> out;
  auto doc = core::json::Document::Parse(body);
  if (!doc) return Fail(doc.error().Wrapped("the portal's staging list does not read"));
  if (!doc->Root().IsObject()) return Fail("the portal's staging list is not a JSON object");
  auto list = doc->Root().List("staging");
  if (!list) return Fail(list.error().Wrapped("the portal's staging list does not read"));
  if (!*list) return out;
  for (const core::json::Value& item : (*list)->Items()) {
    if (!item.IsObject()) return Fail("a staging request of the portal is not a JSON object");
    StageItem s;
    const std::pair<const char*, std::string*> fields[] = {
        {"ID", &s.ID}, {"Project", &s.Project}, {"Session", &s.Session}, {"Body", &s.Body}, {"SHA256", &s.SHA256}};
    for (const auto& [key, value] : item.Members()) {
      for (const auto& [name, into] : fields) {
        if (!core::EqualFold(key, name) || value.IsNull()) continue;
        auto text = value.Text();
        if (!text) return Fail("a staging request's \"" + key + "\" is not text");
        *into = std::move(*text);
      }
    }
    // The id goes into the answer's address: anything else is not ours to use.
    if (ValidID(s.ID)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace detail

trelvik::Status StageBrief(const std::string& planning, const projects::Project& project, const StageItem& item) {
  if (!StagedNameOK(item.Session) || item.Body.size() > kMaxBody || core::Sha256Hex(item.Body) != item.SHA256 ||
      !brief::HasBriefHeading(item.Body)) {
    return Fail(kInvalid);
  }
  const std::string repo = brief::RepoToken(brief::ReadHeader(item.Body).Get("repo"));
  bool known = false;
  for (const projects::Repo& r : project.Repos) {
    // A brief naming no repository names none of the project's.
    if (!repo.empty() && (core::EqualFold(repo, r.Repo) || core::EqualFold(repo, r.Slug))) known = true;
  }
  if (!known) return Fail("the brief's repository is not in this project");
  const std::string folder = TRY(detail::SessionsFolder(project));
  const core::UniqueFd dir = TRY(OpenBeneath(planning, folder));
  const std::string name = item.Session + ".md";
  const std::string path = core::Join(planning, folder, name);

  const int existing = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (existing >= 0) {
    core::UniqueFd held(existing);
    auto text = core::ReadAll(held.get());
    if (text) {
      if (core::Sha256Hex(*text) == item.SHA256) return {};
      return Fail("a different brief already has this name; choose another name");
    }
  }
  // Created exclusively: a file that appeared since is never overwritten.
  const int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("create " + path));
  core::UniqueFd file(fd);
  trelvik::Status written = core::WriteAll(file.get(), item.Body) | Wrap("write " + path);
  if (written && ::fsync(file.get()) != 0) written = Fail(Error::Errno("flush " + path));
  if (written) written = file.Close() | Wrap("close " + path);
  // A brief cut short would hold the name with the wrong text for good.
  if (!written) (void)::unlinkat(dir.get(), name.c_str(), 0);
  return written;
}

int DefaultBench(const std::string& bench_path, const std::string& name, std::ostream& out) {
  auto link = Open(bench_path);
  if (!link) {
    out << link.error() << "\n";
    return 1;
  }
  const std::string bench = name.empty() || name == "this" ? link->BenchID : name;
  core::json::Node body = core::json::Node::Object();
  body.Set("bench", bench);
  if (auto put = link->Do("PUT", "/me/default-bench", body); !put) {
    out << put.error().what() << "\n";
    return 1;
  }
  out << "Default bench saved.\n";
  return 0;
}

namespace detail {

Reach Reachable(const View& v) {
  Reach out;
  if (!v.ctx || !v.ctx->Modern) return out;
  for (const projects::Project& p : v.ctx->Projects) {
    auto folder = SessionsFolder(p);
    if (!folder) continue;
    auto dir = OpenBeneath(v.b->PlanningFolder, *folder);
    if (!dir || !Readable(*dir)) continue;
    const std::string id = core::AsciiLower(p.ID);
    out.Projects[id] = p;
    out.Proofs.emplace_back(id, core::Dir(p.Definition));
  }
  return out;
}

void Loop::Staging() {
  const View* v = view();
  if (v == nullptr || !v->ctx || !v->ctx->Modern) return;
  const std::string planning = v->b->PlanningFolder;
  const Reach reach = Reachable(*v);
  core::json::Node proofs = core::json::Node::Array();
  for (const auto& [id, path] : reach.Proofs) {
    core::json::Node proof = core::json::Node::Object();
    proof.Set("project", id);
    proof.Set("path", path);
    proofs.Push(std::move(proof));
  }
  core::json::Node folders = core::json::Node::Object();
  folders.Set("folders", std::move(proofs));
  if (!link.Do("PUT", "/bench/folders", folders)) return;
  auto answer = link.Do("GET", "/bench/staging", std::nullopt);
  if (!answer) return;
  auto items = ParseStaging(*answer);
  if (!items) return;
  for (const StageItem& item : *items) {
    bool staged = false;
    std::string detail = kNotSelected;
    // Projects are known by their lower-case ids; a request is matched
    // exactly as sent, so one written in capitals is not selected here.
    if (auto p = reach.Projects.find(item.Project); p != reach.Projects.end()) {
      auto written = StageBrief(planning, p->second, item);
      staged = written.has_value();
      detail = staged ? kStaged : "The brief could not be staged: " + written.error().message;
    }
    core::json::Node body = core::json::Node::Object();
    body.Set("state", staged ? "staged" : "refused");
    body.Set("detail", std::string(core::FirstRunes(Redact(detail), kStageDetailCut)));
    if (!link.Do("POST", "/bench/staging/" + PathSegment(item.ID), body) || !staged) continue;
    // The new session reaches the portal's picture of its project at once,
    // and the cycle's project sync sends the picture again.
    forget();
    projectsDue = true;
    if (const View* fresh = view()) (void)SyncProjects(link, *fresh, true);
  }
}

}  // namespace detail
}  // namespace trelvik::portal
