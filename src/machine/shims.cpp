/*
 * Builds the text of the launch and bench command files for sh and for cmd.exe from shared line
 * builders, which all append to one vector of lines. It also decides whether a file on disk is one
 * of these shims. Each shim runs the recorded trelvik program with its arguments. When the first
 * word is a -Legacy switch, it finds PowerShell instead and runs a script under Trel-Vik/bench
 * beside the shim's real file. shimState and writeShim both use the text for the program path
 * SelfExe gives now, so a moved program shows as stale until the shim is rewritten.
 */
#include "machine/shims.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/paths.hpp"

namespace trelvik::machine {
namespace {

constexpr std::string_view kGone =
    "trelvik is not installed here any more - install it again from the Trel-Vik release page.";
constexpr std::string_view kNoPwsh =
    "PowerShell 7 is not on this machine, so -Legacy cannot run the PowerShell launcher.";
constexpr std::string_view kBenchUsage =
    "usage: bench setup, bench check, bench update or bench fix - everything else is a reply in launch. "
    "bench -Legacy <word> runs the PowerShell bench.";
constexpr std::string_view kLegacyUsage = "usage: bench -Legacy setup, check, update, mode, org or credential";

void add(std::vector<std::string>& out, std::initializer_list<std::string_view> lines, std::string_view indent = "") {
  for (auto l : lines) out.push_back(std::string(indent) + std::string(l));
}

// Follows $0 through symbolic links and stops after 40 hops or when readlink fails or prints
// nothing; a relative target is joined to the link's own folder. dir then holds the absolute
// folder of the real file, so a shim reached through a link still finds BENCH.md and Trel-Vik
// beside it.
void shLocate(std::vector<std::string>& out) {
  add(out, {
               "self=$0",
               "hops=0",
               "while [ -L \"$self\" ]; do",
               "  hops=$((hops + 1))",
               "  [ \"$hops\" -gt 40 ] && break",
               "  link=$(readlink \"$self\" 2>/dev/null) || break",
               "  [ -n \"$link\" ] || break",
               "  case $link in",
               "    /*) self=$link ;;",
               "    *) self=$(dirname \"$self\")/$link ;;",
               "  esac",
               "done",
               "dir=$(cd \"$(dirname \"$self\")\" && pwd)",
           });
}

void shPwsh(std::vector<std::string>& out) {
  add(out,
      {
          "pwsh_bin=",
          "if [ -f \"$dir/BENCH.md\" ]; then",
          "  pwsh_bin=$(sed -n 's/^RuntimePwsh:[[:space:]]*//p' \"$dir/BENCH.md\" | head -n 1 | tr -d '\\r')",
          "  if [ -n \"$pwsh_bin\" ]; then",
          "    case \"$pwsh_bin\" in /*) ;; *) echo \"Pinned runtime must be absolute\" >&2; exit 1 ;; esac",
          "    [ -x \"$pwsh_bin\" ] || { echo \"Pinned runtime unavailable: $pwsh_bin\" >&2; exit 1; }",
          "  fi",
          "fi",
          "[ -n \"$pwsh_bin\" ] || pwsh_bin=$(command -v pwsh 2>/dev/null)",
          "if [ -z \"$pwsh_bin\" ]; then",
          "  for c in ${TRELVIK_PWSH_INSTALLED:-/usr/local/bin/pwsh /opt/homebrew/bin/pwsh /usr/bin/pwsh}; do",
          "    if [ -x \"$c\" ]; then pwsh_bin=$c; break; fi",
          "  done",
          "fi",
          "if [ -z \"$pwsh_bin\" ] && [ -f \"$dir/BENCH.md\" ]; then",
          "  p=$(sed -n 's/^Pwsh:[[:space:]]*//p' \"$dir/BENCH.md\" | head -n 1 | tr -d '\\r')",
          "  if [ -n \"$p\" ] && [ -x \"$p\" ]; then pwsh_bin=$p; fi",
          "fi",
          "if [ -z \"$pwsh_bin\" ]; then",
          "  for c in \"$HOME\"/tools/pwsh-*/pwsh; do if [ -x \"$c\" ]; then pwsh_bin=$c; fi; done",
          "fi",
          "if [ -z \"$pwsh_bin\" ]; then",
          "  echo \"" + std::string(kNoPwsh) + "\" >&2",
          "  exit 1",
          "fi",
      },
      "    ");
}

// The program path is shell-quoted, so /opt/it's/trelvik becomes '/opt/it'\''s/trelvik'. exec
// replaces the shell, so the program's exit code becomes the shim's. With TRELVIK_SHIM_ECHO set,
// the shim prints the command and exits 0 instead.
void shTrelvik(std::vector<std::string>& out, std::string_view program) {
  out.push_back("trelvik=" + core::ShellQuote(program));
  add(out, {
               "[ -x \"$trelvik\" ] || trelvik=$(command -v trelvik 2>/dev/null)",
               "if [ -z \"$trelvik\" ]; then",
           });
  out.push_back("  echo \"" + std::string(kGone) + "\" >&2");
  add(out, {
               "  exit 1",
               "fi",
               "if [ -n \"$TRELVIK_SHIM_ECHO\" ]; then echo \"run: \\\"$trelvik\\\" $*\"; exit 0; fi",
               "exec \"$trelvik\" \"$@\"",
           });
}

void cmdPwsh(std::vector<std::string>& out) {
  add(out, {
               "set \"PWSH=\"",
               "set \"RP=\"",
               "if exist \"%~dp0BENCH.md\" for /f \"tokens=1,* delims=:\" %%A in ('findstr /b /c:\"RuntimePwsh:\" "
               "\"%~dp0BENCH.md\"') do set \"RP=%%B\"",
               "if defined RP for /f \"tokens=*\" %%C in (\"!RP!\") do set \"PWSH=%%C\"",
               "if defined RP if not exist \"!PWSH!\" goto trelvik_pin_bad",
               "if defined RP if not \"!PWSH:\\WindowsApps\\=!\"==\"!PWSH!\" goto trelvik_pin_bad",
               "goto trelvik_pin_ok",
               ":trelvik_pin_bad",
               "echo Pinned runtime unavailable or unsafe: !PWSH!",
               "exit /b 1",
               ":trelvik_pin_ok",
               "if not defined PWSH for %%P in (pwsh.exe) do set \"PWSH=%%~$PATH:P\"",
               "set \"PF7=%ProgramFiles%\\PowerShell\\7\\pwsh.exe\"",
               "if defined TRELVIK_PWSH_INSTALLED set \"PF7=%TRELVIK_PWSH_INSTALLED%\"",
               "if not defined PWSH if exist \"!PF7!\" set \"PWSH=!PF7!\"",
               "if not defined PWSH if exist \"%~dp0BENCH.md\" for /f \"tokens=1,* delims=:\" %%A in ('findstr /b "
               "/c:\"Pwsh:\" \"%~dp0BENCH.md\"') do set \"BP=%%B\"",
               "if not defined PWSH if defined BP for /f \"tokens=*\" %%C in (\"!BP!\") do if exist \"%%C\" set "
               "\"PWSH=%%C\"",
               "if not defined PWSH for /d %%D in (\"%USERPROFILE%\\tools\\pwsh-*\") do if exist \"%%D\\pwsh.exe\" set "
               "\"PWSH=%%D\\pwsh.exe\"",
               "if not defined PWSH (",
           });
  out.push_back("  echo " + std::string(kNoPwsh));
  add(out, {"  exit /b 1", ")"});
}

// A recorded program that no longer exists is cleared, so trelvik.exe on the search path is tried
// next. The final block is parsed whole before it runs, and !errorlevel! is expanded after the
// program returns, so the shim exits with the program's code.
void cmdTrelvik(std::vector<std::string>& out, std::string_view program) {
  out.push_back("set \"TRELVIK=" + std::string(program) + "\"");
  add(out, {
               "if not exist \"!TRELVIK!\" set \"TRELVIK=\"",
               "if not defined TRELVIK for %%P in (trelvik.exe) do set \"TRELVIK=%%~$PATH:P\"",
               "if not defined TRELVIK (",
           });
  out.push_back("  echo " + std::string(kGone));
  add(out, {
               "  exit /b 1",
               ")",
               "if defined TRELVIK_SHIM_ECHO (",
               "  echo run: \"!TRELVIK!\" %*",
               "  exit /b 0",
               ")",
               "(",
               "  \"!TRELVIK!\" %*",
               "  exit /b !errorlevel!",
               ")",
           });
}

// Shows (with TRELVIK_SHIM_ECHO set) or runs the PowerShell script named by
// the variable `script`, its switches from the variable `switches` before
// the gathered arguments.
void cmdPwshRun(std::vector<std::string>& out, std::string_view script, std::string_view switches) {
  // With script LAUNCH and switches TOOL this gives "!LAUNCH!"!TOOL!. The switch values and the
  // gathered arguments each begin with a space, so nothing is put between them.
  const std::string target = "\"!" + std::string(script) + "!\"!" + std::string(switches) + "!";
  add(out, {"if defined TRELVIK_SHIM_ECHO (", "  echo pwsh: !PWSH!"});
  out.push_back("  echo run: " + target + "!ARGS!");
  add(out, {"  exit /b 0", ")", "("});
  out.push_back("  \"!PWSH!\" -NoLogo -NoProfile -File " + target + " !ARGS!");
  add(out, {"  exit /b !errorlevel!", ")"});
}

// Gathers the remaining arguments one at a time because %* ignores shift; %1 keeps each argument's
// own quotes. The loop ends when %~1 is empty, which also happens for an argument given as "".
void cmdArgs(std::vector<std::string>& out, const std::string& label) {
  out.push_back("set \"ARGS=\"");
  out.push_back(":" + label);
  out.push_back("if \"%~1\"==\"\" goto " + label + "_run");
  out.push_back("set \"ARGS=!ARGS! %1\"");
  out.push_back("shift");
  out.push_back("goto " + label);
  out.push_back(":" + label + "_run");
}

constexpr std::string_view kLaunchComment =
    "Written by trelvik setup. launch runs trelvik; launch -Legacy runs Trel-Vik/bench/launch.ps1.";
constexpr std::string_view kBenchComment =
    "Written by trelvik setup. bench setup, check, update and fix run trelvik; bench -Legacy runs the PowerShell "
    "scripts.";

// Matches a launch, setup or update script path under Trel-Vik/bench with either slash, the older
// PowerShell shim's comment, or this system's comment line. QuoteMeta makes the final dot literal,
// so "setupX" does not match.
const RE2& shimMarker() {
  static const RE2 re(R"(Trel-Vik[\\/]bench[\\/](launch|setup|update)\.ps1|Written by Trel-Vik/bench/lib/shim\.ps1|)" +
                      RE2::QuoteMeta("Written by trelvik setup."));
  return re;
}

}  // namespace

const std::vector<std::string>& shimNames() {
  static const std::vector<std::string> names{"launch", "bench"};
  return names;
}

std::string shimFile(std::string_view folder, std::string_view name, Os os) {
  std::string file(name);
  if (os == Os::Windows) file += ".cmd";
  return core::Join(folder, file);
}

std::vector<std::string> launchShim(std::string_view program, Os os) {
  std::vector<std::string> out;
  if (os == Os::Windows) {
    add(out, {"@echo off", "setlocal enabledelayedexpansion"});
    out.push_back("rem Written by trelvik setup. launch runs trelvik; launch -Legacy runs Trel-Vik\\bench\\launch.ps1.");
    // The -Legacy test ignores case. Any other first word falls into the trelvik block, which
    // always exits, so the legacy label is reached only through the goto.
    add(out, {"set \"HERE=%~dp0\"", "if /i \"%~1\"==\"-Legacy\" goto trelvik_legacy"});
    cmdTrelvik(out, program);
    out.push_back(":trelvik_legacy");
    cmdPwsh(out);
    // The first shift drops -Legacy. A following claude or codex becomes the switch " -Tool
    // <word>" and is shifted off as well.
    add(out, {
                 "set \"LAUNCH=!HERE!Trel-Vik\\bench\\launch.ps1\"",
                 "shift",
                 "set \"TOOL=\"",
                 "if /i \"%~1\"==\"claude\" set \"TOOL= -Tool claude\"",
                 "if /i \"%~1\"==\"codex\" set \"TOOL= -Tool codex\"",
                 "if defined TOOL shift",
             });
    cmdArgs(out, "trelvik_launch_args");
    cmdPwshRun(out, "LAUNCH", "TOOL");
    return out;
  }
  out.push_back("#!/bin/sh");
  out.push_back("# " + std::string(kLaunchComment));
  shLocate(out);
  // Matches -Legacy, -legacy and -LEGACY. The branch always execs or exits, so the trelvik lines
  // after esac run only for other first words.
  add(out, {"case \"$1\" in", "  -[Ll]egacy|-LEGACY)", "    shift"});
  shPwsh(out);
  add(out, {
               "    launch=\"$dir/Trel-Vik/bench/launch.ps1\"",
               "    case \"$1\" in claude|codex) set -- -Tool \"$@\" ;; esac",
               "    if [ -n \"$TRELVIK_SHIM_ECHO\" ]; then echo \"pwsh: $pwsh_bin\"; echo \"run: \\\"$launch\\\" $*\"; exit "
               "0; fi",
               "    exec \"$pwsh_bin\" -NoLogo -NoProfile -File \"$launch\" \"$@\"",
               "    ;;",
               "esac",
           });
  shTrelvik(out, program);
  return out;
}

std::vector<std::string> benchShim(std::string_view program, Os os) {
  std::vector<std::string> out;
  if (os == Os::Windows) {
    add(out, {"@echo off", "setlocal enabledelayedexpansion"});
    out.push_back("rem " + std::string(kBenchComment));
    // An empty first word prints the usage and exits 1 before trelvik is tried; batchEscape keeps
    // cmd from reading <word> as a redirection.
    add(out, {"set \"HERE=%~dp0\"", "if /i \"%~1\"==\"-Legacy\" goto trelvik_legacy", "if \"%~1\"==\"\" ("});
    out.push_back("  echo " + batchEscape(kBenchUsage));
    add(out, {"  exit /b 1", ")"});
    cmdTrelvik(out, program);
    out.push_back(":trelvik_legacy");
    cmdPwsh(out);
    // check runs setup.ps1 with " -Check" ahead of the arguments, and a word outside the list
    // prints the legacy usage and exits 1. The later shift drops the word itself.
    add(out, {
                 "shift",
                 "set \"SCRIPT=\"",
                 "set \"PRE=\"",
                 "if /i \"%~1\"==\"setup\" set \"SCRIPT=setup.ps1\"",
                 "if /i \"%~1\"==\"check\" (",
                 "  set \"SCRIPT=setup.ps1\"",
                 "  set \"PRE= -Check\"",
                 ")",
                 "if /i \"%~1\"==\"update\" set \"SCRIPT=update.ps1\"",
                 "if /i \"%~1\"==\"mode\" set \"SCRIPT=mode.ps1\"",
                 "if /i \"%~1\"==\"org\" set \"SCRIPT=org.ps1\"",
                 "if /i \"%~1\"==\"credential\" set \"SCRIPT=credential.ps1\"",
                 "if not defined SCRIPT (",
             });
    out.push_back("  echo " + std::string(kLegacyUsage));
    add(out, {
                 "  exit /b 1",
                 ")",
                 "set \"TARGET=!HERE!Trel-Vik\\bench\\!SCRIPT!\"",
                 "shift",
             });
    cmdArgs(out, "trelvik_bench_args");
    cmdPwshRun(out, "TARGET", "PRE");
    return out;
  }
  out.push_back("#!/bin/sh");
  out.push_back("# " + std::string(kBenchComment));
  shLocate(out);
  // Each known word is shifted off; check also puts -Check in front of the remaining arguments.
  add(out, {
               "case \"$1\" in",
               "  -[Ll]egacy|-LEGACY)",
               "    shift",
               "    case \"$1\" in",
               "      setup) script=setup.ps1; shift ;;",
               "      check) script=setup.ps1; shift; set -- -Check \"$@\" ;;",
               "      update) script=update.ps1; shift ;;",
               "      mode) script=mode.ps1; shift ;;",
               "      org) script=org.ps1; shift ;;",
               "      credential) script=credential.ps1; shift ;;",
           });
  out.push_back("      *) echo \"" + std::string(kLegacyUsage) + "\"; exit 1 ;;");
  out.push_back("    esac");
  shPwsh(out);
  add(out, {
               "    target=\"$dir/Trel-Vik/bench/$script\"",
               "    if [ -n \"$TRELVIK_SHIM_ECHO\" ]; then echo \"pwsh: $pwsh_bin\"; echo \"run: \\\"$target\\\" $*\"; exit "
               "0; fi",
               "    exec \"$pwsh_bin\" -NoLogo -NoProfile -File \"$target\" \"$@\"",
               "    ;;",
           });
  out.push_back("  \"\") echo \"" + std::string(kBenchUsage) + "\"; exit 1 ;;");
  out.push_back("esac");
  shTrelvik(out, program);
  return out;
}

// Any name but "bench" yields the launch shim. Each line gets one line end, so the 81 lines of the
// Windows bench shim split on LF into 82 pieces.
std::string shimText(std::string_view name, std::string_view program, Os os) {
  const auto lines = name == "bench" ? benchShim(program, os) : launchShim(program, os);
  const std::string_view end = os == Os::Windows ? "\r\n" : "\n";
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += end;
  }
  return text;
}

// Compares the bytes with the text that would be written now, so a changed program path or line
// ending makes the file stale.
std::string shimState(std::string_view folder, std::string_view name, Os os) {
  auto data = core::ReadFile(shimFile(folder, name, os));
  if (!data) return "missing";
  return *data == shimText(name, SelfExe(os), os) ? "present" : "stale";
}

ShimWrite writeShim(std::string_view folder, std::string_view name, Os os) {
  ShimWrite w;
  w.path = shimFile(folder, name, os);
  // Mode 0755 makes the sh shim runnable, while a .cmd file needs no execute bit. The path is
  // filled in even when the write fails.
  w.status = WriteText(w.path, shimText(name, SelfExe(os), os), os == Os::Windows ? 0644 : 0755);
  return w;
}

bool isOurShim(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The size is checked first, so a large file is refused without being read.
  if (st.st_size > 65536) return false;
  auto data = core::ReadFileLimited(path, 65536);
  if (!data) return false;
  return RE2::PartialMatch(*data, shimMarker());
}

// For example "a(b)" becomes "a^(b^)", and a caret itself is doubled.
std::string batchEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("()<>|&^").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

}  // namespace trelvik::machine
