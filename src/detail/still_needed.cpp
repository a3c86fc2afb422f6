// Whether a row is still worth running: fact lines from files and git, and
// a verdict chosen by a fixed order of precedence.

#include <re2/re2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "brief/brief.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "detail/detail.hpp"
#include "state/keys.hpp"
#include "state/state.hpp"

namespace trelvik::detail {
namespace {

// The row's clone, "" when it has no Repos row.
std::string cloneOf(const board::Session& row) { return row.RepoCfg ? row.RepoCfg->AbsPath : ""; }

// Gives the main ref recorded for the clone, or "" when there is none. Either an empty clone or an
// empty main skips both git checks below.
std::string mainOf(const Context& ctx, const std::string& clone) {
  const auto it = ctx.Main.find(clone);
  return it == ctx.Main.end() ? "" : it->second;
}

// Path words lower-cased, one trailing "/" removed.
std::vector<std::string> lower(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string p = core::AsciiLower(path);
    // Dropping one trailing slash makes "Src/" and "src" lower to the same word.
    if (p.ends_with('/')) p.pop_back();
    out.push_back(std::move(p));
  }
  return out;
}

// Only a count of exactly 1 drops the "s", so 0 gives "s".
std::string plural(size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Fact lines are added in a fixed order: age, finished, prerequisites, stopped wait, work on main,
// newer briefs, branch ahead and open pull request. Each section only adds lines or sets a flag.
// The verdict at the end reads those flags by precedence, so the first flag that applies wins,
// whatever order the lines appeared in.
Needed StillNeeded(const board::Board& b, const board::Session& row, const Context& ctx) {
  Needed out;
  std::vector<std::string>& lines = out.Lines;
  const state::Record* record = row.RecordPtr();
  const int n = row.Number;

  // ctx.Finished holds lower-cased names, so every lookup lower-cases first.
  const bool finished = ctx.Finished.contains(core::AsciiLower(row.Name)) || row.State == "merged";
  const std::optional<core::Time> staged = detail::stagedTime(row);
  if (staged) lines.push_back(detail::stagedWords(*staged, b.Clock->Now()));
  if (finished) lines.emplace_back("already finished — reply tidy");

  // Prerequisites.
  std::string waiting_for;
  // gone is set only by an After name that is neither finished, nor a row on the board, nor
  // covered by a gate code that means the check could not tell.
  bool gone = false;
  for (const std::string& name : row.AfterNames) {
    const auto loaded = b.ByName.find(name);
    const auto gate = b.Gate.find(name);
    const gate::Verdict* verdict = gate == b.Gate.end() ? nullptr : &gate->second;
    if ((verdict && verdict->Finished) || ctx.Finished.contains(core::AsciiLower(name))) {
      lines.push_back("after " + name + ": finished");
      continue;
    }
    // Only the first unfinished prerequisite is kept for the verdict, but each one gets its own
    // line.
    const std::string why = verdict && !verdict->Why.empty() ? " — " + verdict->Why : "";
    if (loaded != b.ByName.end()) {
      const board::Session& other = *loaded->second;
      std::string text = other.Label;
      // A prerequisite without a positive row number is shown by its label alone, with no retry
      // hint.
      if (other.Number > 0) {
        text = fmt::format("row {}, {}", other.Number, other.Label);
        if (b.Retryable(other)) text += fmt::format(" — reply retry {} and this one follows", other.Number);
      }
      lines.push_back("after " + name + ": " + text + why);
      if (waiting_for.empty()) waiting_for = name;
      continue;
    }
    if (verdict && (verdict->Code == "noclone" || verdict->Code == "fetch" || verdict->Code == "noresult" ||
                    verdict->Code == "gh")) {
      lines.push_back("after " + name + ": not finished" + why);
      if (waiting_for.empty()) waiting_for = name;
      continue;
    }
    lines.push_back(fmt::format(
        "waits for {}, which no longer exists — it will never start; reply drop {} or fix its After:", name, n));
    gone = true;
  }

  // A wait that stopped while its prerequisite went on to finish.
  if ((row.State == "no-heartbeat" || row.State == "stopped") && record != nullptr) {
    // The Waiting value is normalised so that commas and whitespace both split it: "a, b c"
    // becomes "a,b,c". The After names are added to these pieces, and each one that has since
    // finished is listed once.
    static const RE2 separators(R"([,\s]+)");
    std::string waiting = record->Get(state::key::kWaiting);
    RE2::GlobalReplace(&waiting, separators, ",");
    std::vector<std::string> pieces;
    for (std::string_view piece : core::Split(waiting, ',')) pieces.emplace_back(piece);
    pieces.insert(pieces.end(), row.AfterNames.begin(), row.AfterNames.end());
    std::vector<std::string> done;
    for (const std::string& piece : pieces) {
      if (piece.empty() || !ctx.Finished.contains(core::AsciiLower(piece))) continue;
      if (std::find(done.begin(), done.end(), piece) == done.end()) done.push_back(piece);
    }
    if (!done.empty()) {
      // An Updated stamp that cannot be parsed reads as "an unknown time".
      const auto updated = benchfile::ParseStamp(record->Get(state::key::kUpdated));
      lines.push_back(fmt::format("its wait stopped at {}; {} has since finished — go starts it",
                                  updated ? benchfile::FormatWhen(*updated) : "an unknown time",
                                  core::JoinWords(done, ", ")));
    }
  }

  // Work on main since the brief was staged that touched its paths.
  std::string superseded_by;
  const std::vector<std::string> paths = OwnsPathTokens(row.Owns);
  const std::string clone = cloneOf(row);
  const std::string main = mainOf(ctx, clone);
  if (paths.empty()) {
    lines.emplace_back("Owns names no paths; file check skipped");
  } else if (!clone.empty() && !main.empty() && staged) {
    // --first-parent keeps to main's own line of commits, so each merged branch shows up as a
    // single merge subject. The subjects are read after a tab, and trailing slashes are removed
    // from the path arguments.
    std::vector<std::string> args = {
        "log", "--first-parent", "--since=" + core::Format(*staged, "2006-01-02T15:04:05Z"), "--format=%h%x09%s", main,
        "--"};
    for (const std::string& path : paths) args.push_back(path.ends_with('/') ? path.substr(0, path.size() - 1) : path);
    std::vector<std::string> touched;
    // A failing git call yields no lines. A merge of the row's own branch is skipped; other
    // commits are keyed by their merge name, or by their hash when they are not merges, and each
    // key is kept once.
    for (const std::string& line : detail::gitLines(clone, args).value_or(std::vector<std::string>{})) {
      const size_t tab = line.find('\t');
      const std::string hash = line.substr(0, tab);
      std::string entry = tab == std::string::npos ? "" : detail::mergeName(std::string_view(line).substr(tab + 1));
      if (entry == row.Name) continue;
      if (entry.empty()) entry = hash;
      if (std::find(touched.begin(), touched.end(), entry) == touched.end()) touched.push_back(entry);
    }
    if (!touched.empty()) {
      // At most three entries are shown, but every entry is searched for a session-like name, and
      // the first one found marks the row as possibly superseded.
      const std::vector<std::string> first(touched.begin(), touched.begin() + std::min<size_t>(3, touched.size()));
      lines.push_back("work since staged: " + core::JoinWords(first, ", ") + " touched " +
                      core::JoinWords(paths, ", "));
      for (const std::string& entry : touched) {
        if (brief::LooksLikeSession(entry)) {
          superseded_by = entry;
          break;
        }
      }
    }
  }

  // Newer briefs of the same repository that own the same paths.
  if (!paths.empty() && row.RepoCfg && staged) {
    // Counts as newer only when staged strictly later in the same repository and owning an
    // overlapping path, compared in lower case. A match found in git above keeps precedence over
    // these.
    const std::vector<std::string> mine = lower(paths);
    for (const board::SessionPtr& other : b.Sessions) {
      if (other->Name == row.Name || !other->RepoCfg || other->RepoCfg->Repo != row.RepoCfg->Repo) continue;
      const std::optional<core::Time> when = detail::stagedTime(*other);
      if (!when || *when <= *staged) continue;
      const std::vector<std::string> theirs = OwnsPathTokens(other->Owns);
      if (theirs.empty() || !brief::OwnsOverlap(mine, lower(theirs))) continue;
      lines.push_back("newer brief " + other->Name + " owns the same paths");
      if (superseded_by.empty()) superseded_by = other->Name;
    }
  }

  // The session's own branch, when main lacks some of its commits.
  if (!clone.empty() && !main.empty()) {
    // The remote branch is tried before the local one. The first ref that resolves ends the loop,
    // even when main already has all its commits. main..ref lists the commits that only the branch
    // has, newest first, so front() is the latest; its date is printed raw if it does not parse.
    for (const std::string& prefix : {std::string("refs/remotes/origin/"), std::string("refs/heads/")}) {
      const std::string ref = prefix + row.Name;
      const auto resolved = detail::gitLines(clone, {"rev-parse", "--verify", "-q", ref});
      if (!resolved || resolved->empty()) continue;
      const auto ahead = detail::gitLines(clone, {"log", "--format=%cI", main + ".." + ref});
      if (ahead && !ahead->empty()) {
        std::string last = ahead->front();
        if (const auto t = benchfile::ParseStamp(last)) last = benchfile::FormatWhen(*t);
        lines.push_back(fmt::format("branch {} is {} commit{} ahead of main, last {}", row.Name, ahead->size(),
                                    plural(ahead->size()), last));
      }
      break;
    }
  }

  // An open pull request of the session's branch.
  if (row.RepoCfg) {
    // Facts are kept per repository, and Open maps a branch name to the pull request text that
    // gets printed.
    if (const auto facts = b.Facts.find(row.RepoCfg->Repo); facts != b.Facts.end()) {
      if (const auto open = facts->second.Open.find(row.Name); open != facts->second.Open.end())
        lines.push_back("open pull request " + open->second);
    }
  }

  std::string failure;
  if (row.State == "failed") {
    // Case-insensitive match for "Result" followed later by "outside the repo" in the reason. This
    // takes precedence over running out of credits and over the plain reason.
    static const RE2 outside(R"((?i)\bResult\b.*\boutside the repo\b)");
    const std::string reason(core::TrimSpace(record ? record->Get(state::key::kReason) : ""));
    if (RE2::PartialMatch(reason, outside))
      failure = "ran; its Result is outside the repo — check it, then drop";
    else if (row.OutOfCredits)
      failure = fmt::format("out of credits — add credits, then reply retry {}", n);
    else if (!reason.empty())
      failure = fmt::format("failed — {}; reply retry {}", reason, n);
    else
      failure = fmt::format("failed — no reason recorded; reply retry {}", n);
  }

  // Precedence: finished, then a missing prerequisite, superseded, waiting, failed, stopped early,
  // and otherwise ready.
  if (finished)
    out.Verdict = "already done";
  else if (gone)
    out.Verdict = "blocked";
  else if (!superseded_by.empty())
    out.Verdict = "possibly superseded by " + superseded_by;
  else if (!waiting_for.empty())
    out.Verdict = "waiting for " + waiting_for;
  else if (!failure.empty())
    out.Verdict = failure;
  else if (row.Interrupted || row.PRNoResult)
    out.Verdict = fmt::format("stopped before its Result — reply retry {} to carry on", n);
  else
    out.Verdict = "ready to run";
  return out;
}

// Splits on whitespace, commas, semicolons, middle dots and parentheses. Each piece is stripped of
// quotes, backticks and stars, then of trailing dots and colons. URLs and dot-only pieces are
// skipped, and a piece is kept only if it has a slash or a short extension. Example: "`src/a.go`,
// docs/ (see README.md)." gives src/a.go, docs/ and README.md. "see" has neither, and "." trims to
// empty. Backslashes become slashes, a leading "./" is dropped, and duplicates are kept once, in
// the order first seen.
std::vector<std::string> OwnsPathTokens(std::string_view owns) {
  static const RE2 separators(R"([\s,;·()]+)");
  static const RE2 scheme(R"(^(?i)https?:)");
  static const RE2 dots(R"(^\.+/?$)");
  static const RE2 extension(R"(\.[A-Za-z0-9]{1,8}$)");
  std::string value(owns);
  RE2::GlobalReplace(&value, separators, "\n");
  std::vector<std::string> out;
  for (std::string_view raw : core::Split(value, '\n')) {
    std::string_view piece = core::TrimSpace(raw);
    piece = core::Trim(piece, "`\"'*");
    piece = core::TrimRight(piece, ".:");
    if (piece.empty() || RE2::PartialMatch(piece, scheme) || RE2::PartialMatch(piece, dots)) continue;
    if (piece.find('/') == std::string_view::npos && !RE2::PartialMatch(piece, extension)) continue;
    std::string word(piece);
    std::replace(word.begin(), word.end(), '\\', '/');
    if (word.starts_with("./")) word.erase(0, 2);
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
  }
  return out;
}

namespace detail {

// The brief file's modification time stands for when the row was staged. An empty path or a failed
// stat means no staged time, which skips the age line and both path checks.
std::optional<core::Time> stagedTime(const board::Session& row) {
  struct stat st {};
  if (row.Path.empty() || ::stat(row.Path.c_str(), &st) != 0) return std::nullopt;
  // Whole seconds, the same on every platform; the page never needs finer.
  return core::Time(std::chrono::seconds(st.st_mtime));
}

std::string stagedWords(core::Time staged, core::Time now) {
  // Fractional hours are floored: 50 hours gives "staged 2 days ago" and 1.5 hours gives "staged 1
  // hour ago". Anything under an hour, including a negative gap, reads as within the hour.
  const double h = std::chrono::duration<double, std::ratio<3600>>(now - staged).count();
  if (h >= 24) {
    const long days = static_cast<long>(h / 24);
    return fmt::format("staged {} day{} ago", days, plural(static_cast<size_t>(days)));
  }
  if (h >= 1) {
    const long hours = static_cast<long>(h);
    return fmt::format("staged {} hour{} ago", hours, plural(static_cast<size_t>(hours)));
  }
  return "staged within the hour";
}

std::string mergeName(std::string_view subject) {
  // "Merge pull request #12 from owner/feat/x" gives "feat/x", since everything after the first
  // slash is captured. "Merge branch 'x'" gives "x". Any other subject gives "".
  static const RE2 pull(R"(^Merge pull request #?\d* ?from [^/\s]+/(\S+))");
  static const RE2 branch(R"(^Merge branch '([^']+)')");
  std::string name;
  if (RE2::PartialMatch(subject, pull, &name) || RE2::PartialMatch(subject, branch, &name)) return name;
  return "";
}

}  // namespace detail
}  // namespace trelvik::detail
