/*
 * Builds the portal's picture of a bench's projects and sends it with one signed PUT. SyncProjects
 * gathers each project's id, name, newest direction document and staged session briefs into
 * ProjectData. Payload then serialises that data twice: once without direction texts to form a
 * digest, and once with them for the request. The digest is kept in projects.sent, and a matching
 * digest younger than six hours skips the send unless forced. Per-project "direction-<id>" markers
 * decide whether a direction's text rides along, and the portal's "missing" answer clears them so
 * the text goes again.
 */
#include "portal/sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "portal/agent.hpp"

namespace trelvik::portal {
namespace {

// Only the first 50 projects go into "projects", while "selected" still lists every id, so 60
// projects give 60 ids and 50 entries.
constexpr size_t kProjectLimit = 50;
// Per-project cap on staged briefs; sessions later in name order than the first 200 accepted are
// dropped.
constexpr size_t kStagedLimit = 200;
// Direction texts are cut to this many runes, not bytes, before sending; the sha256 is still taken
// of the whole file.
constexpr size_t kDirectionCut = 262144;
// 21600 seconds is six hours. An unchanged digest is sent again once projects.sent is at least
// this old.
constexpr std::chrono::seconds kResendAfter{21600};

// The name is the file's base name and sha the hex SHA-256 of its full content. with_text is set
// only when no marker holds this sha, and only then does Payload emit "text".
struct Direction {
  std::string name, sha, text;
  bool with_text = false;
};

struct ProjectData {
  std::string id, name;
  // Empty when the project has no direction file or it could not be read; Payload then writes JSON
  // null.
  std::optional<Direction> direction;
  core::json::Node staged = core::json::Node::Array();
  // Counts the pushes to staged, so the 200 limit is checked without walking the JSON array.
  size_t staged_count = 0;
};

std::string Cut(std::string_view text, size_t runes) { return std::string(core::FirstRunes(text, runes)); }

// The payload's JSON; with `texts` false the directions' texts are left out
// (what the digest is taken of).
std::string Payload(const std::vector<std::string>& selected, const std::vector<ProjectData>& projects, bool texts) {
  auto sel = core::json::Node::Array();
  for (const std::string& id : selected) sel.Push(id);
  auto list = core::json::Node::Array();
  for (size_t i = 0; i < projects.size() && i < kProjectLimit; ++i) {
    const ProjectData& p = projects[i];
    auto o = core::json::Node::Object();
    o.Set("id", p.id);
    o.Set("name", p.name);
    if (p.direction) {
      auto d = core::json::Node::Object();
      d.Set("name", p.direction->name);
      d.Set("sha256", p.direction->sha);
      // The digest is taken with texts false, so whether a text travels does not change it, while
      // an edited direction still changes it through its sha256.
      if (texts && p.direction->with_text) d.Set("text", p.direction->text);
      o.Set("direction", d);
    } else {
      // A default Node is written as null, giving "direction":null.
      o.Set("direction", core::json::Node());
    }
    o.Set("staged", p.staged);
    list.Push(o);
  }
  auto root = core::json::Node::Object();
  root.Set("selected", sel);
  root.Set("projects", list);
  return root.Dump();
}

std::string SentFile(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "projects.sent"); }

}  // namespace


// The name test is case-sensitive: a file called "direction.md" is not taken.
std::string DirectionFile(const std::string& planning_folder, const projects::Project& p) {
  auto def = projects::ResolvePath(planning_folder, p.Definition);
  if (!def) return "";
  const std::string knowledge = core::Join(core::Dir(*def), "Knowledge");
  return core::NewestFile(knowledge, [](std::string_view name) {
    return name.ends_with(".md") && name.find("Direction") != std::string_view::npos;
  });
}

