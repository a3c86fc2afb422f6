/*
 * Runs git and gh for the bench's clones and issues, and in test-fixture mode records each call
 * and returns canned results instead of running anything. GitFetches starts one git fetch per path
 * through the native command runner, then waits for each in turn and collects a map keyed by path.
 * GitFetchAll runs a single pruning fetch. GhIssue hands the gh run to a detached thread through a
 * shared promise, so the caller can stop waiting at its own time-out. recordArgs builds the
 * tab-joined record line for GhIssue's test branch.
 */
#include "effects/git.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "core/files.hpp"
#include "effects/effects.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::effects {
namespace {

constexpr std::string_view kIssueCreatedUrl = "https://github.com/Kelmora/Trelvik/issues/9999\n";
constexpr std::string_view kIssueAuthError =
    "To get started with GitHub CLI, please run:  gh auth login";

// Uses the file named by the ISSUES switch when it is set and readable; an empty switch and an
// unreadable file both fall back to an empty JSON array.
std::string IssueListing() {
  if (const std::string file = SwitchText("ISSUES"); !file.empty()) {
    if (auto data = core::ReadFile(file)) return *data;
  }
  return "[]";
}

// Records the arguments before anything else, so a call is logged even when a forced failure
// answers it. The failure checks run in a fixed order: with both "issue-nogh" and "issue-auth"
// forced, the 127 answer wins. Any subcommand other than "list" or "create", or no arguments at
// all, succeeds with empty output.
IssueResult GhIssueInTest(const std::vector<std::string>& args) {
  Record("issue", detail::recordArgs(args));
  if (Fails("issue-nogh")) return {127, "", "", false};
  if (Fails("issue-auth")) return {4, "", std::string(kIssueAuthError), false};
  if (Fails("issue-timeout")) return {-1, "", "", true};
  if (Fails("issue")) return {1, "", "HTTP 502 (test)", false};
  if (!args.empty() && args[0] == "list") return {0, IssueListing(), "", false};
  if (!args.empty() && args[0] == "create") return {0, std::string(kIssueCreatedUrl), "", false};
  return {0, "", "", false};
}

}  // namespace

std::map<std::string, FetchResult> GitFetches(const std::vector<std::string>& paths) {
  std::map<std::string, FetchResult> results;
  if (TestMode()) {
    // Read once, so every path in this call gets the same forced outcome.
    const bool fail = Fails("fetch");
    for (const std::string& path : paths) {
      Record("fetch", path);
      // Assigning by key means a path given twice keeps one entry but is recorded twice.
      results[path] = fail ? FetchResult{false, "fetch failed (test)"} : FetchResult{true, ""};
    }
    return results;
  }
  // Every fetch starts before the first is waited for, so the whole call
  // takes as long as the slowest clone.
  std::vector<nativecall::Call> calls;
  calls.reserve(paths.size());
  for (const std::string& path : paths) {
    calls.push_back(nativecall::StartIn(
        "", {}, "git", {"-C", path, "fetch", "--quiet", "--no-tags", "origin", "main"}));
  }
  // Waits in input order; a path given twice has its entry overwritten by the later fetch's
  // result.
  for (size_t i = 0; i < paths.size(); ++i) {
    const nativecall::Result& r = calls[i].Wait();
    results[paths[i]] = FetchResult{r.Code == 0, r.Err};
  }
  return results;
}

bool GitFetchAll(const std::string& path) {
  if (TestMode()) {
    Record("fetch", path);
    return !Fails("fetch");
  }
  return nativecall::Git(path, {"fetch", "--quiet", "--prune", "origin"}).Code == 0;
}

IssueResult GhIssue(std::chrono::milliseconds timeout, const std::vector<std::string>& args) {
  if (TestMode()) return GhIssueInTest(args);

  nativecall::Args full = {"issue"};
  full.insert(full.end(), args.begin(), args.end());
  // The run owns its own end of the hand-over, so when this call gives up at
  // its time-out the run still finishes on its own and nobody waits for it.
  auto done = std::make_shared<std::promise<nativecall::Result>>();
  std::future<nativecall::Result> outcome = done->get_future();
  // The thread captures `full` by value, so it keeps its own copy of the arguments after this
  // function returns.
  auto work = [done, full] { done->set_value(nativecall::Run("", {}, "gh", full)); };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to spare: the runner's own time-out still bounds it
  }
  // On a time-out the future is dropped unread, and the thread still fills the promise it co-owns.
  // After the synchronous fallback the result is already set, so this wait returns at once.
  if (outcome.wait_for(timeout) != std::future_status::ready) return {-1, "", "", true};
  nativecall::Result r = outcome.get();
  return {r.Code, std::move(r.Stdout), std::move(r.Err), false};
}

namespace detail {

// Example: {create, --body-file, f}, where f holds "a\nb\n", gives create, --body and a\nb\n
// joined by tabs, each line feed written as the two characters backslash and n. A "--body-file"
// with no path after it is kept as it is. An unreadable file gives "--body" with empty text.
std::string recordArgs(const std::vector<std::string>& args) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--body-file" && i + 1 < args.size()) {
      std::string body;
      if (auto data = core::ReadFile(args[i + 1])) {
        for (char c : *data) {
          if (c == '\n') {
            body += "\\n";
          } else {
            body += c;
          }
        }
      }
      pieces.emplace_back("--body");
      pieces.push_back(std::move(body));
      // Skips the file path, which has already been turned into the body.
      ++i;
      continue;
    }
    pieces.push_back(args[i]);
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\t';
    out += pieces[i];
  }
  return out;
}

}  // namespace detail
}  // namespace trelvik::effects
