// The attended run: a person runs the coding tool at the keyboard in the
// session's worktree. The runner shows what is about to run, records the
// session as "attended" and waits for the tool; it writes no ending.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "models/models.hpp"
#include "plan/words.hpp"
#include "runner/runner.hpp"
#include "runner/worktree.hpp"
#include "ui/console.hpp"

namespace trelvik::runner {
namespace {

// Runs stty with `arg` on this process's terminal (standard input). stty
// stays in our process group: changing the settings from another group
// would stop it with SIGTTOU. nullopt when it could not run or failed.
std::optional<std::string> Stty(const std::string& arg) {
  const std::optional<std::string> program = core::LookPath("stty");
  if (!program) return std::nullopt;
  core::RunOptions run;
  run.spawn.program = *program;
  run.spawn.args = {arg};
  run.spawn.in = core::StdStream::Inherit();
  run.spawn.out = core::StdStream::Pipe();
  run.spawn.err = core::StdStream::Null();
  run.spawn.group = core::ProcessGroup::kInherit;
  run.timeout = std::chrono::seconds(10);
  auto done = core::Run(run);
  if (!done || !done->status.Success()) return std::nullopt;
  return std::move(done->out);
}

}  // namespace

int R::attended() {
  const std::vector<std::string> words = plan::AttendedArgs(A.Tool, A.Session, A.Model, A.Effort);
  std::string launcher;
  if (!A.SessionFile.empty()) {
    if (auto text = core::ReadFile(A.SessionFile)) launcher = briefLauncher(*text, A.Tool);
  }

  // Words that a shell would not read back unchanged are shown quoted, so
  // the line can be pasted safely; ordinary words show as they are.
  ui::Println();
  ui::Println("ATTENDED : " + A.Session);
  ui::Println("file     : " + A.SessionFile);
  ui::Println("worktree : " + A.Worktree + "   branch " + A.Session);
  ui::Println("command  : " + core::PasteWord(Bin) + " (interactive, attended) " + core::PasteLine(words));
  ui::Println("model    : " + models::FormatModelEffort(A.Model, A.Effort));
  ui::Println();
  ui::Println("--- launcher text ---");
  if (!launcher.empty()) ui::Println(launcher);
  ui::Println("--- end launcher text ---");
  ui::Println();

  // An attended session has no transcript.
  record.Set(state::key::kTranscript, "");
  record.Write(state::kAttended, "");

  std::vector<std::string> args = words;
  if (!launcher.empty()) args.push_back(launcher);
  const int status = runInteractive(Bin, args, A.Worktree, {}, nullptr);

  RemoveFinished(devRoot(), A.RepoPath, A.Worktree);
  return status;
}

std::function<void()> keepConsole() {
  if (!ui::StdinIsTerminal()) return [] {};
  const std::optional<std::string> saved = Stty("-g");
  if (!saved) return [] {};
  std::string settings(core::TrimSpace(*saved));
  if (settings.empty()) return [] {};
  return [settings = std::move(settings)] { Stty(settings); };
}

}  // namespace trelvik::runner