LinkResult<bool> SyncProjects(const Link& link, const View& view, bool force) {
  const std::string& coding = link.DevRoot;
  std::vector<std::string> selected;
  std::vector<ProjectData> projects;
  // Only a context with Modern set supplies definitions and directions. Otherwise the bench file's
  // project table gives names only, and every direction is null.
  if (view.ctx && view.ctx->Modern) {
    for (const projects::Project& p : view.ctx->Projects) {
      ProjectData d{.id = core::AsciiLower(p.ID), .name = p.Name};
      if (const std::string file = DirectionFile(view.b->PlanningFolder, p); !file.empty()) {
        if (auto text = core::ReadFile(file)) {
          Direction dir{.name = core::Base(file), .sha = core::Sha256Hex(*text)};
          // When the marker already holds this sha, only name and sha are sent. An edited file has
          // a new sha and no marker, so its text goes.
          if (!WasSent(coding, "direction-" + d.id, "sha", dir.sha)) {
            dir.text = Cut(*text, kDirectionCut);
            dir.with_text = true;
          }
          d.direction = std::move(dir);
        }
      }
      projects.push_back(std::move(d));
    }
  } else {
    for (const benchfile::ProjectFolder& p : view.b->Projects) {
      // The id is the lower-cased name with spaces kept, so "Web App" becomes "web app".
      projects.push_back({.id = core::AsciiLower(p.Name), .name = p.Name});
    }
  }
  for (const ProjectData& p : projects) selected.push_back(p.id);

  // Sorting a copy by name means the 200 cap keeps the first names, and the payload order, and
  // hence the digest, does not depend on board order.
  std::vector<board::SessionPtr> sessions = view.bd.Sessions;
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  for (const board::SessionPtr& s : sessions) {
    // Sessions are matched by project display name, not id, and the first project with that name
    // wins.
    auto p = std::find_if(projects.begin(), projects.end(), [&](const ProjectData& d) { return d.name == s->Project; });
    // Skipped: sessions of unknown projects, those with a record, unreadable ones, those past the
    // cap, and names SessionNameOK rejects.
    if (p == projects.end() || s->Record || !s->Unreadable.empty() || p->staged_count >= kStagedLimit ||
        !SessionNameOK(s->Name)) {
      continue;
    }
    auto o = core::json::Node::Object();
    o.Set("session", s->Name);
    // Adds the key only for a non-empty value, cut to the given rune count; for example, a
    // 250-character summary goes as 200.
    auto optional = [&](const char* key, const std::string& value, size_t cut) {
      if (!value.empty()) o.Set(key, Cut(value, cut));
    };
    optional("summary", s->Summary, 200);
    std::string after;
    // {"0601_ab_a","0601_ab_z"} becomes "0601_ab_a, 0601_ab_z", which is then cut to 300 runes.
    for (const std::string& a : s->AfterNames) after += (after.empty() ? "" : ", ") + a;
    optional("after", after, 300);
    o.Set("attended", s->Attended);
    // The session's sha256 is left out when its file cannot be read.
    if (auto bytes = core::ReadFile(s->Path)) o.Set("sha256", core::Sha256Hex(*bytes));
    const std::string tool = core::AsciiLower(s->Tool);
    // The tool goes only when it lower-cases to claude or codex, so "Claude" is sent as "claude"
    // and "either" is omitted.
    if (tool == "claude" || tool == "codex") o.Set("tool", tool);
    optional("repo", s->RepoRaw, 100);
    optional("requires", s->Requires, 200);
    optional("prefers", s->Prefers, 200);
    p->staged.Push(o);
    ++p->staged_count;
  }

  const std::string digest = core::Sha256Hex(Payload(selected, projects, false));
  if (!force) {
    struct stat st;
    auto held = core::ReadFileLimited(SentFile(coding), 4096);
    // Skipping needs both a stored digest equal to this one once its newline is trimmed, and a
    // successful stat. The file's mtime serves as the time of the last send.
    if (held && core::TrimSpace(*held) == digest && ::stat(SentFile(coding).c_str(), &st) == 0) {
      const auto at = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      // Returns false without any request; a file 5 hours old holds the send back, one 6 hours old
      // does not.
      if (context::SystemClock().Now() - at < kResendAfter) return false;
    }
  }
  auto answer = link.DoRaw("PUT", "/bench/projects", Payload(selected, projects, true));
  // On failure nothing is recorded, so no markers are set and projects.sent is left as it was.
  if (!answer) return std::unexpected(answer.error());
  const std::vector<std::string> missing = detail::ParseMissing(*answer);
  // Each id the portal reports missing loses its direction marker, so its next sync carries the
  // text again.
  for (const std::string& id : missing) ForgetSent(coding, "direction-" + id, "sha");
  // Markers are written only for directions whose text went in this request and that were not
  // reported missing.
  for (size_t i = 0; i < projects.size() && i < 50; ++i) {
    const ProjectData& p = projects[i];
    if (!p.direction || !p.direction->with_text) continue;
    if (std::find(missing.begin(), missing.end(), p.id) != missing.end()) continue;
    MarkSent(coding, "direction-" + p.id, "sha", p.direction->sha);
  }
  // Any missing id removes projects.sent, so the next unforced sync is not held back by the
  // six-hour wait. Otherwise the digest is written once the folder exists, and failures there only
  // mean the next call sends again.
  if (!missing.empty()) {
    (void)::unlink(SentFile(coding).c_str());
  } else if (core::MakeDirs(Dir(coding), 0755)) {
    (void)core::ReplaceFile(SentFile(coding), digest + "\n");
  }
  return true;
}

}  // namespace trelvik::portal
