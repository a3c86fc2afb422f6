#pragma once
// The machine the tool steps' tests run on (tests only): test-fixture mode
// with every place the steps write in the test's folder, a PATH of stub
// programs in bin/, the canned command answers in pkg.txt, and standard
// output caught.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {

class ToolMachineTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_HOME", Path("home"))
        .Set("TRELVIK_TEST_RECORD", Path("record"))
        .Set("TRELVIK_LOG_DIR", Path("log"))
        .Set("TRELVIK_TEST_PKG", Path("pkg.txt"))
        .Set("TMPDIR", Path("tmp"))
        .Set("PATH", Path("bin"))
        .Unset("TRELVIK_TEST_FAIL")
        .Unset("npm_config_prefix");
    ASSERT_TRUE(core::MakeDirs(Path("tmp")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
    Write("pkg.txt", "");
  }
  // An executable file at `rel`.
  std::string Program(std::string_view rel) {
    const std::string p = Write(rel, "#!/bin/sh\n");
    EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
    return p;
  }
  // What the steps printed since the last call.
  std::string Output() { return out_.Take(); }

  trelvik::testing::ScopedEnv env_;

 private:
  trelvik::testing::CapturedOut out_;
};

}  // namespace trelvik::machine
