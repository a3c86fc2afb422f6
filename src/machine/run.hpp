#pragma once
// One `setup` run: its switches, the record its steps report into, the
// steps in the order the run calls them, the welcome and the summary.
//
// A step that changes something adds a line to `written` (inside the coding
// folder) or `outside`; a step that fails adds one to `failed`, says why and
// names what is left in `unfinished`; a step may leave work in `unfinished`
// without failing (a sign-in that is still open). A step that finds its work
// done records nothing. No step stops the run.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

// The switches of one run.
struct Options {
  bool nonInteractive = false;
  bool skipSignIn = false;
  bool welcome = false;
  bool noPath = false;
  bool bind = false;
  bool cloneAll = false;
  bool noTray = false;
  std::string planning;  // as typed
  std::string coding;    // as typed
};

// Reads the words after `setup`; the error's text is what the person sees.
Result<Options> ParseArgs(const std::vector<std::string>& words);

struct Run {
  Env env;
  Options opts;
  bool interactive = false;  // questions may be asked
  std::string codingFolder;  // absolute, without a trailing separator
  std::vector<std::string> written;
  std::vector<std::string> outside;
  std::vector<std::string> notes;
  std::vector<std::string> unfinished;
  int failed = 0;

  // An empty line, then the title in the heading colour, and " - " and the
  // note when there is one.
  void step(std::string_view title, std::string_view note = {}) const;
  // Asks through the environment's reader when the run is interactive;
  // otherwise an empty answer and false, without asking.
  std::pair<std::string, bool> read(std::string_view prompt) const;
  // The text on its own line, indented by two spaces.
  void say(std::string_view text) const;
  // The closing summary; the run's exit status.
  int finish() const;
};

// The usage line after a switch error.
inline constexpr std::string_view kUsage =
    "setup takes --planning <path>, --coding <path>, --non-interactive, --skip-signin, --welcome, --no-path, "
    "--no-tray, --bind and --clone-all.";

// The welcome text for a new person.
void Welcome(const std::string& codingFolder);

// ---- The steps, in the order the run calls them ----

void PathStep(Run& r);
void ToolsStep(Run& r, Os os = kOs);
void SignIns(Run& r, bool onlyGh);
void BindStep(Run& r, const benchfile::Config* bench, const std::string& benchPath, const std::string& planning);
void ShimStep(Run& r);
void PointerStep(Run& r);
void LauncherStep(Run& r);
void ResumeStep(Run& r);
void TrayStep(Run& r, const std::string& benchPath);
void SkillStep(Run& r);
void CloneStep(Run& r, const benchfile::Config* bench, const std::string& benchPath);

}  // namespace trelvik::machine
