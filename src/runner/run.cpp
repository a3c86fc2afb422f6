// The runner process's frame and its run sequence: read the bench, complete
// the switches, resolve model, effort and tool, build the base record,
// refuse what cannot run, wait when queued, clone when missing, take the
// worktree's writer lock, prepare the worktree and hand over to the attended
// or the unattended run.

#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/edit.hpp"
#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "brief/brief.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "devwork/link.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "models/models.hpp"
#include "nativecall/nativecall.hpp"
#include "notices/notices.hpp"
#include "portal/agent.hpp"
#include "portal/outbox.hpp"
#include "proc/proc.hpp"
#include "projects/context.hpp"
#include "runner/runner.hpp"
#include "runner/worktree.hpp"
#include "tool/tool.hpp"
#include "toolcfg/ready.hpp"
#include "toolcfg/toolcfg.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::runner {
namespace {

constexpr std::string_view kNoBench =
    "No BENCH.md found; this bench has not been set up \u2014 reply setup in the launcher.";

// The header fields of a session file; none when it does not read.
brief::Fields HeaderOf(const std::string& session_file) {
  if (session_file.empty()) return {};
  auto text = core::ReadFile(session_file);
  if (!text) return {};
  return brief::ReadHeader(*text);
}

// "no git working tree to run in (...), and no GitHub repo to clone it from"
std::string NoTree(const std::string& repo_path) {
  return "no git working tree to run in (" + repo_path + "), and no GitHub repo to clone it from";
}

// The one session file named `session`.md among the "Code-Sessions" folders
// of the planning folder's project folders; empty when none or several hold
// it. Names are compared literally, so a session name can never act as a
// pattern.
std::string FindSessionFile(const std::string& planning, const std::string& session) {
  if (planning.empty() || session.empty()) return {};
  auto top = core::Folder::Open(planning);
  if (!top) return {};
  const std::string wanted = session + ".md";
  std::vector<std::string> matches;
  for (const core::Folder::Entry& project : top->Entries()) {
    if (!project.is_dir) continue;
    const std::string sessions = core::Join(planning, project.name, benchfile::kSessionsFolder);
    auto folder = core::Folder::Open(sessions);
    if (!folder) continue;
    for (const core::Folder::Entry& entry : folder->Entries()) {
      if (entry.name == wanted) matches.push_back(core::Join(sessions, entry.name));
    }
  }
  return matches.size() == 1 ? matches.front() : std::string();
}

// The local time of now as the log files' stamp.
std::string LogStamp() {
  return core::Format(std::chrono::system_clock::now(), "20060102-150405", core::Zone::Local());
}

}  // namespace

std::string R::devRoot() const { return Bench ? Bench->DevRoot : std::string(); }

int Run(const context::Context& ctx, Args args) {
  ui::InitColor(false);
  R r(std::move(args), ctx);
  r.Self = core::SelfPath();
  ui::SetTitle(r.A.Session);
  cleanEnv();
  nativecall::SetNoPrompt();

  const int status = r.run();
  r.slot.Release();
  if (r.lock) r.lock->Release();
  return status;
}

void cleanEnv() {
  const std::vector<std::string> entries = core::CurrentEnviron();
  const std::vector<std::string> kept_list = effects::CleanToolEnv(entries);
  std::multiset<std::string> kept(kept_list.begin(), kept_list.end());
  for (const std::string& entry : entries) {
    if (auto it = kept.find(entry); it != kept.end()) {
      kept.erase(it);
      continue;
    }
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    ::unsetenv(entry.substr(0, eq).c_str());
  }
}

