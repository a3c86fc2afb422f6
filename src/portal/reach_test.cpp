#include "portal/reach.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "portal/agent.hpp"
#include "portal/fake_portal.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

using testing::Canned;
using testing::FakePortal;
using testing::TestKey;

class ReachTest : public testing::EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartPortal();
  }
  Reachability Check(const std::string& portal) {
    Write("dev/BENCH.md", "# Bench\nName: studio\nPortal: " + portal + "\n");
    auto cfg = benchfile::Read(Path("dev/BENCH.md"));
    EXPECT_TRUE(cfg.has_value());
    return Reach(Path("dev/BENCH.md"), **cfg, Path("dev"));
  }
};

TEST_F(ReachTest, ABenchWithoutAPortalTouchesNothing) {
  Write("dev/BENCH.md", "# Bench\nName: studio\n");
  auto cfg = benchfile::Read(Path("dev/BENCH.md"));
  const Reachability r = Reach(Path("dev/BENCH.md"), **cfg, Path("dev"));
  EXPECT_FALSE(r.HasPortal);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Line, "");
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal.md")));
}

TEST_F(ReachTest, AnEnrolledBenchWhosePortalAnswers) {
  for (int i = 1; i <= 3; ++i) {
    const std::string id = std::to_string(i) + "-aaaaaa";
    Write("dev/.bench/portal/outbox/" + id + ".json", "{\"id\":\"" + id + "\"}");
  }
  const Reachability r = Check(portal_->Url());
  EXPECT_TRUE(r.HasPortal);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Line, portal_->Url() + " - enrolled as " + key_.id.substr(0, 12) +
                        ", its link is not running - launch starts it; 3 moments wait to be sent");
  ASSERT_EQ(portal_->Requests("GET /me").size(), 1u);
  EXPECT_TRUE(portal_->Requests("GET /me")[0].signed_ok);
  EXPECT_TRUE(Read("dev/.bench/portal.md").ends_with("\nStatus: ok\nDetail: HTTP 200\n"));

  ASSERT_TRUE(detail::Claim(Path("dev")));
  EXPECT_NE(Check(portal_->Url()).Line.find(", its link is running (pid " + std::to_string(::getpid()) + ");"),
            std::string::npos);
  detail::Release(Path("dev"));
}

TEST_F(ReachTest, ARefusedBenchAndAnUnreachablePortal) {
  portal_->Answer("GET /me", {401, R"({"error":"bench_unknown","message":"Unknown bench."})"});
  Reachability r = Check(portal_->Url());
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Line, portal_->Url() + " - Unknown bench. (HTTP 401)");
  EXPECT_TRUE(Read("dev/.bench/portal.md").ends_with("\nStatus: unreachable\nDetail: Unknown bench. (HTTP 401)\n"));

  portal_->Answer("GET /me", {500, "{}"});
  r = Check(portal_->Url());
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Line, portal_->Url() + " - unreachable (HTTP 500); sessions run without it and their moments wait");
}

TEST_F(ReachTest, ABenchThatCannotOpenALinkAsksThePublicFace) {
  ::unlink(Path("keys/bench.key").c_str());
  portal_->Answer("GET /release/latest", {503, "down for upkeep"});
  Reachability r = Check(portal_->Url());
  EXPECT_TRUE(r.HasPortal);
  EXPECT_TRUE(r.Passed);
  EXPECT_TRUE(r.Line.starts_with(portal_->Url() + " - the bench key could not be read: ")) << r.Line;
  EXPECT_TRUE(r.Line.ends_with("; answers")) << r.Line;
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal.md")));

  portal_->Answer("GET /release/latest", {404, ""});
  r = Check(portal_->Url());
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.Line.ends_with("; answered HTTP 404")) << r.Line;
  EXPECT_TRUE(portal_->Requests("GET /me").empty());
}

}  // namespace
}  // namespace trelvik::portal
