#pragma once
// The runner child of a remote execution: the program's own `run`
// subcommand started detached and headless for a prepared execution; whether
// it still runs, stopping it, finding it again after a restart, and judging
// how its run ended from the session's state record and the facts of the
// session's pull request.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "devwork/journal.hpp"
#include "devwork/local.hpp"

namespace trelvik::devwork {

// One started runner.
struct Child {
  std::int64_t Pid = 0;  // 0 or less: none
  std::string Start;     // "2006-01-02T15:04:05.0000000Z" in UTC; empty when unknown
};

// The process stamp of `t`; empty for the zero time.
std::string stamp(Time t);

// The facts of a branch's pull request.
struct PRFacts {
  std::int64_t Number = 0;
  bool Merged = false;
  std::string MergeCommit;
  std::string HeadCommit;
  std::string Checks = "unknown";  // "passed", "failed" or "unknown"
};

// The facts of branch `branch` in `repository` through `gh pr view`; empty
// with Checks "unknown" whenever they cannot be had.
PRFacts GhFacts(const std::string& repository, const std::string& branch);
// The facts in the JSON text `gh pr view --json` prints; empty with Checks
// "unknown" when the text is not a JSON object.
PRFacts ReadPRFacts(std::string_view gh_json);
// The checks word of a statusCheckRollup list of (conclusion + state) words.
std::string Checks(const std::vector<std::string>& words);

// Whether the evidence makes a run a success: tests passed, a source commit
// and a result reference, outcome complete, and a merged pull request when
// the work allows merging.
bool evidenceComplete(const Evidence& e, const Work& work);

// The owner a runner of execution `execution_id` takes the worktree's writer
// lock as: "<session> (remote <execution id>)".
std::string WriterOwner(std::string_view session, std::string_view execution_id);

// Starts, finds, watches and stops runner children.
class Starter {
 public:
  virtual ~Starter() = default;
  virtual bool Alive(const Child& child) = 0;
  virtual std::optional<Child> Find(const Journal& journal) = 0;
  virtual std::pair<std::string, Evidence> Outcome(const Journal& journal) = 0;
  virtual trelvik::Result<Child> Start(const Prepared& prepared, const Journal& journal,
                                       const std::string& lease_file) = 0;
  virtual void Stop(const Child& child) = 0;
};

class RunnerStarter final : public Starter {
 public:
  std::string Self;       // the program to start
  std::string BenchPath;  // BENCH.md
  std::string DevRoot;    // the coding folder
  std::vector<std::string> Env;  // added to the child's environment
  std::function<PRFacts(const std::string& repository, const std::string& branch)> Facts;  // GhFacts when empty

  bool Alive(const Child& child) override;
  std::optional<Child> Find(const Journal& journal) override;
  std::pair<std::string, Evidence> Outcome(const Journal& journal) override;
  trelvik::Result<Child> Start(const Prepared& prepared, const Journal& journal,
                               const std::string& lease_file) override;
  void Stop(const Child& child) override;

  // The child's arguments after the program.
  std::vector<std::string> Arguments(const Prepared& prepared, const Journal& journal,
                                     const std::string& lease_file) const;
  // The runner log of a start at `at`.
  static std::string LogName(const std::string& session, Time at);
};

// The evidence of a run that never happened: tests "unknown", artifact
// "none", deployment "not_performed", outcome "unknown".
Evidence DefaultEvidence();

}  // namespace trelvik::devwork
