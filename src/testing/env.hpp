#pragma once
// Sets environment variables, or the working folder, for the length of a test
// and restores them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvik::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to `value`, or unset when `value` is null.
  ScopedEnv(const std::string& name, const char* value) {
    SetOrUnset(name, value ? std::optional<std::string_view>(value) : std::nullopt);
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { SetOrUnset(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  ScopedEnv& Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
    return *this;
  }
  // Set to `value`, or unset when there is none.
  ScopedEnv& SetOrUnset(const std::string& name, std::optional<std::string_view> value) {
    return value ? Set(name, std::string(*value)) : Unset(name);
  }

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes `dir` the working folder, and the earlier one again at the end. A
// test names its files from there when a text it checks holds their paths:
// the names are then short and the same whatever the temporary folder.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    saved_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() { (void)::chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

}  // namespace trelvik::testing
