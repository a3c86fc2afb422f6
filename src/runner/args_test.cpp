/*
 * Checks ArgsFrom field by field: each value switch lands unchanged, missing switches keep the
 * defaults of Args, and the --wait-poll, --wait-for, --model and plain-word rules hold on their
 * edge cases.
 */
#include "runner/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvik::runner {
namespace {

TEST(ArgsFromTest, EveryValueSwitchFillsItsFieldUnchanged) {
  Switches s;
  const std::vector<std::pair<std::string, std::string>> values = {
      {"session", "Fix-Login"},  {"tool", "codex"},         {"benchfile", "/b/BENCH.md"},
      {"sessionfile", "/p/s.md"}, {"promptfile", "/l/p"},   {"notefile", "/l/n"},
      {"repopath", "/c/web"},    {"repo", "web"},           {"worktree", " /c/wt "},
      {"state", "/p/s.state.md"}, {"model", "Opus"},        {"effort", "high"},
      {"modelnote", "note"},     {"preflightnote", "soft"}, {"samerepoas", "a"},
      {"samerepostate", "/p/a"}, {"base", "main"},          {"leasefile", "/l/lease"},
      {"writerowner", "remote"}, {"resumeid", "abc"},       {"notify", "none"},
  };
  // Each value is distinct and the worktree keeps its spaces, so a swapped field or a trimmed
  // value shows in the comparison.
  for (const auto& [key, value] : values) s.Values[key] = value;
  s.Flags = {"attended", "headless", "retry", "resume"};

  const Args a = ArgsFrom(s);
  const std::vector<std::string> got = {
      a.Session, a.Tool,      a.BenchFile,  a.SessionFile,   a.PromptFile, a.NoteFile, a.RepoPath,
      a.Repo,    a.Worktree,  a.StatePath,  a.Model,         a.Effort,     a.ModelNote, a.PreflightNote,
      a.SameRepoAs, a.SameRepoState, a.Base, a.LeaseFile,    a.WriterOwner, a.ResumeID, a.Notify,
  };
  // The two lists are compared by position, so a field added to one list and not the other fails
  // here first.
  ASSERT_EQ(got.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(got[i], values[i].second) << values[i].first;
  EXPECT_TRUE(a.Attended && a.Headless && a.Retry && a.Resume);
  EXPECT_TRUE(a.HasModel && a.HasEffort);
}

TEST(ArgsFromTest, MissingSwitchesLeaveEmptyOffAndTheDefaultPoll) {
  Switches s;
  s.Values["session"] = "s";
  s.Values["unknown"] = "ignored";
  Args want;
  want.Session = "s";
  EXPECT_EQ(ArgsFrom(s), want);
  // Pins kDefaultWaitPoll at 60 through a default-built Args.
  EXPECT_EQ(want.WaitPoll, 60);
}

TEST(ArgsFromTest, WaitPollIsAWholeDecimalNumberOrSixty) {
  const struct {
    const char* value;
    int want;
  } cases[] = {
      {"0", 0}, {"-5", -5}, {"+7", 7}, {"30", 30}, {"5s", 60}, {"", 60},
      {"-", 60}, {" 5", 60}, {"1.5", 60}, {"99999999999", 60},
  };
  // "-" is a lone sign with no digits and "99999999999" overflows int; both fall back to 60.
  for (const auto& c : cases) {
    Switches s;
    s.Values["waitpoll"] = c.value;
    EXPECT_EQ(ArgsFrom(s).WaitPoll, c.want) << '"' << c.value << '"';
  }
}

TEST(ArgsFromTest, WaitForKeepsTrimmedNamesInOrder) {
  const struct {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {" a , ,b,, a ", {"a", "b", "a"}},
      {",,,", {}},
      {"", {}},
  };
  // ",,," and "" both give no names, and the repeated "a" stays at the end.
  for (const auto& c : cases) {
    Switches s;
    s.Values["waitfor"] = c.value;
    EXPECT_EQ(ArgsFrom(s).WaitFor, c.want) << '"' << c.value << '"';
  }
}

TEST(ArgsFromTest, AnEmptyModelSwitchStillCounts) {
  Switches s;
  s.Values["model"] = "";
  const Args a = ArgsFrom(s);
  // Presence is read from Values, not from the value, so an empty Model still sets HasModel while
  // the absent effort key leaves HasEffort false.
  EXPECT_TRUE(a.HasModel);
  EXPECT_EQ(a.Model, "");
  EXPECT_FALSE(a.HasEffort);
}

TEST(ArgsFromTest, TheFirstPlainWordNamesTheSessionOnlyWithoutSessionSwitch) {
  Switches s;
  s.Positional = {"first", "second"};
  EXPECT_EQ(ArgsFrom(s).Session, "first");
  s.Values["session"] = "named";
  EXPECT_EQ(ArgsFrom(s).Session, "named");
  s.Values["session"] = "";  // "--session" given with no value
  EXPECT_EQ(ArgsFrom(s).Session, "first");
  // With no plain words an empty --session leaves Session empty, which the caller refuses.
  EXPECT_EQ(ArgsFrom(Switches{{{"session", ""}}, {}, {}}).Session, "");
}

}  // namespace
}  // namespace trelvik::runner
