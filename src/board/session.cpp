// One row of the board, built from a session file's header.

#include <re2/re2.h>

#include "board/board.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "projects/context.hpp"
#include "tool/tool.hpp"

namespace trelvik::board {
namespace {

// Removes every backtick.
std::string WithoutBackticks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '`') out.push_back(c);
  return out;
}

// White space as the summary patterns mean it (\s: tab, line feed, form
// feed, carriage return, blank).
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && IsPatternSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Drops the separators that follow a name at the head of a heading:
// blanks, then any run of "-", "—", "–" and ":", then blanks.
std::string_view SkipSeparators(std::string_view s) {
  s = SkipSpace(s);
  for (;;) {
    if (s.starts_with("-") || s.starts_with(":")) {
      s.remove_prefix(1);
    } else if (s.starts_with("\u2014") || s.starts_with("\u2013")) {
      s.remove_prefix(3);
    } else {
      break;
    }
  }
  return SkipSpace(s);
}

// The summary of a brief without a Summary field: its first level-one
// heading without the session name (or a name-like word) in front.
std::string HeadingSummary(std::string_view text, const std::string& name) {
  static const RE2 heading(R"((?m)^#\s+(.+?)\s*$)");
  static const RE2 name_like(R"(^\s*[0-9]{4,6}_[A-Za-z0-9_]+\s*[-—–:]*\s*)");
  std::string title;
  if (!RE2::PartialMatch(text, heading, &title)) return "";
  title = WithoutBackticks(title);
  std::string_view rest = SkipSpace(title);
  if (!name.empty() && rest.starts_with(name)) title = std::string(SkipSeparators(rest.substr(name.size())));
  RE2::Replace(&title, name_like, "");
  return std::string(core::TrimSpace(title));
}

std::string ToolOf(std::string_view value) {
  const std::string lower = core::AsciiLower(value);
  for (tool::Tool t : {tool::Tool::kCodex, tool::Tool::kClaude}) {
    if (lower.find(tool::Word(t)) != std::string::npos) return std::string(tool::Word(t));
  }
  return std::string(tool::kEither);
}

bool AttendedOf(const std::string& attended, const std::string& posture) {
  static const RE2 yes(R"(^(?i)\s*yes)");
  static const RE2 posture_attended(R"((?i)(^|[^A-Za-z])attended)");
  if (!attended.empty()) return RE2::PartialMatch(attended, yes);
  return RE2::PartialMatch(posture, posture_attended);
}

// The Repos row a repository word names: the row's own project first, then
// any row of that name, then any row whose clone folder has that name.
std::shared_ptr<benchfile::Repo> RepoFor(const benchfile::Config& bench, const std::string& project,
                                         const std::string& token) {
  if (token.empty()) return nullptr;
  for (const auto& repo : bench.Repos) {
    if (repo && repo->Project == project && core::EqualFold(repo->Repo, token)) return repo;
  }
  if (auto repo = bench.FindRepo(token)) return repo;
  for (const auto& repo : bench.Repos) {
    if (!repo || repo->AbsPath.empty()) continue;
    const std::string_view trimmed = core::TrimRight(repo->AbsPath, "\\/");
    if (!trimmed.empty() && core::EqualFold(core::Base(trimmed), token)) return repo;
  }
  return nullptr;
}

}  // namespace

namespace detail {

SessionPtr newSession(const benchfile::Config& bench, const projects::Context* ctx, const std::string& project,
                      const std::string& folder, const std::string& path, const brief::Fields& fields,
                      const std::string& name, std::string text, const std::string& unreadable,
                      const fit::Facts* here) {
  auto row = std::make_shared<Session>();
  row->Name = name;
  row->Path = path;
  row->Folder = folder;
  row->Project = project;
  row->StatePath = state::PathFor(folder, name);

  row->Summary = fields.Get("summary");
  if (row->Summary.empty()) row->Summary = HeadingSummary(text, name);
  if (row->Summary.empty()) row->Summary = fields.Get("donewhen");
  if (row->Summary.empty()) row->Summary = "(no Summary field)";

  row->Tool = ToolOf(fields.Get("tool"));
  row->AttendedRaw = fields.Get("attended");
  row->Attended = AttendedOf(row->AttendedRaw, fields.Get("posture"));

  row->RepoRaw = fields.Get("repo", "repos");
  row->RepoToken = brief::RepoToken(row->RepoRaw);
  row->RepoCfg = RepoFor(bench, project, row->RepoToken);

  const brief::Supersession superseded = brief::Superseded(fields);
  row->Superseded = superseded.Superseded;
  row->Replacement = superseded.Replacement;
  row->Unreadable = unreadable;

  // With the person's project selection in force, a row belongs to the
  // project of its repository. A row that names no known repository stays
  // only when it needs attention anyway (unreadable or superseded).
  if (ctx != nullptr && ctx->Modern) {
    const bool elsewhere = !row->RepoCfg || row->RepoCfg->Project != project;
    if (elsewhere && (row->RepoCfg || (row->Unreadable.empty() && !row->Superseded))) return nullptr;
  }

  row->Requires = fields.Get("requires");
  row->Prefers = fields.Get("prefers");
  if (!row->Requires.empty() || !row->Prefers.empty()) {
    const fit::Facts facts = here != nullptr ? *here : fit::Here();
    row->Fit = fit::Check(row->Requires, row->Prefers, facts.Platform, facts.HasTool);
  }

  row->Size = fields.Get("size");
  row->ModelRaw = fields.Get("model");
  row->EffortRaw = fields.Get("effort");
  row->AfterRaw = fields.Get("after");
  row->AfterNames = brief::AfterNames(row->AfterRaw);
  row->Owns = fields.Get("owns", "own", "scope");
  row->HandsOff = fields.Get("handsoff");
  row->DoneWhen = fields.Get("donewhen");
  row->Raw = std::move(text);
  return row;
}

}  // namespace detail

bool Session::Startable() const {
  return State == "staged" || State == "failed" || State == "stopped" || State == "attended" ||
         State == "finished" || State == "no-heartbeat";
}

}  // namespace trelvik::board
