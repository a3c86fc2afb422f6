#pragma once
// Test ground for the session-start stages (tests only): a bench in a
// temporary folder with a coding folder, a planning folder with one
// sessions folder, a clone, fake coding tools on a test PATH, and rows
// built by hand the way the board would build them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "benchfile/bench.hpp"
#include "board/board.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "plan/plan.hpp"
#include "projects/context.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::plan {

class PlanTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    coding_ = Path("coding");
    planning_ = Path("plan");
    sessions_ = Path("plan/web/sessions");
    bin_ = Path("bin");
    for (const std::string& folder : {coding_, sessions_, bin_, Path("home")})
      ASSERT_TRUE(core::MakeDirs(folder).has_value());
    clone_ = MakeClone("web");

    // Nothing of the person's own tools, sign-ins or settings leaks in.
    env_.Set("HOME", Path("home"))
        .Set("PATH", bin_ + ":/usr/bin:/bin")
        .Set("CODEX_HOME", Path("home/.codex"))
        .Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_RECORD", Path("record"))
        .Unset("TRELVIK_TEST_FREE_BYTES");
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_EFFORT_LEVEL", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                             "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "OPENAI_API_KEY",
                             "CODEX_API_KEY"})
      env_.Unset(name);
    FakeProgram("claude", "exit 0\n");
    FakeProgram("codex", "exit 0\n");

    bench_ = std::make_shared<benchfile::Config>();
    bench_->Name = "studio";
    bench_->DevRoot = coding_;
    bench_->PlanningFolder = planning_;
    bench_->Owner = "kelmora";
    repo_ = RepoRow("web", clone_);
    ctx_ = std::make_shared<projects::Context>();
  }

  // A folder in the coding folder that passes as a git clone.
  std::string MakeClone(std::string_view name) const {
    const std::string clone = core::Join(coding_, name);
    EXPECT_TRUE(core::MakeDirs(core::Join(clone, ".git")).has_value());
    return clone;
  }

  std::shared_ptr<benchfile::Repo> RepoRow(std::string_view name, const std::string& path) const {
    auto row = std::make_shared<benchfile::Repo>();
    row->Project = "web";
    row->Repo = std::string(name);
    row->Path = std::string(name);
    row->AbsPath = path;
    return row;
  }

  // A shell script named `name` on the test PATH.
  std::string FakeProgram(std::string_view name, std::string_view body) const {
    const std::string path = Write("bin/" + std::string(name), "#!/bin/sh\n" + std::string(body));
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  // A row of the board as Load would build it from a plain brief.
  board::SessionPtr Row(std::string_view name, int number = 1) const {
    auto s = std::make_shared<board::Session>();
    s->Name = std::string(name);
    s->Path = core::Join(sessions_, s->Name + ".md");
    s->Folder = sessions_;
    s->StatePath = core::Join(sessions_, s->Name + ".state.md");
    s->Project = "web";
    s->Raw = "# " + s->Name + "\n\n## Launcher\n\nDo the work of " + s->Name + ".\n";
    s->Tool = "either";
    s->RepoToken = "web";
    s->RepoCfg = repo_;
    s->Number = number;
    return s;
  }

  Env MakeEnv() const {
    Env env;
    env.Bench = bench_;
    env.BenchPath = core::Join(coding_, "BENCH.md");
    env.Ctx = ctx_;
    return env;
  }

  std::string coding_, planning_, sessions_, bin_, clone_;
  std::shared_ptr<benchfile::Config> bench_;
  std::shared_ptr<benchfile::Repo> repo_;
  std::shared_ptr<projects::Context> ctx_;
  testing::ScopedEnv env_;
};

}  // namespace trelvik::plan
