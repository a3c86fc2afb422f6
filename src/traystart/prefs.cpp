/*
 * Keeps the tray's preferences as "key: value" lines in tray.md under the coding folder's
 * development directory. ReadPrefs parses the file into Prefs, and SetPrefs merges changes into a
 * fresh read before rewriting the whole file. The remaining functions read or write the
 * StartAtSignIn and Quit keys through these two.
 */
#include "traystart/prefs.hpp"

#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::traystart {

std::string PrefsPath(const std::string& coding) {
  return core::Join(benchfile::Layout(coding).Development(), "tray.md");
}

Prefs ReadPrefs(const std::string& coding) {
  Prefs prefs;
  Result<std::string> text = core::ReadFile(PrefsPath(coding));
  // A file that cannot be read gives empty prefs, not an error, so callers see nothing set.
  if (!text) return prefs;
  const std::string lf = core::CrLfToLf(*text);
  for (std::string_view line : core::Split(lf, '\n')) {
    if (core::TrimSpace(line).starts_with('#')) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Splitting at the first colon lets values hold colons; a repeated key keeps its last value.
    prefs[std::string(core::TrimSpace(line.substr(0, colon)))] = std::string(core::TrimSpace(line.substr(colon + 1)));
  }
  return prefs;
}

Status SetPrefs(const std::string& coding, const Prefs& changes) {
  Prefs prefs = ReadPrefs(coding);
  for (const auto& [key, value] : changes) {
    // An empty value removes the key rather than storing it.
    if (value.empty()) {
      prefs.erase(key);
    } else {
      prefs[key] = value;
    }
  }
  // The file is rebuilt from prefs alone, so comments and colon-less lines read earlier are
  // dropped.
  std::string text = std::string(kPrefsHeader) + "\n";
  for (const auto& [key, value] : prefs) text += key + ": " + value + "\n";
  const std::string path = PrefsPath(coding);
  TRY(core::MakeDirs(core::Dir(path), 0700));
  return core::ReplaceFile(path, text, {.mode = 0600});
}

std::string Choice(const std::string& coding) {
  const Prefs prefs = ReadPrefs(coding);
  const auto it = prefs.find("StartAtSignIn");
  if (it == prefs.end()) return "";
  const std::string value = core::AsciiLower(it->second);
  // Matching is case-insensitive, so "Yes" gives "on"; other values, such as "true", give "".
  if (value == "on" || value == "yes") return "on";
  if (value == "off" || value == "no") return "off";
  return "";
}

Status RecordChoice(const std::string& coding, bool on) {
  return SetPrefs(coding, {{"StartAtSignIn", on ? "on" : "off"}});
}

Status RecordQuit(const std::string& coding, core::Time moment) {
  const core::Time second = std::chrono::floor<std::chrono::seconds>(moment);
  return SetPrefs(coding, {{"Quit", core::Format(second, kQuitLayout, core::Zone::Utc())}});
}

void ClearQuit(const std::string& coding) {
  const Prefs prefs = ReadPrefs(coding);
  const auto it = prefs.find("Quit");
  // Returns without rewriting the file when there is no Quit to clear.
  if (it == prefs.end() || it->second.empty()) return;
  (void)SetPrefs(coding, {{"Quit", ""}});
}

bool QuitSince(const std::string& coding, core::Time moment) {
  const Prefs prefs = ReadPrefs(coding);
  const auto it = prefs.find("Quit");
  if (it == prefs.end()) return false;
  Result<core::Time> quit = core::Parse(kQuitLayout, it->second, core::Zone::Utc());
  // A Quit that does not parse counts as no quit; an equal moment is not "since".
  return quit && *quit > moment;
}

}  // namespace trelvik::traystart