int R::run() {
  // 1-2: the bench. Neither failure writes a record: without a bench there
  // is no session file search and no trustworthy state path.
  auto found = benchfile::Find(A.BenchFile);
  if (!found) {
    ui::Println(ui::Bad(kNoBench));
    return 1;
  }
  auto read = benchfile::Read(*found);
  if (!read) {
    ui::Println(ui::Bad("BENCH.md could not be read: " + read.error().message));
    return 1;
  }
  Bench = *read;
  BenchPath = *found;
  // This runner's records feed the outbox of its own bench, whose link
  // process is started when it does not run.
  portal::Use(BenchPath);
  portal::Ensure(BenchPath);

  // 4: defaults of the bench itself.
  if (Bench->DevRoot.empty()) Bench->DevRoot = core::Dir(BenchPath);
  benchfile::FillName(*Bench);
  Bench->ResolveRepoPaths();
  // The chat channel of this run's notices reaches the person's Quenlo chat
  // when the bench is registered for remote work.
  Chat = devwork::NoticeTransport(Bench->DevRoot);

  // 6-7
  fillIn();
  const std::string refusal = resolveModel();
  if (auto logs = effects::LogDir()) transcript = core::Join(*logs, A.Session + "-" + LogStamp() + ".log");

  // 8
  const toolcfg::EffortChoice effort = toolcfg::EffortInForce(A.Tool, A.Effort, A.Worktree);
  if (!tool::IsCodex(A.Tool) && !A.Effort.empty()) ::setenv("CLAUDE_CODE_EFFORT_LEVEL", A.Effort.c_str(), 1);

  // 9: the base record.
  {
    state::Record base = state::New();
    base.Set(state::key::kSession, A.Session);
    base.Set(state::key::kRepo, A.Repo);
    base.Set(state::key::kTool, A.Tool);
    base.Set(state::key::kBench, Bench->Name);
    base.Set(state::key::kStarted, state::Stamp(ctx.clock));
    base.Set(state::key::kBranch, A.Session);
    base.Set(state::key::kWorktree, A.Worktree);
    base.Set(state::key::kTranscript, transcript);
    base.Set(state::key::kModel, A.Model.empty() ? "default" : A.Model);
    base.Set(state::key::kEffort, effort.Effort);
    base.Set(state::key::kEffortSource, effort.Source);
    base.Set(state::key::kModelNote, A.ModelNote);
    base.Set(state::key::kRuntime, Self);
    const proc::Identity self = proc::Self();
    base.Set(state::key::kRunnerPid, std::to_string(self.pid));
    base.Set(state::key::kRunnerStart, self.start);
    record.Begin(std::move(base));
  }

  // 10-13: refusals before anything is waited for or changed.
  record.SetOutstanding(A.WaitFor);
  if (!refusal.empty()) return notStarted(refusal);
  if (A.WaitFor.empty() && !benchfile::IsClone(A.RepoPath) && cloneSource().empty())
    return notStarted(NoTree(A.RepoPath));
  if (Status tool = resolveTool(); !tool) return notStarted(tool.error().message);

  // 14: the queued wait; the tool may have changed meanwhile.
  if (!A.WaitFor.empty()) {
    const WaitOutcome waited = wait();
    if (!waited.Continue) return waited.Status;
    if (Status tool = resolveTool(); !tool) return notStarted(tool.error().message);
    record.Set(state::key::kStarted, state::Stamp(ctx.clock));
  }

  // 15: a missing clone.
  if (!benchfile::IsClone(A.RepoPath)) {
    const std::string source = cloneSource();
    if (A.RepoPath.empty() || source.empty()) return notStarted(NoTree(A.RepoPath));
    ui::Println("clone    : " + source + " into " + A.RepoPath);
    if (Status cloned = Clone(devRoot(), source, A.RepoPath); !cloned)
      return notStarted(cloned.error().Wrapped("could not clone " + source + " into " + A.RepoPath).message);
    const std::optional<benchfile::Repo> row = gateRepo();
    const std::string note =
        benchfile::AddRepoRow(BenchPath, row ? row->Project : std::string(), A.Repo, A.RepoPath, devRoot());
    if (!note.empty()) ui::Println(note);
  }

  // 16: a visible Codex run needs a Codex that can run unattended.
  if (tool::IsCodex(A.Tool) && !A.Headless && !A.Attended) {
    if (Status ready = toolcfg::CodexInteractiveReady(Bin); !ready) return notStarted(ready.error().message);
  }

  // 17: the writer lock. A lock held by another runner leaves the record
  // alone: it belongs to that runner.
  auto taken = writerlock::Acquire(devRoot(), A.Worktree, A.WriterOwner.empty() ? A.Session : A.WriterOwner);
  if (!taken) {
    if (!writerlock::IsHeld(taken.error())) return notStarted(taken.error().message);
    ui::Println();
    ui::Println(ui::Bad("not started  " + A.Session + ": " + taken.error().message));
    holdTab();
    return 1;
  }
  lock.emplace(std::move(*taken));

  // 18-19: the worktree and the tool's trust in it.
  const WorktreeResult tree = WorktreeAt(A.RepoPath, A.Worktree, A.Session, A.SessionFile, A.Base);
  if (!tree.OK) return notStarted(tree.Message);
  const Result<toolcfg::Trust> trust =
      tool::IsCodex(A.Tool) ? toolcfg::SetCodexTrust(A.Worktree) : toolcfg::SetClaudeTrust(A.Worktree);
  if (!trust) ui::Println(ui::Warn("trust    : " + toolcfg::TrustText(trust)));

  // 20
  return A.Attended ? attended() : unattended();
}

