/*
 * Starts the program's own `run` subcommand as a detached, headless runner for a prepared
 * execution, writes its output to a log named by session and start time, and records the child as
 * a pid plus start stamp. Every later check or signal is tied to that pair, so a reused pid is not
 * mistaken for the runner. After a restart, Find looks for the runner in three places, in order:
 * the worktree's writer lock, the session's state record, then a child of the recorded dispatcher.
 * Outcome combines the session record's state with the pull request facts, taken from the Facts
 * hook or `gh pr view`, into a result word and its evidence.
 */
#include "devwork/starter.hpp"

#include <charconv>
#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "nativecall/nativecall.hpp"
#include "proc/proc.hpp"
#include "state/state.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::devwork {

namespace {

// A single one of these words in the rollup makes Checks return "failed", whatever the other
// entries say.
bool IsFailWord(std::string_view w) {
  return w == "FAILURE" || w == "ERROR" || w == "CANCELLED" || w == "TIMED_OUT" || w == "ACTION_REQUIRED" ||
         w == "STARTUP_FAILURE";
}

// Any word that is in neither list, including an empty one, keeps Checks at "unknown" instead of
// "passed".
bool IsPassWord(std::string_view w) { return w == "SUCCESS" || w == "NEUTRAL" || w == "SKIPPED"; }

// Only a whole number above zero is kept after trimming: "0", "-3", "abc" and values past the
// int64 range all give nullopt. A missing or damaged RunnerPid therefore means no runner.
std::optional<std::int64_t> PositiveInt(std::string_view s) {
  s = core::TrimSpace(s);
  if (s.empty() || !IsInteger(s) || s.starts_with("-")) return std::nullopt;
  std::int64_t n = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc() || n <= 0) return std::nullopt;
  return n;
}

// Whether `args` run this program's `run` for `session`.
bool RunsSession(const std::vector<std::string>& args, const std::string& session) {
  bool run = false, named = false;
  // The scan starts at 1 to skip the program path. "run" may stand anywhere, and the session may
  // come as "--session=s1" or as "--session" followed by "s1".
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "run") run = true;
    if (args[i] == "--session=" + session) named = true;
    if (args[i] == "--session" && i + 1 < args.size() && args[i + 1] == session) named = true;
  }
  return run && named;
}

}  // namespace

// For example, session "s1" and execution "ex-1" give "s1 (remote ex-1)". Find compares against
// this whole text, never a part of it.
std::string WriterOwner(std::string_view session, std::string_view execution_id) {
  return std::string(session) + " (remote " + std::string(execution_id) + ")";
}

// The zero Time maps to the empty stamp, which is the value Child::Start uses for unknown.
std::string stamp(Time t) { return t == Time{} ? std::string() : proc::FormatStamp(t); }

Evidence DefaultEvidence() {
  Evidence e;
  e.Tests = "unknown";
  e.Artifact = "none";
  e.Deployment = "not_performed";
  e.Outcome = "unknown";
  return e;
}

bool evidenceComplete(const Evidence& e, const Work& work) {
  return e.Tests == "passed" && e.ResultRef && e.SourceCommit && e.Outcome == "complete" &&
         (!work.permissions.MergeSource || e.MergedPR);
}

// An empty list gives "unknown". Words are checked in order, and a fail word returns at once. For
// example, {"SUCCESS", "", "TIMED_OUT"} gives "failed", while {"SUCCESS", ""} gives "unknown"
// because the empty word is no pass word.
std::string Checks(const std::vector<std::string>& words) {
  if (words.empty()) return "unknown";
  bool all_pass = true;
  for (const std::string& w : words) {
    if (IsFailWord(w)) return "failed";
    all_pass = all_pass && IsPassWord(w);
  }
  return all_pass ? "passed" : "unknown";
}

PRFacts GhFacts(const std::string& repository, const std::string& branch) {
  const auto r = nativecall::Run("", {}, "gh",
                                 {"pr", "view", branch, "-R", repository, "--json",
                                  "number,state,mergeCommit,headRefOid,statusCheckRollup"});
  // A nonzero exit, for instance when the branch has no pull request, yields default facts with
  // Number 0.
  if (r.Code != 0) return PRFacts{};
  return ReadPRFacts(r.Stdout);
}

