/*
 * Builds and checks the sign-in hook that runs this executable with "resume". On macOS it writes a
 * property-list launch agent and tries to load it. On Linux it writes a desktop autostart entry,
 * and on Windows it registers a logon task through effects. resumeState compares what is installed
 * with what registerResume would write now, so a moved executable reads as "registered (runs
 * something else)". arsoState reads one value from the registry file that effects names.
 */
#include "machine/resume.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/agents.hpp"
#include "effects/fixture.hpp"
#include "machine/paths.hpp"

namespace trelvik::machine {
namespace {

// Shared by the desktop entry's Comment and the Windows task's description.
constexpr std::string_view kResumeDescription =
    "Reopens what this Trel-Vik bench left running when a restart cut it off.";

// Escapes the five XML special characters, so a path such as one holding "&" stays valid inside a
// plist string.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string resumeAgentFile(Os os) {
  return core::Join(HomeDir(os), "Library", "LaunchAgents", std::string(kResumeLabel) + ".plist");
}

std::string resumeAutostartFile(Os os) { return core::Join(HomeDir(os), ".config", "autostart", "trelvik-resume.desktop"); }

// Only the executable path needs escaping; the label and the argument are fixed text.
std::string resumeAgentPlist(Os os) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "  <key>Label</key><string>" +
         std::string(kResumeLabel) +
         "</string>\n"
         "  <key>ProgramArguments</key><array>\n"
         "    <string>" +
         xmlEscape(SelfExe(os)) +
         "</string>\n"
         "    <string>resume</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><false/>\n"
         "</dict></plist>\n";
}

std::string desktopExecArg(std::string_view arg) {
  // The Exec key quotes an argument in double quotes, where the double
  // quote, backquote, dollar and backslash take a backslash, and % is
  // written %% as it starts a field code. The key's value is then a string,
  // whose own escapes double every backslash.
  std::string quoted = "\"";
  // First the Exec quoting: a double quote, backquote, dollar or backslash gets a backslash, and
  // each % is doubled.
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Then the key's string escapes double every backslash, including those added above: a quote
  // ends up as two backslashes and the quote, and a single backslash becomes four.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      // Newline, tab and carriage return become escapes, so the value stays on one line of the
      // entry.
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string resumeAutostart(Os os) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Trel-Vik Resume\n"
         "Comment=" +
         std::string(kResumeDescription) + "\nExec=" + desktopExecArg(SelfExe(os)) +
         " resume\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string resumeState(Os os) {
  // A Windows task is ours when its command holds the executable path, ignoring ASCII case, and
  // the word "resume" in exactly that case.
  if (os == Os::Windows) {
    const std::string command = effects::LogonTask();
    if (command.empty()) return "missing";
    const bool ours = core::AsciiLower(command).find(core::AsciiLower(SelfExe(os))) != std::string::npos &&
                      command.find("resume") != std::string::npos;
    return ours ? "registered" : "registered (runs something else)";
  }
  const std::string file = os == Os::Darwin ? resumeAgentFile(os) : resumeAutostartFile(os);
  // Only a regular file counts as registered.
  if (!IsFile(file)) return "missing";
  auto data = core::ReadFile(file);
  const std::string want = os == Os::Darwin ? resumeAgentPlist(os) : resumeAutostart(os);
  // Anything other than byte-for-byte equality with the current text, an unreadable file included,
  // is reported as running something else.
  return data && *data == want ? "registered" : "registered (runs something else)";
}

Result<std::string> registerResume(Os os) {
  if (os == Os::Windows) {
    return effects::RegisterLogonTask(std::string(kResumeTask), std::string(kResumeDescription), SelfExe(os),
                                      {"resume"});
  }
  if (os == Os::Darwin) {
    const std::string file = resumeAgentFile(os);
    // A write failure is returned as the error; a failed load is not, since the agent still loads
    // at the next login.
    TRY(WriteText(file, resumeAgentPlist(os), 0644));
    if (auto loaded = effects::LoadLaunchAgent(file); !loaded) {
      return "wrote the launch agent " + file + "; it loads at your next login (" + loaded.error().message + ")";
    }
    return "wrote and loaded the launch agent " + file + " (runs trelvik resume at your login)";
  }
  const std::string file = resumeAutostartFile(os);
  TRY(WriteText(file, resumeAutostart(os), 0644));
  // Linux has no load step; the entry is read at the next desktop sign-in.
  return "wrote " + file + " (runs trelvik resume when you sign in to this desktop)";
}

std::string arsoState() {
  const std::optional<std::string> file = effects::RegistryFile();
  // A missing, unreadable or malformed file, a missing key or any other value gives "".
  if (!file) return "";
  auto data = core::ReadFile(*file);
  if (!data) return "";
  auto doc = core::json::Document::Parse(*data);
  if (!doc || !doc->Root().IsObject()) return "";
  auto arso = doc->Root().Find("Arso");
  if (!arso) return "";
  auto text = arso->Text();
  return text && *text == "blocked by policy" ? *text : "";
}

}  // namespace trelvik::machine
