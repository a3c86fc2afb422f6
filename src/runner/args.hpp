#pragma once
// The `run` switches: everything a runner process is told about its session
// on its command line. Every process that starts a runner writes these
// switches and the runner reads them back into one `Args` record.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace trelvik::runner {

// How long a waiter pauses between two checks when no usable --wait-poll
// was given, in seconds.
inline constexpr int kDefaultWaitPoll = 60;

struct Args {
  std::string Session;        // --session
  std::string Tool;           // --tool: "claude" or "codex"
  std::string BenchFile;      // --bench-file: the bench's BENCH.md
  std::string SessionFile;    // --session-file: the session's brief
  std::string PromptFile;     // --prompt-file: the first-message file
  std::string NoteFile;       // --note-file: the retry note
  std::string RepoPath;       // --repo-path: the clone the worktree belongs to
  std::string Repo;           // --repo: the repository as the bench names it
  std::string Worktree;       // --worktree
  std::string StatePath;      // --state: the session's state record
  std::string Model;          // --model: "default" for the tool's own choice
  std::string Effort;         // --effort: "default" for the tool's own choice
  std::string ModelNote;      // --model-note
  std::string PreflightNote;  // --preflight-note
  std::vector<std::string> WaitFor;  // --wait-for: sessions waited for, in order
  int WaitPoll = kDefaultWaitPoll;   // --wait-poll: seconds between a waiter's checks
  std::string SameRepoAs;     // --same-repo-as: the session ahead in the same repository
  std::string SameRepoState;  // --same-repo-state: that session's state record
  bool Attended = false;      // --attended: a person runs the session
  bool Headless = false;      // --headless: no terminal, started in the background
  bool Retry = false;         // --retry
  bool Resume = false;        // --resume
  std::string Base;           // --base: the base of a new worktree branch
  std::string LeaseFile;      // --lease-file
  std::string WriterOwner;    // --writer-owner: owner text of the writer lock
  std::string ResumeID;       // --resume-id: the conversation a retry carries on
  std::string Notify;         // --notify: the notice channel ("none": no desktop notice)
  bool HasModel = false;      // --model was given, even empty
  bool HasEffort = false;     // --effort was given, even empty

  bool operator==(const Args&) const = default;
};

// The switches of one `run` command line as the program's switch grammar
// parsed them: keys without dashes, lower-cased ("benchfile").
struct Switches {
  std::map<std::string, std::string, std::less<>> Values;  // switches with a value
  std::set<std::string, std::less<>> Flags;                // boolean switches given
  std::vector<std::string> Positional;                     // plain words, in order
};

// The record the switches describe. Values are taken unchanged; unknown
// switches are ignored; a missing --wait-poll, or one that is not a whole
// decimal number, gives kDefaultWaitPoll; the first plain word names the
// session when --session is missing or empty. The caller refuses an empty
// Session.
Args ArgsFrom(const Switches& switches);

// The text "trelvik run" prints, with status 2, when no session is named.
inline constexpr const char* kNeedsSession = "trelvik run needs a session name.";
// The exit status of that refusal.
inline constexpr int kUsageStatus = 2;

}  // namespace trelvik::runner