void R::fillIn() {
  if (A.SessionFile.empty() && Bench) A.SessionFile = FindSessionFile(Bench->PlanningFolder, A.Session);

  const brief::Fields header = HeaderOf(A.SessionFile);
  if (A.Tool.empty()) {
    static const re2::RE2 codex("(?i)codex");
    auto it = header.find("tool");
    A.Tool = tool::Word(it != header.end() && re2::RE2::PartialMatch(it->second, codex) ? tool::Tool::kCodex
                                                                                      : tool::Tool::kClaude);
  }
  if (A.Repo.empty() && !header.empty()) A.Repo = brief::RepoToken(header.Get("repo", "repos"));
  if (A.RepoPath.empty() && !A.Repo.empty()) {
    if (auto row = gateRepo()) A.RepoPath = row->AbsPath;
  }
  if (A.Worktree.empty()) A.Worktree = core::Join(devRoot(), "wt-" + A.Session);
  if (A.StatePath.empty() && !A.SessionFile.empty()) {
    const std::string folder = core::Dir(A.SessionFile);
    if (!folder.empty() && !A.Session.empty()) A.StatePath = core::Join(folder, A.Session + ".state.md");
  }
  if (A.WaitPoll <= 0) A.WaitPoll = kDefaultWaitPoll;
  if (A.Notify.empty()) A.Notify = Bench && Bench->Notify == "none" ? "none" : "toast";
}

std::string R::resolveModel() {
  std::string refusal;
  if (A.HasModel && A.HasEffort) {
    if (!A.Model.empty() && A.Model != "default") {
      const models::Named named = models::ResolveName(A.Model, A.Tool);
      if (!named.Model.empty()) A.Model = named.Model;
    }
  } else {
    const brief::Fields header = HeaderOf(A.SessionFile);
    const models::Resolution r =
        models::Resolve(header.Get("model"), header.Get("effort"), A.Tool, "", true);
    if (!A.HasModel) {
      A.Model = r.Model;
      refusal = r.Refusal;
    }
    if (!A.HasEffort) A.Effort = r.Effort;
    for (const std::string& warning : r.Warnings) ui::Println(ui::Warn("Warning: " + warning));
    if (A.ModelNote.empty()) A.ModelNote = models::ModelNote(r.Soft);
  }
  if (A.Model == "default") A.Model.clear();
  if (A.Effort == "default") A.Effort.clear();
  return refusal;
}

std::optional<benchfile::Repo> R::gateRepo() {
  if (BenchPath.empty() && !Bench) return std::nullopt;
  const projects::GateView view = projects::GateBench(BenchPath, Bench);
  if (!view.Config) return std::nullopt;
  for (const auto& row : view.Config->Repos) {
    if (row && core::EqualFold(row->Repo, A.Repo)) return *row;
  }
  return std::nullopt;
}

std::string R::cloneSource() {
  const std::optional<benchfile::Repo> row = gateRepo();
  if (!row) return {};
  if (!row->Slug.empty()) return row->Slug;
  if (std::string slug = benchfile::SlugForPath(row->AbsPath); !slug.empty()) return slug;
  if (Bench && !Bench->Owner.empty() && Bench->Owner != "UNKNOWN") return Bench->Owner + "/" + row->Repo;
  return {};
}

Status R::resolveTool() {
  const std::string program = toolcfg::Binary(A.Tool);
  if (program.empty()) return Fail(toolcfg::MissingReason(A.Tool));
  TRY(toolcfg::CanStart(A.Tool, program));
  Bin = program;
  record.Set(state::key::kCommand, program);
  return {};
}

}  // namespace trelvik::runner
