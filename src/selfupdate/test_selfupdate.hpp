#pragma once
// Tests only: a self-update fixture in a temporary folder (staging folder,
// previous-copy folder, a program file standing in for the running one, a
// coding folder with its log) and a release source served from a folder.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::selfupdate::testing {

// Releases listed as given; each file is read from `folder`/<tag>/<name>.
class FolderSource : public Source {
 public:
  FolderSource(std::string name, std::string folder) : name_(std::move(name)), folder_(std::move(folder)) {}
  Status Download(const Release& r, const Asset& a, const std::string& dest) const override {
    auto data = core::ReadFile(core::Join(folder_, r.Tag, a.Name));
    if (!data) return Fail("no such file (test)");
    return core::ReplaceFile(dest, *data);
  }
  Result<std::vector<Release>> Releases() const override {
    ++lists;
    if (failure) return Fail(*failure);
    return list;
  }
  std::string Name() const override { return name_; }

  // Publishes `tag` with `files` (name to content) and a SHA256SUMS of them,
  // or of `listed` where it names a different content.
  void Publish(const std::string& tag, const std::map<std::string, std::string>& files, bool prerelease = false,
               const std::map<std::string, std::string>& listed = {}) {
    Release r{.Tag = tag, .Prerelease = prerelease};
    std::string sums;
    EXPECT_TRUE(core::MakeDirs(core::Join(folder_, tag)).has_value());
    for (const auto& [name, data] : files) {
      EXPECT_TRUE(core::ReplaceFile(core::Join(folder_, tag, name), data).has_value());
      const auto l = listed.find(name);
      sums += core::Sha256Hex(l == listed.end() ? data : l->second) + "  " + name + "\n";
      r.Assets.push_back({name, "", static_cast<std::int64_t>(data.size())});
    }
    EXPECT_TRUE(core::ReplaceFile(core::Join(folder_, tag, "SHA256SUMS"), sums).has_value());
    r.Assets.push_back({"SHA256SUMS", "", 0});
    list.push_back(std::move(r));
  }

  std::vector<Release> list;
  std::optional<std::string> failure;
  mutable std::atomic<int> lists{0};

 private:
  std::string name_, folder_;
};

class Fixture : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Set("TRELVIK_POINTER", Path("config/trelvik.md"));
    env_.Unset("TRELVIK_UPDATED_NOTE");
    ASSERT_TRUE(core::MakeDirs(Path("stage")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("coding/.bench")).has_value());
    exe = Write("bin/trelvik", "old program\n");
    source = std::make_shared<FolderSource>("store.test", Path("published"));
    clock_.now = [this] { return now; };
    values.stageDir = Path("stage");
    values.previousDir = Path("previous");
    values.exePath = [this]() -> Result<std::string> { return exe; };
    values.verifyExe = [this](const std::string& p) -> Status {
      if (refuse && *refuse == core::ReadFile(p).value_or("")) return Fail("it is signed by \"Somebody\", not Kelmora");
      return {};
    };
    values.running = "trelvik-v1.0.0";
    values.source = source;
  }

  std::string Read(std::string_view rel) const { return core::ReadFile(Path(rel)).value_or("<missing>"); }
  std::string Coding() const { return Path("coding"); }
  std::string Log() const { return core::ReadFile(Path("coding/.bench/trelvik.log")).value_or(""); }
  // Stages `content` as `version` directly (as a finished staging leaves it).
  void StageDirect(const std::string& version, const std::string& content) {
    Write("stage/" + AssetName(), content);
    ASSERT_TRUE(WriteStaged(values, Path("stage"), {.Version = version, .SHA = core::Sha256Hex(content), .Asset = AssetName()}));
  }

  std::string exe;
  std::shared_ptr<FolderSource> source;
  core::Time now = core::Time(std::chrono::seconds(1'800'000'000));
  std::optional<std::string> refuse;  // a program content the signer rule refuses

 private:
  trelvik::testing::ScopedEnv env_;
  trelvik::testing::TestClock clock_;  // answers `now`
  context::Context ctx_{.clock = clock_};

 protected:
  // The values the tests hand to the operations: the real ones, with the
  // folders, program, signer rule, tag and source of this fixture.
  Values values = Defaults(ctx_);
};

}  // namespace trelvik::selfupdate::testing
