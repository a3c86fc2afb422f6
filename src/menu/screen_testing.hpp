#pragma once
// Tests only: captures what the menu screens print, with colour on or off.

#include <string>
#include <vector>

#include "core/text.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::menu::testing {

class Screen {
 public:
  // With `color` set, colour is forced on (orange and blue in their plain
  // 16-colour codes); otherwise it is off.
  explicit Screen(bool color = false) {
    if (color) {
      env_.Unset("NO_COLOR").Set("TRELVIK_COLOR", "always").Set("TERM", "xterm").Unset("COLORTERM");
    }
    ui::InitColor(!color);
  }
  ~Screen() { ui::InitColor(true); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  std::string Text() const { return out_.str(); }
  std::vector<std::string> Lines() const {
    const std::string text = out_.str();
    std::vector<std::string> lines;
    for (std::string_view line : core::Lines(text)) lines.emplace_back(line);
    return lines;
  }

 private:
  trelvik::testing::ScopedEnv env_;
  trelvik::testing::CapturedOut out_;
};

}  // namespace trelvik::menu::testing
