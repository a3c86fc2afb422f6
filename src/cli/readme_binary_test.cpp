// README.md's road to "A bench of your own", followed as a newcomer follows
// it: the built program's setup makes the bench in a sealed HOME, and the
// project definition, the brief, the lines BENCH.md is given and the
// commands run after setup (through the `launch` shim it links into
// ~/.local/bin) are taken word for word from the README, so the test follows
// the README as it reads. GitHub is the fake gh of testdata/fake-tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "testing/run_binary.hpp"

namespace trelvik::cli {
namespace {

// The README's section under `heading`, up to the next heading of its level.
std::string Section(std::string_view readme, std::string_view heading) {
  const std::string start = "\n" + std::string(heading) + "\n";
  const size_t at = readme.find(start);
  if (at == std::string_view::npos) return {};
  const size_t body = at + start.size();
  const size_t end = readme.find("\n## ", body);
  return std::string(readme.substr(body, end == std::string_view::npos ? std::string_view::npos : end - body));
}

// The indented block of `section` whose first line begins with `first`,
// without its indent: a file the README shows.
std::string Block(std::string_view section, std::string_view first) {
  std::string block;
  bool in = false;
  for (std::string_view line : core::Lines(section)) {
    if (!in) {
      in = line.starts_with("    " + std::string(first));
      if (!in) continue;
    } else if (!line.empty() && !line.starts_with("    ")) {
      break;
    }
    block += std::string(line.substr(std::min<size_t>(4, line.size()))) + "\n";
  }
  while (block.ends_with("\n\n")) block.pop_back();
  return block;
}

// The `code` spans of the section's prose that begin with `prefix`; a span
// may run over a line break, which reads as one blank.
std::vector<std::string> Spans(std::string_view section, std::string_view prefix) {
  std::string prose;
  for (std::string_view line : core::Lines(section))
    if (!line.starts_with("    ")) prose += std::string(line) + " ";
  std::vector<std::string> spans;
  for (size_t open = prose.find('`'); open != std::string::npos;) {
    const size_t close = prose.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string span = prose.substr(open + 1, close - open - 1);
    if (span.starts_with(prefix)) spans.push_back(span);
    open = prose.find('`', close + 1);
  }
  return spans;
}

class ReadmeRoadTest : public trelvik::testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    SealedBinaryTest::SetUp();
    auto readme = core::ReadFile(core::Join(trelvik::testing::SourceDir(), "README.md"));
    ASSERT_TRUE(readme.has_value());
    section_ = Section(*readme, "## A bench of your own");
    ASSERT_FALSE(section_.empty()) << "README.md has no section \"A bench of your own\"";
    planning_ = core::Join(home(), "plan");
    coding_ = core::Join(home(), "dev");
    ASSERT_TRUE(core::MakeDirs(planning_).has_value());
    env()["TERM"] = "dumb";
    env()["PATH"] = std::string(trelvik::testing::SourceDir()) + "/testdata/fake-tools:/usr/bin:/bin";
    env()["GIT_CONFIG_NOSYSTEM"] = "1";
    env()["FAKE_GH_ROOT"] = Path("github");
    env()["TRELVIK_TEST_FREE_BYTES"] = "500000000000";
  }

  // Adds `row` to the BENCH.md table whose header is `header`, below its rule.
  static void AddRow(std::string& bench, std::string_view header, const std::string& row) {
    const std::string head = std::string(header) + "\n";
    const size_t at = bench.find(head);
    ASSERT_NE(at, std::string::npos) << "BENCH.md has no table " << header << ":\n" << bench;
    const size_t rule_end = bench.find('\n', at + head.size());
    ASSERT_NE(rule_end, std::string::npos);
    bench.insert(rule_end + 1, row + "\n");
  }

  // Runs a command the README gives after setup, whose first word is
  // `launch`: the shim at `launch_path`, with the rest as its words.
  trelvik::testing::BinaryOutcome Launch(const std::string& launch_path, const std::string& command) {
    std::vector<std::string> words;
    for (std::string_view word : core::Fields(command)) words.emplace_back(word);
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "launch") << command;
    trelvik::testing::BinaryRun run;
    run.args.assign(words.begin() + 1, words.end());
    run.env = env();
    run.dir = home();
    trelvik::testing::BinaryOutcome outcome = trelvik::testing::RunBinary(launch_path, run);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_FALSE(outcome.timed_out);
    return outcome;
  }

  std::string section_, planning_, coding_;
};

