/*
 * Runs one repair pass over a bench: each fix step looks for one kind of fault, announces it
 * through a shared fixer, tries the repair and reports the outcome beneath. The fixer counts
 * announced faults and failed repairs, and close turns those counts into the exit status, so every
 * step must use the same instance. fixFlow calls the steps in a fixed order and skips those whose
 * inputs are empty. With a dry run it prints the check report instead of changing anything.
 */
#include "machine/fix.hpp"

#include <unistd.h>

#include <cerrno>

#include "benchfile/bench.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "effects/repo.hpp"
#include "machine/banner.hpp"
#include "machine/install.hpp"
#include "machine/profile.hpp"
#include "machine/records.hpp"
#include "machine/signin.hpp"
#include "machine/terminalpath.hpp"
#include "machine/tools.hpp"
#include "machine/wterminal.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// rmdir fails on a folder that is not empty, so a folder that gained files since it was looked at
// is kept and its errno is reported.
Status removeEmpty(const std::string& folder) {
  if (::rmdir(folder.c_str()) != 0) return Fail(Error::FromErrno("could not remove " + folder, errno));
  return {};
}

}  // namespace

void fixer::announce(std::string_view text) {
  ++problems_;
  ui::Println(ui::Act(text));
}

void fixer::say(std::string_view text) { ui::Println("  " + std::string(text)); }

// Prints its own warning; failedQuietly is for callers whose callee has already printed one.
void fixer::failed(std::string_view text) {
  ++failures_;
  say(ui::Warn(text));
}

// There are three outcomes. With no fault announced it prints the all-clear line and returns 0.
// With every fault repaired it prints nothing and returns 0. Otherwise it prints one summary, e.g.
// failures_ 1 gives "1 problem could not be repaired - see above.", and returns 1.
int fixer::close() const {
  if (problems_ == 0) {
    ui::Println("Nothing to fix: tools, PATH, Terminal profile, sign-ins, records and worktrees are all in order.");
    return 0;
  }
  if (failures_ == 0) return 0;
  ui::Println(ui::Warn(plural(failures_, "problem") + " could not be repaired - see above."));
  return 1;
}

// A tool is handled only when LocateAll saw a dead link and no working copy; a tool with a working
// copy further along PATH keeps its dead link untouched.
void fixToolLinks(fixer& f, bool ask, Os os) {
  const std::map<std::string, Found> found = LocateAll(os);
  for (const Spec& spec : Catalogue()) {
    const std::string name(spec.Name);
    auto it = found.find(name);
    if (it == found.end() || it->second.Broken.empty() || !it->second.Path.empty()) continue;
    const std::string& link = it->second.Broken;
    f.announce(name + ": " + link + " points at a missing file");
    if (::unlink(link.c_str()) == 0) fixer::say("removed the dead link " + link);
    if (const Found again = Locate(name, os); !again.Path.empty()) {
      fixer::say(name + " is now found at " + again.Path);
      continue;
    }
    // Install prints its own warning, so the failure is only counted here.
    if (!Install(spec, ask, fixer::say, nullptr, os)) f.failedQuietly();
  }
}

void fixSignIns(fixer& f, const Env& e, const std::string& coding, bool ask, Os os) {
  // Adapts Env::Read to the (answer, answered) pair SignIn expects; no reader, or no answer,
  // becomes ("", false).
  const Ask read = [&e](std::string_view prompt) -> std::pair<std::string, bool> {
    std::optional<std::string> answer = e.Read ? e.Read(prompt) : std::nullopt;
    if (!answer) return {"", false};
    return {std::move(*answer), true};
  };
  for (const Spec& spec : Catalogue()) {
    const std::string name(spec.Name);
    if (spec.SignIn.empty() || Locate(name, os).Path.empty()) continue;
    if (SignInProblem(name, coding, name == "gh", os).empty()) continue;
    f.announce(name + " is not signed in");
    // Without someone to ask, the fault is announced but not counted as a failure, so close can
    // still return 0.
    if (!ask) {
      fixer::say("sign-in needs you at a terminal: reply fix there");
      continue;
    }
    if (!SignIn(spec, read, fixer::say)) f.failedQuietly();
  }
}

