#pragma once
// Catches what the program prints to the console's output writer (ui::Out)
// for as long as it lives, and puts back the writer it found when it goes,
// also when a test body is left early by a failed ASSERT.

#include <ostream>
#include <sstream>
#include <string>

#include "ui/console.hpp"

namespace trelvik::testing {

class CapturedOut {
 public:
  CapturedOut() : before_(ui::SetOut(&out_)) {}
  ~CapturedOut() { ui::SetOut(before_); }
  CapturedOut(const CapturedOut&) = delete;
  CapturedOut& operator=(const CapturedOut&) = delete;

  // What was printed so far.
  std::string str() const { return out_.str(); }
  // What was printed so far; the capture starts afresh.
  std::string Take() {
    std::string printed = out_.str();
    out_.str("");
    out_.clear();
    return printed;
  }
  // The stream that ui::Out points at while the capture lives.
  std::ostream& Stream() { return out_; }
  // The writer ui::Out pointed at before, for code that must print there
  // again (a forked child, a death test).
  std::ostream* Before() const { return before_; }

 private:
  std::ostringstream out_;
  std::ostream* before_;
};

}  // namespace trelvik::testing