TEST_F(ReadmeRoadTest, TheBriefShowsStagedAndItsRowStartsAndIsClonedFromGitHub) {
  // Setup makes the bench and the pointer file by which trelvik finds it
  // from any folder.
  auto got = Run({"setup", "--planning", planning_, "--coding", coding_});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  const std::string bench_path = core::Join(coding_, "BENCH.md");
  auto bench = core::ReadFile(bench_path);
  ASSERT_TRUE(bench.has_value()) << got.out;

  // The project definition, in the folder of its ID, and the brief.
  const std::string definition = Block(section_, "# Hello");
  ASSERT_NE(definition.find("\nID: hello\n"), std::string::npos) << definition;
  Write("home/plan/hello/PROJECT-INSTRUCTIONS.md", definition);
  const std::vector<std::string> brief_paths = Spans(section_, "hello/sessions/");
  ASSERT_EQ(brief_paths, std::vector<std::string>{"hello/sessions/0612_ann_greeting.md"});
  const std::string brief = Block(section_, "# 0612_ann_greeting");
  ASSERT_NE(brief.find("## Launcher"), std::string::npos) << brief;
  Write("home/plan/" + brief_paths[0], brief);

  // BENCH.md's rows, and every line the README gives in place of one setup
  // wrote with UNKNOWN.
  for (const std::string& row : Spans(section_, "| ")) {
    const size_t cells = static_cast<size_t>(std::count(row.begin(), row.end(), '|')) - 1;
    ASSERT_TRUE(cells == 2 || cells == 3) << row;
    AddRow(*bench, cells == 2 ? "| Project | Sessions folder |" : "| Project | Repo | Local path |", row);
  }
  for (const std::string& line : Spans(section_, "GitHubOwner:")) {
    if (line.ends_with(": UNKNOWN")) continue;
    const size_t at = bench->find("\nGitHubOwner: UNKNOWN\n");
    ASSERT_NE(at, std::string::npos) << "setup wrote no GitHubOwner line:\n" << *bench;
    bench->replace(at + 1, std::string_view("GitHubOwner: UNKNOWN").size(), line);
  }
  ASSERT_TRUE(core::ReplaceFile(bench_path, *bench).has_value());

  // From here on the README runs trelvik as `launch`, the shim setup linked
  // into ~/.local/bin, by the path it gives until ~/.local/bin is on PATH.
  const std::vector<std::string> launch_spans = Spans(section_, "~/.local/bin/");
  ASSERT_EQ(launch_spans, std::vector<std::string>{"~/.local/bin/launch"});
  const std::string launch = home() + launch_spans[0].substr(1);
  const std::vector<std::string> go_commands = Spans(section_, "launch --select ");
  ASSERT_EQ(go_commands, std::vector<std::string>{"launch --select go"});

  // The brief shows as a staged row that is cloned when it starts.
  got = Launch(launch, "launch --select menu");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find("      1. 0612_ann_greeting\n"
                         "        hello.sh greets the name it is given [staged; not cloned yet \u2014 cloned when it "
                         "starts]\n"),
            std::string::npos)
      << got.out;

  // `go` starts it: every check of the start passes and its runner is started.
  got = Launch(launch, go_commands[0]);
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out.find("Not started:"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\n1 started, 0 queued.\n"), std::string::npos) << got.out;
  const std::string detached = Read("home/test-record/detached.log");
  std::vector<std::string> runner;
  for (std::string_view line : core::Lines(detached))
    if (line.find(" run --session 0612_ann_greeting ") != std::string_view::npos)
      for (std::string_view word : core::Fields(line)) runner.emplace_back(word);
  ASSERT_FALSE(runner.empty()) << "no runner was started: " << detached;

  // The runner clones the row's repository from GitHub's ann/hello-app (which
  // the fake gh does not hold: the run ends there).
  env()["FAKE_GH_LOG"] = Path("gh.log");
  got = Run(std::vector<std::string>(runner.begin() + 1, runner.end()));
  EXPECT_NE(("\n" + Read("gh.log")).find("\ngh repo clone ann/hello-app "), std::string::npos)
      << Read("gh.log") << got.out << got.err;
}

TEST_F(ReadmeRoadTest, WhatSetupWritesInHomeIsWhatTheReadmeNames) {
  // The whole coding folder lies in the sealed HOME here, with the planning
  // folder beside it, as ~/dev is by default.
  auto got = Run({"setup", "--planning", planning_, "--coding", coding_});
  ASSERT_EQ(got.status, 0) << got.out << got.err;

  // Every place under ~ the section names, as a path in HOME.
  std::set<std::string> named;
  for (const std::string& span : Spans(section_, "~/")) named.insert(home() + span.substr(1));
  ASSERT_FALSE(named.empty());
  for (const std::string& place : named) {
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(place, ec))) << place << " is not there";
  }

  // Every file setup wrote in HOME outside the two folders is named, itself
  // or by its folder (the links in ~/.local/bin). The sealed run's own
  // folders are the test's.
  const std::set<std::string> skipped = {coding_, planning_, core::Join(home(), "tmp"),
                                         core::Join(home(), "test-record")};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home(), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ASSERT_FALSE(ec) << ec.message();
    const std::string path = it->path().string();
    if (skipped.contains(path)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && !it->is_symlink()) continue;
    EXPECT_TRUE(named.contains(path) || named.contains(core::Dir(path)))
        << path << " is written by setup but not named in README.md's \"A bench of your own\"";
  }
}

}  // namespace
}  // namespace trelvik::cli