PRFacts ReadPRFacts(std::string_view gh_json) {
  // The text is made valid UTF-8 before parsing. A field holding bad bytes then just fails to
  // match: the test's "MER\xFFGED" state still yields Number 5, but Merged stays false.
  const auto doc = core::json::Document::Parse(core::ToValidUtf8(gh_json));
  if (!doc || !doc->Root().IsObject()) return PRFacts{};
  PRFacts got;
  std::vector<std::string> words;
  for (const auto& [key, m] : doc->Root().Members()) {
    if (key == "number") {
      // A number only counts if it is a positive whole number. -4 and 4.5 both leave Number at 0,
      // while the other fields are still read.
      if (auto n = m.Whole(); n && *n > 0) got.Number = *n;
    } else if (key == "state" && m.IsString()) {
      got.Merged = *m.Text() == "MERGED";
    } else if (key == "headRefOid" && m.IsString()) {
      got.HeadCommit = *m.Text();
    } else if (key == "mergeCommit") {
      if (auto oid = m.Find("oid"); oid && oid->IsString()) got.MergeCommit = *oid->Text();
    } else if (key == "statusCheckRollup") {
      for (const core::json::Value& entry : m.Items()) {
        std::string word;
        for (const auto& [k, inner] : entry.Members()) {
          // Conclusion and state are joined into one word. {"conclusion":"success","state":""}
          // becomes "SUCCESS" after upper-casing. An entry with neither field gives "", which
          // keeps the checks "unknown".
          if ((k == "conclusion" || k == "state") && inner.IsString()) word += *inner.Text();
        }
        words.push_back(core::AsciiUpper(word));
      }
    }
  }
  // Without a statusCheckRollup the word list stays empty, so Checks is "unknown".
  got.Checks = Checks(words);
  return got;
}

std::vector<std::string> RunnerStarter::Arguments(const Prepared& p, const Journal& j,
                                                  const std::string& lease_file) const {
  // The session goes in one word with its switch, so that no name can be
  // read as a switch of its own.
  return {"run",
          "--session=" + p.Session,
          "--tool",
          p.Tool,
          "--bench-file",
          BenchPath,
          "--session-file",
          p.BriefFile,
          "--prompt-file",
          p.PromptFile,
          "--repo-path",
          p.RepoPath,
          "--repo",
          p.Repo,
          "--worktree",
          p.Worktree,
          "--state",
          p.StatePath,
          "--base",
          p.Base,
          "--lease-file",
          lease_file,
          "--writer-owner",
          WriterOwner(p.Session, j.ExecutionID),
          "--notify",
          "none",
          "--headless"};
}

std::string RunnerStarter::LogName(const std::string& session, Time at) {
  return session + "-remote-" + core::Format(at, "20060102-150405", core::Zone::Local()) + ".log";
}

// The log goes in the effects log folder. The child starts in the repository path, with Env added
// to its environment.
trelvik::Result<Child> RunnerStarter::Start(const Prepared& p, const Journal& j, const std::string& lease_file) {
  const std::string dir = TRY(effects::LogDir());
  const std::string log = core::Join(dir, LogName(p.Session, std::chrono::system_clock::now()));
  const int pid = TRY(effects::StartDetachedReaped(Self, Arguments(p, j, lease_file), log, p.RepoPath, Env));
  if (pid <= 0) return Fail("the runner did not start");
  // The start time is read right away so later calls can confirm this is the same process. If it
  // cannot be read, Start stays empty.
  const auto start = proc::StartTime(pid);
  return Child{pid, start ? stamp(*start) : std::string()};
}

bool RunnerStarter::Alive(const Child& child) {
  // A pid of 0 or less stands for no child, so no process lookup is made for it.
  if (child.Pid <= 0) return false;
  return proc::Alive(std::to_string(child.Pid), child.Start).alive;
}

void RunnerStarter::Stop(const Child& child) {
  // Only a process whose start confirms it is signalled: a pid alone may
  // have been reused by another program.
  if (!Alive(child) || !proc::Same(std::to_string(child.Pid), child.Start)) return;
  // The descendants are listed before anything is signalled, then each is signalled in reverse of
  // that list, and the child last. A descendant is thus not left behind if the child ends first.
  const std::vector<int> below = proc::Descendants(static_cast<int>(child.Pid));
  for (auto it = below.rbegin(); it != below.rend(); ++it) (void)proc::Kill(*it);
  (void)proc::Kill(static_cast<int>(child.Pid));
  // Waits at most 50 × 200 ms = 10 s for the child to be gone, then returns either way. No
  // stronger signal follows.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!Alive(child)) return;
  }
}