void fixPath(fixer& f, const std::string& coding, Os os) {
  const std::vector<std::string> missing = pathMissing(coding, os);
  if (missing.empty()) return;
  f.announce("not on PATH: " + core::JoinWords(shortPaths(missing), ", "));
  const PathChange change = addPath(coding, os);
  // Notes are printed before the status is checked, so whatever addPath reported still shows when
  // it fails.
  for (const std::string& note : change.notes) fixer::say(note);
  if (!change.status) {
    f.failed("could not change PATH: " + change.status.error().message);
    return;
  }
  fixer::say(pathNextStep(pathMode(os)));
}

void fixWindowsTerminal(fixer& f, const std::string& coding, Os os) {
  if (os != Os::Windows || wtExe(os).empty()) return;
  if (fragmentState(coding, os) == "missing") {
    f.announce("the Perchwick Windows Terminal profile is missing");
    const WtWrite w = writeFragment(coding, os);
    for (const std::string& line : w.lines) fixer::say(line);
    if (!w.status) f.failed("could not write " + fragmentFile(os) + ": " + w.status.error().message);
  }
  // This check is independent of the fragment check above: a fragment written just now is usually
  // not loaded yet, so both messages can appear in one pass. This one is advice only and never
  // counts a failure.
  if (const ProfileLoaded loaded = profileLoaded(os); loaded.known && !loaded.loaded) {
    f.announce("Windows Terminal has not loaded the Perchwick profile yet");
    fixer::say("Close every Windows Terminal window - Terminal reads its profiles only when it starts - then open it again.");
    fixer::say("The Perchwick entry in the Start menu works meanwhile.");
  }
}

void fixLeftovers(fixer& f, const std::string& benchPath, const benchfile::Config* bench, const std::string& coding,
                  const context::Context& ctx) {
  const std::vector<std::string> folders = sessionFolders(benchPath, bench);
  for (const state::Record& record : goneRecords(folders, benchfile::NameOf(bench))) {
    f.announce(record.Get("Session") + " says " + record.State() + ", but its runner and tool are gone");
    if (markStopped(record, ctx)) {
      fixer::say("marked it stopped; reply retry to carry it on");
    } else {
      f.failed("could not rewrite " + record.Path);
    }
  }
  // An entry with an empty Repo is a folder git does not know, so removeEmpty takes it down; the
  // others go through git.
  for (const leftWorktree& left : leftWorktrees(coding, folders)) {
    f.announce("worktree left behind: " + left.Path + " (" + left.Why + ")");
    // git refuses a worktree with changes, and rmdir a folder that is no
    // longer empty, so nothing that arrived since the look is lost.
    Status removed = !left.Repo.empty() ? effects::RemoveWorktree(left.Repo, left.Path) : removeEmpty(left.Path);
    if (!removed) {
      f.failed("could not remove it: " + removed.error().message);
    } else {
      fixer::say("removed it");
    }
  }
}

int fixFlow(const CheckInput& in, bool dryRun, const context::Context& ctx, Os os) {
  if (dryRun) {
    const int status = checkReport(in, os);
    ui::Println("That was a dry run: nothing was changed.");
    return status;
  }
  // Asking needs an interactive, unrelayed session with a reader; otherwise installers and
  // sign-ins must not prompt.
  const bool ask = in.Work.Interactive && !in.Work.Relayed && in.Work.Read;
  fixer f;
  // Tool links run before sign-ins because fixSignIns skips tools it cannot locate; a tool
  // installed here has its sign-in checked in the same pass.
  fixToolLinks(f, ask, os);
  if (!in.Coding.empty()) fixPath(f, in.Coding, os);
  if (!in.Coding.empty()) fixWindowsTerminal(f, in.Coding, os);
  if (in.Bench != nullptr && !in.BenchPath.empty()) fixLeftovers(f, in.BenchPath, in.Bench, in.Coding, ctx);
  fixSignIns(f, in.Work, in.Coding, ask, os);
  return f.close();
}

}  // namespace trelvik::machine
