/*
 * Fills the Args record of a `run` command line from its already parsed switches. Each value field
 * is a plain lookup by its lower-cased key, and each flag is set by its presence in Flags. Only
 * --wait-poll and --wait-for are reshaped, by waitPoll and waitNames. Keys that are never looked
 * up, such as unknown switches, are ignored.
 */
#include "runner/args.hpp"

#include <charconv>
#include <string_view>

#include "core/text.hpp"

namespace trelvik::runner {
namespace {

// A missing key gives an empty string, so here an absent switch and an empty one look alike;
// HasModel and HasEffort check Values directly to tell them apart.
std::string valueOf(const Switches& s, std::string_view key) {
  auto it = s.Values.find(key);
  return it == s.Values.end() ? std::string() : it->second;
}

// An optional sign, then one or more decimal digits, and nothing else.
int waitPoll(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is stripped by hand because std::from_chars does not take a leading '+'.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Empty text or a lone sign falls back to the default.
  if (digits.empty()) return kDefaultWaitPoll;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow, a non-digit start such as " 5", and leftover text such as "5s" or "1.5" all give the
  // default; negative numbers are kept as they are.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultWaitPoll;
  return negative ? -value : value;
}

// The names of a --wait-for value: split at commas, trimmed, empties dropped.
std::vector<std::string> waitNames(const std::string& text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  for (std::string_view piece : core::Split(text, ',')) {
    std::string_view name = core::TrimSpace(piece);
    // Duplicates and order are kept: " a , ,b,, a " gives a, b, a.
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace

Args ArgsFrom(const Switches& s) {
  Args a;
  a.Session = valueOf(s, "session");
  a.Tool = valueOf(s, "tool");
  a.BenchFile = valueOf(s, "benchfile");
  a.SessionFile = valueOf(s, "sessionfile");
  a.PromptFile = valueOf(s, "promptfile");
  a.NoteFile = valueOf(s, "notefile");
  a.RepoPath = valueOf(s, "repopath");
  a.Repo = valueOf(s, "repo");
  a.Worktree = valueOf(s, "worktree");
  a.StatePath = valueOf(s, "state");
  a.Model = valueOf(s, "model");
  a.Effort = valueOf(s, "effort");
  a.ModelNote = valueOf(s, "modelnote");
  a.PreflightNote = valueOf(s, "preflightnote");
  a.SameRepoAs = valueOf(s, "samerepoas");
  a.SameRepoState = valueOf(s, "samerepostate");
  a.Base = valueOf(s, "base");
  a.LeaseFile = valueOf(s, "leasefile");
  a.WriterOwner = valueOf(s, "writerowner");
  a.ResumeID = valueOf(s, "resumeid");
  a.Notify = valueOf(s, "notify");
  a.WaitPoll = waitPoll(valueOf(s, "waitpoll"));
  a.Attended = s.Flags.contains("attended");
  a.Headless = s.Flags.contains("headless");
  a.Retry = s.Flags.contains("retry");
  a.Resume = s.Flags.contains("resume");
  a.HasModel = s.Values.contains("model");
  a.HasEffort = s.Values.contains("effort");
  // An empty --session counts as missing, so the first plain word still names the session.
  if (a.Session.empty() && !s.Positional.empty()) a.Session = s.Positional.front();
  a.WaitFor = waitNames(valueOf(s, "waitfor"));
  return a;
}

}  // namespace trelvik::runner