std::optional<Child> RunnerStarter::Find(const Journal& j) {
  if (!j.Worktree.empty()) {
    // The owner exactly as the starter gave it: one execution's id may be
    // part of another's ("ex-1" of "ex-10").
    if (auto holder = writerlock::Read(DevRoot, j.Worktree);
        holder && holder->Owner == WriterOwner(j.Session, j.ExecutionID)) {
      Child c{holder->Pid, holder->Start};
      if (Alive(c)) return c;
    }
  }
  if (!j.StatePath.empty()) {
    if (auto rec = state::Read(j.StatePath)) {
      // The pid from the record must pass PositiveInt. RunnerStart is then checked by Alive
      // together with that pid.
      if (auto pid = PositiveInt(rec->Get("RunnerPid"))) {
        Child c{*pid, rec->Get("RunnerStart")};
        if (Alive(c)) return c;
      }
    }
  }
  // A child of the dispatcher that began the execution, only while that
  // dispatcher is surely the recorded process (its start confirmed, never
  // taken on the pid alone) and only a child that runs this session.
  if (j.DispatcherPid > 0 && !j.DispatcherStart.empty() &&
      proc::Same(std::to_string(j.DispatcherPid), j.DispatcherStart)) {
    auto snapshot = proc::Snapshot();
    // If the process list cannot be read, the search ends with no runner.
    if (!snapshot) return std::nullopt;
    for (const proc::Info& info : *snapshot) {
      if (info.Parent != j.DispatcherPid) continue;
      const auto start = proc::StartTime(info.Pid);
      // A child counts only if it started no earlier than 2 s before the journal's Updated time.
      // An older child of the dispatcher cannot be this execution's runner.
      if (!start || *start == Time{} || *start < j.Updated - std::chrono::seconds(2)) continue;
      auto args = proc::CommandLine(info.Pid);
      if (!args || !RunsSession(*args, j.Session)) continue;
      return Child{info.Pid, stamp(*start)};
    }
  }
  return std::nullopt;
}

std::pair<std::string, Evidence> RunnerStarter::Outcome(const Journal& j) {
  std::string session_state;
  if (auto rec = state::Read(j.StatePath)) session_state = rec->State();
  // The session name doubles as the branch name.
  const PRFacts facts = Facts ? Facts(j.Work.Repository, j.Session) : GhFacts(j.Work.Repository, j.Session);
  Evidence e = DefaultEvidence();
  // Test results are taken only when a pull request exists. Without one, Tests stays "unknown".
  if (facts.Number > 0) {
    e.Tests = facts.Checks;
    if (facts.Merged) e.MergedPR = facts.Number;
  }
  // Only a 40-character commit is accepted. When the request is merged, its merge commit is
  // preferred over the head commit.
  if (facts.Merged && facts.MergeCommit.size() == 40) {
    e.SourceCommit = facts.MergeCommit;
  } else if (facts.HeadCommit.size() == 40) {
    e.SourceCommit = facts.HeadCommit;
  }
  const std::string partial_or_unknown = e.SourceCommit ? "partial" : "unknown";
  if (session_state == "stopped") {
    e.Outcome = partial_or_unknown;
    return {"cancelled", e};
  }
  if (session_state == "finished") {
    Evidence complete = e;
    complete.ResultRef = j.Work.BriefPath;
    complete.Outcome = "complete";
    // A finished run succeeds only if the completed evidence passes evidenceComplete. For example,
    // an open pull request when merging is allowed has no MergedPR, so the result is "failed" with
    // outcome "partial", though ResultRef is still set.
    if (evidenceComplete(complete, j.Work)) return {"succeeded", complete};
    e.ResultRef = j.Work.BriefPath;
    e.Outcome = "partial";
    return {"failed", e};
  }
  // Any other state falls through to "failed". That includes "pr-open", or an empty state when
  // there is no record.
  e.Outcome = partial_or_unknown;
  return {"failed", e};
}

}  // namespace trelvik::devwork
