// Resume after a reboot: finds this bench's sessions whose records are
// still open while their runner is gone, and starts a runner for each with
// the `run` switches of a retry, in a terminal tab or in the background.

#include "runner/resume.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "effects/terminal.hpp"
#include "portal/agent.hpp"
#include "proc/proc.hpp"
#include "projects/context.hpp"
#include "runner/runner.hpp"
#include "state/ending.hpp"
#include "state/state.hpp"
#include "tool/tool.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {


// One session to bring back: its runner's switches and what the person is
// told about it.
struct Comeback {
  std::string Session;
  std::string Tool;
  std::vector<std::string> Args;
  std::string Note;
};

// Whether the record was cut off: this bench's, open ("running" or
// "queued", no ending), and its runner not confirmed alive. Only the very
// process recorded (pid and start) counts as alive: a pid that another
// process has taken since, or a record without a readable start, does not.
// A run whose line in the stopped log follows the record's last write ended
// there: its runner could not store the ending.
bool cutOff(const std::string& session, const state::Record& record, const std::string& bench,
            const std::map<std::string, core::Time>& stopped) {
  if (!core::EqualFold(record.Get(state::key::kBench), bench)) return false;
  if (!record.Get(state::key::kEnded).empty()) return false;
  const std::string s = record.State();
  if (s != state::kRunning && s != state::kQueued) return false;
  if (state::EndedByStoppedLog(record, session, stopped)) return false;
  return !proc::Same(record.Get(state::key::kRunnerPid), record.Get(state::key::kRunnerStart));
}

// The switches that carry the session on, and the note for the person.
Comeback comebackOf(const std::string& session, const state::Record& record, const std::string& folder,
                    const benchfile::Config& bench, const std::string& bench_path) {
  Comeback c;
  c.Session = session;
  c.Tool = std::string(tool::Word(record.Get(state::key::kTool) == tool::Word(tool::Tool::kCodex)
                                      ? tool::Tool::kCodex
                                      : tool::Tool::kClaude));
  std::string worktree = record.Get(state::key::kWorktree);
  if (worktree.empty()) worktree = core::Join(bench.DevRoot, "wt-" + session);
  c.Args = {"run",      "--session", session,     "--tool",     c.Tool,   "--bench-file", bench_path,
            "--state",  record.Path, "--worktree", worktree, "--retry"};
  if (const std::string file = core::Join(folder, session + ".md"); fileExists(file))
    c.Args.insert(c.Args.end(), {"--session-file", file});
  const std::string& repo = record.Get(state::key::kRepo);
  if (!repo.empty()) {
    for (const auto& row : bench.Repos) {
      if (row && core::EqualFold(row->Repo, repo)) {
        c.Args.insert(c.Args.end(), {"--repo-path", row->AbsPath, "--repo", row->Repo});
        break;
      }
    }
  }
  const std::string& model = record.Get(state::key::kModel);
  c.Args.insert(c.Args.end(), {"--model", model.empty() ? std::string("default") : model});
  const std::string& effort = record.Get(state::key::kEffort);
  const bool own_effort = record.Get(state::key::kEffortSource) == "header" && !effort.empty();
  c.Args.insert(c.Args.end(), {"--effort", own_effort ? effort : std::string("default")});

  const std::string& waiting = record.Get(state::key::kWaiting);
  if (record.State() == state::kQueued && !waiting.empty() && !waiting.starts_with("usage limit")) {
    c.Args.insert(c.Args.end(), {"--wait-for", waiting});
    c.Note = "queued again behind " + waiting;
    return c;
  }
  std::string id;
  const std::string& attempt = record.Get(state::key::kAttempt);
  if (attempt.starts_with("codex:")) {
    id = attempt.substr(6);
  } else if (c.Tool == tool::Word(tool::Tool::kClaude)) {
    id = session;
  }
  if (!id.empty()) {
    c.Args.insert(c.Args.end(), {"--resume-id", id});
    c.Note = "its conversation resumed";
  } else {
    c.Note = "restarted, told where it stopped";
  }
  return c;
}

// The sessions folders: those of the bench's projects, then every
// "Code-Sessions" folder of the planning folder's entries not yet listed.
std::vector<std::string> sessionsFolders(std::vector<std::string> folders, const std::string& planning) {
  auto top = core::Folder::Open(planning);
  if (!top) return folders;
  std::vector<core::Folder::Entry> entries = top->Entries();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    const std::string path = core::Join(planning, entry.name, benchfile::kSessionsFolder);
    if (!core::IsDir(path)) continue;
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  }
  return folders;
}

// Starts the session's runner in a tab of `host`, else in the background
// with its output in the session's "-resume.log"; the error when neither
// started it.
Status start(const Comeback& c, const std::optional<effects::Host>& host, const std::string& self,
             const std::string& coding) {
  if (effects::OpenTab(host, c.Session, self, c.Args, coding)) return {};
  std::vector<std::string> args = c.Args;
  args.push_back("--headless");
  const std::string logs = TRY(effects::LogDir());
  TRY(effects::StartDetached(self, args, core::Join(logs, c.Session + "-resume.log"), coding));
  return {};
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int ResumeAfterReboot(const std::string& bench_path, bool dry_run) {
  const Result<std::string> found = benchfile::Find(bench_path);
  if (!found) return 0;
  const Result<std::shared_ptr<benchfile::Config>> read = benchfile::Read(*found);
  if (!read || !*read || (*read)->PlanningFolder.empty()) return 0;
  std::shared_ptr<benchfile::Config> base = *read;
  if (base->DevRoot.empty()) base->DevRoot = core::Dir(*found);
  benchfile::FillName(*base);
  if (!dry_run) portal::Ensure(*found);

  const projects::GateView view = projects::GateBench(*found, base);
  if (!view.Config) return 0;
  const benchfile::Config& bench = *view.Config;
  const std::vector<std::string> folders = sessionsFolders(view.Folders, base->PlanningFolder);

  const std::string self = core::SelfForChildren();
  const std::optional<effects::Host> host = effects::FindHost();
  const std::map<std::string, core::Time> stopped = state::StoppedMoments(base->DevRoot);
  for (const std::string& folder : folders) {
    for (const auto& [session, record] : state::ReadFolder(folder)) {
      if (!cutOff(session, record, base->Name, stopped)) continue;
      const Comeback c = comebackOf(session, record, folder, bench, *found);
      const std::string what = c.Session + " (" + c.Tool + "): ";
      if (dry_run) {
        ui::Println("would resume " + what + c.Note);
        continue;
      }
      if (Status started = start(c, host, self, base->DevRoot); !started) {
        ui::Println("could not resume " + what + started.error().message);
        continue;
      }
      ui::Println("resumed " + what + c.Note);
    }
  }
  return 0;
}

}  // namespace trelvik::runner
