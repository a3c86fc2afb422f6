#pragma once
// Test helpers shared by every test binary (header-only, tests only).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace trelvik::testing {

// The permission bits of `path`, or -1 when it cannot be read.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A fixture with a fresh temporary folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::TempDir::Create("trelvik-test-");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    dir_.emplace(std::move(*made));
  }

  const std::string& dir() const { return dir_->path(); }
  std::string Path(std::string_view rel) const { return core::Join(dir(), rel); }

  // Writes `content` to dir()/rel, creating folders; returns the full path.
  std::string Write(std::string_view rel, std::string_view content) const {
    const std::string p = Path(rel);
    EXPECT_TRUE(core::MakeDirs(core::Dir(p)).has_value());
    EXPECT_TRUE(core::ReplaceFile(p, content).has_value());
    return p;
  }

  std::string Read(std::string_view rel) const {
    auto data = core::ReadFile(Path(rel));
    return data ? *data : std::string("<missing>");
  }

 private:
  std::optional<core::TempDir> dir_;
};

}  // namespace trelvik::testing
