#pragma once
// Network effects on the bench's clones and on GitHub: fetching `main` of
// several clones at once, fetching all of one clone, and one `gh issue`
// command with its own time-out. git and gh run through the prompt-free
// command runner; in test-fixture mode each is a record line instead.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace trelvik::effects {

// The outcome of one clone's fetch.
struct FetchResult {
  bool OK = false;    // git exited with status 0
  std::string Error;  // on failure, git's last error line (may be empty)

  bool operator==(const FetchResult&) const = default;
};

// Fetches `main` from `origin` in every clone at once (git fetch --quiet
// --no-tags origin main) and waits for all. One entry per distinct path, the
// path exactly as given. Test-fixture mode records each path under "fetch";
// the forced failure "fetch" fails them all with "fetch failed (test)".
std::map<std::string, FetchResult> GitFetches(const std::vector<std::string>& paths);

// Fetches every branch of the clone's `origin`, pruning deleted ones. True
// when git succeeded. Test-fixture mode records the path under "fetch".
bool GitFetchAll(const std::string& path);

// The outcome of a `gh issue` command.
struct IssueResult {
  int Code = 0;        // gh's exit code; 127 without gh; -1 after a time-out
  std::string Stdout;  // standard output as printed
  std::string Err;     // the last line of gh's error output
  bool TimedOut = false;  // this call's own time-out struck

  bool operator==(const IssueResult&) const = default;
};

// Runs gh with "issue" followed by `args`, and gives up after `timeout`
// (gh itself then runs to its end on its own). In test-fixture mode the
// arguments are recorded under "issue" and canned answers come back: the
// forced failures "issue-nogh", "issue-auth", "issue-timeout" and "issue"
// (in that order of precedence), the listing from the file
// TRELVIK_TEST_ISSUES (else "[]"), and a fixed address for "create".
IssueResult GhIssue(std::chrono::milliseconds timeout, const std::vector<std::string>& args);

namespace detail {
// The record line of issue arguments: joined by tabs, with "--body-file"
// and its file replaced by "--body" and the file's text, line feeds written
// as a backslash and "n".
std::string recordArgs(const std::vector<std::string>& args);
}  // namespace detail

}  // namespace trelvik::effects
