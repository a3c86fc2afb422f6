/*
 * Implements the terminal effects: picking a host from TRELVIK_TERMINAL or from osascript on PATH,
 * opening a tab through it, posting a notification and reading the clipboard. Each action first
 * checks TestMode; when it is on, the action only writes a record line through Record and reports
 * failure when Fails names its key. Otherwise the outside program runs through runDiscarding with
 * no time-out and its output dropped. The exception is pbpaste, whose piped output becomes the
 * clipboard text. Shell lines are quoted with core::ShellLine and then embedded in AppleScript
 * through appleScriptString.
 */
#include "effects/terminal.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"

namespace trelvik::effects {
namespace {

// True when `program` started and exited with status 0.
bool RanClean(const std::string& program, const std::vector<std::string>& args) {
  // A failed start gives an empty result, which counts the same as a nonzero exit.
  auto run = detail::runDiscarding(program, args);
  return run && run->status.Success();
}

}  // namespace

std::optional<Host> FindHost() {
  const std::string custom = core::Getenv("TRELVIK_TERMINAL");
  if (!custom.empty()) {
    // A bare name is resolved on PATH, so "myterm" becomes the full path of the program found,
    // while Name keeps the value as set.
    if (auto path = core::LookPath(custom)) {
      return Host{std::string(kHostCustom), *path, custom, ""};
    }
    // Not runnable as found, but an existing file is still taken as named.
    if (core::Exists(custom) && !core::IsDir(custom)) {
      return Host{std::string(kHostCustom), custom, custom, ""};
    }
    return std::nullopt;
  }
  if (auto osascript = core::LookPath("osascript")) {
    return Host{std::string(kHostTerminalApp), *osascript, "Terminal.app", ""};
  }
  return std::nullopt;
}

bool OpenTab(const std::optional<Host>& host, const std::string& title, const std::string& program,
             const std::vector<std::string>& args, const std::string& folder) {
  if (!host) return false;
  if (TestMode()) {
    std::vector<std::string> words = {host->Name, title, program};
    words.insert(words.end(), args.begin(), args.end());
    Record("tab", core::JoinWords(words));
    // The record line is written even when the tab is made to fail.
    return !Fails("tab");
  }
  if (host->Kind == kHostCustom) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    // The custom host gets the program and its args as separate words; neither the title nor the
    // folder is passed to it.
    return RanClean(host->Command, words);
  }
  if (host->Kind == kHostTerminalApp) {
    std::string line = core::ShellLine(program, args);
    // For example, folder "/w" gives "'cd' '/w' && '/x/trelvik' 'run'", so the program runs only
    // if the cd succeeds.
    if (!folder.empty()) line = core::ShellLine("cd", {folder}) + " && " + line;
    return RanClean(host->Command, {"-e", AppleScript(line)});
  }
  return false;
}

std::string AppleScript(std::string_view shell_line) {
  std::string script;
  script += "tell application \"Terminal\"\n";
  script += "  set trelvikTab to do script " + detail::appleScriptString(shell_line) + "\n";
  script += "  try\n";
  // The try block lets the script go on to activate even when the profile cannot be set.
  script += "    set current settings of trelvikTab to settings set \"";
  script += kTerminalProfile;
  script += "\"\n";
  script += "  end try\n";
  script += "  activate\n";
  script += "end tell";
  return script;
}

std::string Notify(const std::string& title, const std::string& message) {
  if (TestMode()) {
    Record("toast", title + "\t" + message);
    return Fails("toast") ? "toast failed: (test)" : "toast recorded (test)";
  }
  const auto osascript = core::LookPath("osascript");
  if (!osascript) return "notification failed";
  const std::string script = "display notification " + detail::appleScriptString(message) +
                             " with title " + detail::appleScriptString(title);
  return RanClean(*osascript, {"-e", script}) ? "notification sent" : "notification failed";
}

ClipboardText Clipboard() {
  if (TestMode()) {
    Record("clipboard", "read");
    const std::string file = SwitchText("CLIPBOARD");
    if (file.empty()) return {};
    auto data = core::ReadFile(file);
    // An unreadable fixture file gives empty text and no problem, the same as no fixture; CRLF is
    // kept as written.
    return {data ? *data : std::string(), ""};
  }
  const std::string failed = "the clipboard could not be read: ";
  const auto pbpaste = core::LookPath("pbpaste");
  if (!pbpaste) return {"", failed + "pbpaste was not found on PATH"};

  core::RunOptions opts;
  opts.spawn.program = *pbpaste;
  opts.spawn.out = core::StdStream::Pipe();
  auto run = core::Run(opts);
  if (!run) return {"", failed + run.error().message};
  if (run->status.signaled) {
    return {"", failed + "pbpaste was ended by signal " + std::to_string(run->status.signal)};
  }
  if (run->status.code != 0) {
    return {"", failed + "pbpaste exited with status " + std::to_string(run->status.code)};
  }
  // Only CRLF pairs become LF and a lone CR stays, so "two\r\n\rthree" becomes "two\n\rthree".
  return {core::CrLfToLf(run->out), ""};
}

namespace detail {

std::string appleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<core::RunResult> runDiscarding(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::optional<std::chrono::milliseconds> timeout) {
  core::RunOptions opts;
  opts.spawn.program = program;
  opts.spawn.args = args;
  opts.timeout = timeout;
  return core::Run(opts);
}

}  // namespace detail
}  // namespace trelvik::effects
