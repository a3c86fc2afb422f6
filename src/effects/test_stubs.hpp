#pragma once
// Stand-ins for the system programs the effects run (osascript, launchctl,
// open, codesign, pbpaste ...), for tests only. A stub is a small shell
// script that notes every call's arguments in its log and then runs the
// test's own shell text (print something, exit with a status).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/terminal.hpp"

namespace trelvik::effects::stubs {

struct Stub {
  std::string path;  // the script
  std::string log;   // its calls

  // Every call so far, each as its argument list.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    auto data = core::ReadFile(log);
    if (!data) return calls;
    // Calls end with \036; arguments end with \037 (so any text survives).
    for (std::string_view call : core::Split(*data, '\036')) {
      std::vector<std::string> args;
      for (std::string_view arg : core::Split(call, '\037')) args.emplace_back(arg);
      args.pop_back();  // the empty piece after the last argument's end
      calls.push_back(std::move(args));
    }
    calls.pop_back();  // the empty piece after the last call's end
    return calls;
  }
};

// Shell text that prints `out` exactly and exits with `code`.
inline std::string Say(std::string_view out, int code = 0) {
  return "printf '%s' " + core::ShellQuote(out) + "\nexit " + std::to_string(code) + "\n";
}

// Writes the executable stub `dir`/`name`, logging to `dir`/`name`.calls,
// then running `tail`.
inline Stub MakeStub(const std::string& dir, const std::string& name, const std::string& tail) {
  Stub s{core::Join(dir, name), core::Join(dir, name + ".calls")};
  // The call is noted by one write, so that calls made at once never mix.
  const std::string script = "#!/bin/sh\ntrelvik_call=$(for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036')\n"
                             "printf '%s' \"$trelvik_call\" >> " + core::ShellQuote(s.log) + "\n" + tail;
  EXPECT_TRUE(core::MakeDirs(dir).has_value());
  EXPECT_TRUE(core::ReplaceFile(s.path, script, {.mode = 0755}).has_value());
  EXPECT_EQ(::chmod(s.path.c_str(), 0755), 0);
  return s;
}

}  // namespace trelvik::effects::stubs
