// The preflight checks of a start, the parallel remote check of the
// clones, and the soft-refusal countdown line.

#include "plan/preflight.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "benchfile/bench.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/layout.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "effects/fixture.hpp"
#include "fit/fit.hpp"
#include "state/ending.hpp"
#include "toolcfg/ready.hpp"

namespace trelvik::plan {
namespace {

// Bytes in a gibibyte, used only to show free space with one decimal: 536870912 bytes prints as
// "0.5".
constexpr double kGiB = 1073741824.0;

// What the start measures once and applies to every item alike.
struct Shared {
  std::string coding;       // the coding folder
  std::int64_t free = -1;   // free bytes under it; -1 when not measured
  bool ghFailed = false;    // gh's sign-in failed at its last check
  // Keyed by clone path so that every item on the same clone finds the same line; clones that read
  // fine have no entry.
  std::map<std::string, std::string> unreachable;  // clone path -> remote line
};

// True only when the cache's Status value is exactly "failed", compared case-sensitively. An empty
// coding folder, a missing or unreadable cache, or any other status means the check passes.
bool ghFailedAtLastCheck(const std::string& coding) {
  if (coding.empty()) return false;
  const auto cache = state::ReadKeyFile(benchfile::Layout(coding).GhAuth());
  if (!cache) return false;
  auto status = cache->find("Status");
  return status != cache->end() && status->second == "failed";
}

// A missing path, an empty path or a plain file all count as unreachable; only a directory that
// stat can read passes.
bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Example: Blocked "needs macOS - this bench is Linux" and Better "macos" give "cannot run on this
// bench: needs macOS - this bench is Linux - start it on a macOS bench"; with no Better the hint
// is left off.
std::string fitLine(const fit::Result& fit) {
  std::string line = "cannot run on this bench: " + fit.Blocked;
  if (!fit.Better.empty()) line += " - start it on a " + fit::DisplayName(fit.Better) + " bench";
  return line;
}

// Every line of one item, in the order of the checks.
std::vector<std::string> check(const Shared& shared, const Item& item) {
  // Each check adds at most one line, and the order of the checks below is the order the person
  // reads them in.
  std::vector<std::string> lines;
  const board::Session& s = *item.S;

  if (Status signed_in = toolcfg::SignedIn(item.Tool); !signed_in) lines.push_back(std::move(signed_in).error().message);
  if (shared.ghFailed) lines.push_back("gh not signed in at the last check \u2014 reply setup to sign in");
  // -1 means the space was not measured, so the check passes; otherwise anything under the floor
  // is refused, and 1073741823 bytes still prints as "1.0" because of rounding.
  if (shared.free >= 0 && shared.free < kFreeFloor)
    lines.push_back(fmt::format("{:.1f} GB free under {} \u2014 1 GB is the least a worktree is started with",
                                static_cast<double>(shared.free) / kGiB, shared.coding));
  if (!s.Fit.Blocked.empty()) lines.push_back(fitLine(s.Fit));
  if (!isFolder(s.Folder)) lines.push_back("the planning folder is not reachable (" + s.Folder + ")");
  // Items whose RepoPath is empty or not yet a clone were never asked about, so they find no entry
  // here.
  if (auto remote = shared.unreachable.find(item.RepoPath); remote != shared.unreachable.end())
    lines.push_back(remote->second);
  return lines;
}

// The clones to ask about: each existing clone once, in item order. A clone
// that does not exist yet is cloned by its runner later.
std::vector<std::string> distinctClones(const std::vector<ItemPtr>& items) {
  std::vector<std::string> clones;
  std::set<std::string> seen;
  for (const ItemPtr& item : items) {
    const std::string& path = item->RepoPath;
    // The path is marked seen before the clone test, so a path that is not a clone is tested only
    // once.
    if (path.empty() || seen.contains(path)) continue;
    seen.insert(path);
    if (benchfile::IsClone(path)) clones.push_back(path);
  }
  return clones;
}

// Removes one leading copy of the prefix at most; text without it comes back unchanged.
std::string_view cutPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// What the person can do about a failed remote read.
std::string_view hintFor(std::string_view reason) {
  // The authentication pattern is tried first, so a text that matches both gets the sign-in hint.
  // For example, "unable to access ...: error: 403" matches "unable to access" for the network
  // hint but "403" for authentication.
  static const re2::RE2 authentication(
      R"((?i)terminal prompts disabled|could not read (Username|Password)|Authentication failed|Invalid username|\b40[13]\b|Permission denied|Repository not found)");
  static const re2::RE2 network(R"((?i)could not resolve|timed out|unable to access|connection|network)");
  const re2::StringPiece text(reason.data(), reason.size());
  if (re2::RE2::PartialMatch(text, authentication)) return "run gh auth setup-git (or sign git in to GitHub), then try again";
  if (re2::RE2::PartialMatch(text, network)) return "check the network, then try again";
  return "run git ls-remote origin in that clone to see why";
}

}  // namespace

// Measures the start-wide facts once, including one parallel git read per distinct clone, then
// runs the checks on each item. Ready and Blocked keep the input order, and one item's failure
// leaves the others alone.
Checked Preflight(const Env& env, const std::vector<ItemPtr>& items) {
  Shared shared;
  // With no bench the coding folder is empty, and ghFailedAtLastCheck then reports no failure.
  shared.coding = env.Bench ? env.Bench->DevRoot : std::string();
  shared.free = effects::FreeBytes(shared.coding);
  shared.ghFailed = ghFailedAtLastCheck(shared.coding);
  shared.unreachable = Reach(items);

  Checked checked;
  for (const ItemPtr& item : items) {
    std::vector<std::string> lines = check(shared, *item);
    if (lines.empty()) {
      checked.Ready.push_back(item);
    } else {
      checked.Blocked.push_back({item, std::move(lines)});
    }
  }
  return checked;
}

// Only the first soft refusal whose Kind is the effort kind makes a line; model refusals and later
// effort refusals are ignored.
std::string SoftMessage(const Item& item) {
  for (const models::Soft& soft : item.Soft) {
    if (soft.Kind != models::kEffort) continue;
    return "Effort '" + soft.Value + "' isn't an effort " + item.Tool + " takes. Starting at " +
           models::EffortText(item.Effort, item.Tool);
  }
  return {};
}

// Each clone gets kReachLimit (20 s) to answer.
std::map<std::string, std::string> Reach(const std::vector<ItemPtr>& items) {
  return detail::reach(items, kReachLimit);
}

// A timeout wins over the exit code: code 0 with TimedOut set still gives the timeout line.
std::string ReachLine(std::string_view name, std::chrono::seconds limit, const nativecall::Result& result) {
  if (result.Code == 0 && !result.TimedOut) return {};
  if (result.TimedOut)
    return fmt::format("git did not answer for {} within {} s \u2014 check the network, then gh auth status", name,
                       limit.count());

  // Trimming comes before the prefix cuts, and "fatal: " is cut before "error: ". So "  fatal:
  // error: x  " becomes "x", while "error: fatal: x" keeps "fatal: x", and a bare "fatal: " trims
  // to "fatal:" and stays.
  std::string_view reason = core::TrimSpace(result.Err);
  reason = cutPrefix(reason, "fatal: ");
  reason = cutPrefix(reason, "error: ");
  std::string why(reason);
  // Only an empty reason falls back to the exit code, where code 127 is read as a missing git.
  if (why.empty())
    why = result.Code == 127 ? "git is not installed" : fmt::format("git ls-remote exited with code {}", result.Code);
  // The hint is matched against the final wording, fallback text included; "git is not installed"
  // matches neither pattern and gets the generic hint.
  return fmt::format("git cannot read {} here: {} \u2014 {}", name, why, hintFor(why));
}

namespace detail {

// Runs one bounded git ls-remote per distinct existing clone, each on its own thread, and collects
// the failure lines under a mutex.
std::map<std::string, std::string> reach(const std::vector<ItemPtr>& items, std::chrono::milliseconds limit) {
  std::map<std::string, std::string> lines;
  const std::vector<std::string> clones = distinctClones(items);
  if (clones.empty()) return lines;

  // Built once and shared read-only by every thread; it is the current environment passed through
  // CleanToolEnv.
  const nativecall::Env env = effects::CleanToolEnv(core::CurrentEnviron());
  // Truncates for display: a 1000 ms limit is reported as "1 s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  std::mutex mu;
  auto ask = [&](const std::string& clone) {
    const nativecall::Result result =
        nativecall::RunBounded(limit, env, "git", {"-C", clone, "ls-remote", "--quiet", "origin", "HEAD"});
    // The name comes from the clone's slug and may be empty, which leaves two spaces in the line.
    std::string line = ReachLine(benchfile::SlugForPath(clone), seconds, result);
    if (line.empty()) return;
    std::lock_guard lock(mu);
    lines.emplace(clone, std::move(line));
  };

  std::vector<std::jthread> tasks;
  tasks.reserve(clones.size());
  for (const std::string& clone : clones) {
    try {
      // The thread holds a reference into `clones`, which outlives every task because the tasks
      // are joined before returning.
      tasks.emplace_back(ask, std::cref(clone));
    } catch (const std::system_error&) {
      // When no thread can be made, this clone is asked on the calling thread, which still takes
      // the lock the same way.
      ask(clone);  // no thread to spare: ask here, the check only takes longer
    }
  }
  // Destroying the jthreads joins them; it must happen before `lines` is returned, because the
  // threads write into it and capture these locals by reference.
  tasks.clear();  // joins every task
  return lines;
}

}  // namespace detail
}  // namespace trelvik::plan
