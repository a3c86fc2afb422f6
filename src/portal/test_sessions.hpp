#pragma once
// Tests only: an enrolled bench with a fake portal and sessions of its own.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portal/agent.hpp"
#include "portal/fake_portal.hpp"
#include "state/keys.hpp"
#include "state/state.hpp"

namespace trelvik::portal::testing {

// A bench with one project whose sessions lie in plan/app/sessions, a fake
// portal, and a stand-in for the program that the launcher child runs: a
// script that prints its arguments and what the test tells it.
class SessionsBenchTest : public EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartStudio();
    env_.Set("TRELVIK_LOG_DIR", Path("logs")).Set("TRELVIK_SELF", Path("bin/trelvik"));
    Launcher("echo \"launcher $*\"\nexit 0\n");
  }
  void Launcher(const std::string& body) {
    const std::string path = Write("bin/trelvik", "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // A session file and, unless `state` is empty, its record.
  void Session(const std::string& name, const std::string& state, const std::string& extra = "") {
    Write("plan/app/sessions/" + name + ".md", "# " + name + "\n\nRepo: app\n" + extra + "\n## Brief\n\nDo it.\n");
    if (state.empty()) return;
    state::Record r = state::New();
    r.Set(state::key::kSession, name);
    r.Set(state::key::kState, state);
    r.Set(state::key::kBench, "studio");
    r.Set(state::key::kTranscript, "/logs/" + name + ".log");
    r.Set(state::key::kUpdated, "2026-06-01T10:00:00Z");
    ASSERT_TRUE(state::Write(RecordPath(name), r, {}));
  }
  std::string RecordPath(const std::string& name) const { return Path("plan/app/sessions/" + name + ".state.md"); }
  portal::detail::Loop NewLoop() {
    auto link = Open(Path("dev/BENCH.md"));
    EXPECT_TRUE(link.has_value()) << link.error();
    return portal::detail::Loop(std::move(*link), context::SystemClock(), {},
                        [this](const std::string& line) { printed_.push_back(line); });
  }
  static portal::Request Asked(const std::string& kind, const std::string& session, const std::string& by = "ann") {
    return portal::Request{.ID = "r1", .Kind = kind, .Session = session, .CreatedAt = "", .By = by};
  }

  std::vector<std::string> printed_;
};

}  // namespace trelvik::portal::testing
