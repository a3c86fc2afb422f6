#pragma once
// Test helper: the text of a failed Status, for tests that compare it.

#include <string>

#include "core/error.hpp"

namespace trelvik::testing {

// The failure's text, or "" when `status` succeeded.
inline std::string FailureText(const Status& status) { return status ? std::string() : status.error().message; }

}  // namespace trelvik::testing
