#pragma once
// Sets environment variables for the length of a test and restores them.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trelvik::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to `value`, or unset when `value` is null.
  ScopedEnv(const std::string& name, const char* value) {
    if (value) {
      Set(name, value);
    } else {
      Unset(name);
    }
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : ScopedEnv(name, value ? value->c_str() : nullptr) {}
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

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace trelvik::testing
