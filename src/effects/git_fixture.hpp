#pragma once
// Tests only: real git repositories in a test's temporary folder, a bare
// origin with `main` and clones of it, with git's configuration kept away
// from the person's own (HOME points into the folder).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "nativecall/nativecall.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::effects {

class GitFixture : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(core::MakeDirs(Path("home")).has_value());
    env_.Set("HOME", Path("home"))
        .Set("XDG_CONFIG_HOME", Path("home/.config"))
        .Set("GIT_CONFIG_NOSYSTEM", "1")
        .Set("GIT_AUTHOR_NAME", "Test")
        .Set("GIT_AUTHOR_EMAIL", "test@example.com")
        .Set("GIT_COMMITTER_NAME", "Test")
        .Set("GIT_COMMITTER_EMAIL", "test@example.com")
        .Set("TRELVIK_TEST_RECORD", Path("rec"))
        .Unset("TRELVIK_TEST")
        .Unset("TRELVIK_TEST_FAIL");
  }

  // Runs git and expects it to succeed; returns its output, trimmed.
  std::string Git(const std::vector<std::string>& args) {
    const nativecall::Result r = nativecall::Run("", {}, "git", args);
    EXPECT_EQ(r.Code, 0) << "git " << args.size() << " args: " << r.Err;
    return std::string(core::TrimSpace(r.Stdout));
  }

  // A bare origin "origin.git" whose `main` holds one commit with the file
  // "first.txt", pushed from the working clone "author"; returns its path.
  std::string MakeOrigin() {
    const std::string origin = Path("origin.git");
    Git({"init", "--quiet", "--bare", "--initial-branch=main", origin});
    Git({"init", "--quiet", "--initial-branch=main", Path("author")});
    Write("author/first.txt", "one\n");
    Git({"-C", Path("author"), "add", "first.txt"});
    Git({"-C", Path("author"), "commit", "--quiet", "-m", "first"});
    Git({"-C", Path("author"), "push", "--quiet", origin, "main"});
    return origin;
  }

  // Writes `files` (a path in the repository and its text) in "author" and
  // pushes them to the origin's `main` as one commit.
  void Publish(const std::map<std::string, std::string>& files, const std::string& message = "publish") {
    for (const auto& [path, text] : files) Write("author/" + path, text);
    Git({"-C", Path("author"), "add", "--all"});
    Git({"-C", Path("author"), "commit", "--quiet", "-m", message});
    Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "main"});
  }

  // Pushes one more (empty) commit to the origin's `main`.
  void Commit(const std::string& message) {
    Git({"-C", Path("author"), "commit", "--quiet", "--allow-empty", "-m", message});
    Git({"-C", Path("author"), "push", "--quiet", Path("origin.git"), "main"});
  }

  // A fresh clone of the origin at `rel`.
  std::string Clone(const std::string& rel) {
    Git({"clone", "--quiet", Path("origin.git"), Path(rel)});
    return Path(rel);
  }

  std::string Rev(const std::string& repo, const std::string& ref) {
    return Git({"-C", repo, "rev-parse", ref});
  }

  // An executable script on a folder of its own, for PATH.
  std::string Stub(const std::string& rel, const std::string& body) {
    const std::string path = Write(rel, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  testing::ScopedEnv env_;
};

}  // namespace trelvik::effects
