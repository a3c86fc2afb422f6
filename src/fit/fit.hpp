#pragma once
// Platform fit: whether a session's stated needs (its Requires and Prefers
// header fields, free text such as "macOS; docker, kubectl 1.30") suit this
// bench's platform and the programs on its PATH.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::fit {

// The verdict on one session.
struct Result {
  std::string Blocked;  // why it cannot run here; "" when it can
  std::string Soft;     // what it prefers that this bench lacks; "" when nothing, or when Blocked
  std::string Better;   // canonical word of a platform that suits it better, or ""
};

// A field's text read as canonical platform words ("windows", "macos",
// "linux") and tool words, each in first-seen order without repeats.
struct Needs {
  std::vector<std::string> Platforms;
  std::vector<std::string> Tools;
};
Needs Parse(std::string_view text);

// Answers whether a tool word is present on this bench.
using ToolTest = std::function<bool(std::string_view tool)>;

// This bench's facts: its platform word and its tool test.
struct Facts {
  std::string Platform;
  ToolTest HasTool;
};

// "macos", or in test-fixture mode (TRELVIK_TEST=1) the value of
// TRELVIK_TEST_PLATFORM when that is set; the tool test is the PATH lookup.
Facts Here();

// How a canonical platform word is shown: "Windows", "macOS" or "Linux";
// "" for any other word.
std::string DisplayName(std::string_view platform);

// The verdict for a session's Requires and Prefers texts on a bench with
// `platform`. Without a tool test every tool word counts as missing.
Result Check(std::string_view requires_text, std::string_view prefers_text, std::string_view platform,
             const ToolTest& has_tool);

namespace detail {

// Whether one of the tool word's programs is an executable on PATH.
bool hasTool(std::string_view tool);

}  // namespace detail
}  // namespace trelvik::fit
