#pragma once
// A stand-in for gh, for tests only: a shell script on a test PATH that
// answers by rules (the first rule whose text occurs in the joined
// arguments wins), notes every call and, when a rule says so, sleeps first.
// The fixture also restores the package's replaceable clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/test_stubs.hpp"
#include "ghfacts/ghfacts.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::ghfacts::testing {

struct Rule {
  std::string needle;   // occurs in the arguments joined by blanks
  std::string out;      // printed on standard output
  int code = 0;         // exit status
  std::string err;      // printed on standard error (a line)
  double sleep = 0;     // seconds to sleep first
};

class FakeGhTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = Path("bin");
    ASSERT_TRUE(core::MakeDirs(bin_).has_value());
    env_.Set("PATH", bin_ + ":/usr/bin:/bin");
  }
  void TearDown() override {
    SetNow(nullptr);
    TempDirTest::TearDown();
  }

  // Writes the fake gh with these rules; an unmatched call fails.
  void Gh(const std::vector<Rule>& rules) {
    std::string tail = "echo $$ >> " + core::ShellQuote(Path("gh.pids")) + "\ncase \"$*\" in\n";
    for (const Rule& r : rules) {
      tail += "  *" + core::ShellQuote(r.needle) + "*)\n";
      if (r.sleep > 0) tail += "    sleep " + std::to_string(r.sleep) + "\n";
      if (!r.err.empty()) tail += "    printf '%s\\n' " + core::ShellQuote(r.err) + " >&2\n";
      tail += "    " + effects::stubs::Say(r.out, r.code) + "    ;;\n";
    }
    tail += "esac\necho 'fake gh: no rule' >&2\nexit 1\n";
    stub_ = effects::stubs::MakeStub(bin_, "gh", tail);
  }

  // Leaves gh off the PATH.
  void NoGh() { env_.Set("PATH", "/usr/bin:/bin"); }

  std::vector<std::vector<std::string>> Calls() const { return stub_.Calls(); }

  std::string devRoot() const { return Path("dev"); }
  std::string CacheText() const { return Read("dev/.bench/pull-requests.json"); }

 private:
  std::string bin_;
  trelvik::testing::ScopedEnv env_;
  effects::stubs::Stub stub_;
};

}  // namespace trelvik::ghfacts::testing
