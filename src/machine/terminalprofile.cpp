/*
 * Tells whether Terminal holds the Kelmora profile with the settings this program carries, and
 * imports it. A fingerprint of four settings from the carried plist is compared first with a
 * record in the bench folder and, failing that, with the profile in Terminal's preferences.
 * Importing writes the carried file, opens it, and only then writes the record, so a failed open
 * leaves the state "missing".
 */
#include "machine/terminalprofile.hpp"

#include "benchfile/layout.hpp"
#include "effects/agents.hpp"
#include "machine/assets.hpp"
#include "machine/paths.hpp"

namespace trelvik::machine {
namespace {

// Drops spaces, tabs, CR, LF and form feeds, so plist data that only differs in line breaks and
// indentation gives the same fingerprint.
std::string withoutSpace(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') out += c;
  }
  return out;
}

// The settings fingerprint of the profile this program carries.
std::string wanted() {
  // Parsed from the embedded asset on every call; if the parse gives no node, the fingerprint is
  // empty.
  const auto root = ParsePlist(assets::kKelmoraTerminal);
  return profileFingerprint(root.get());
}

}  // namespace

namespace detail {

std::string terminalProfileFile(const std::string& coding) {
  return benchfile::Layout(coding).File(std::string(kTerminalProfileName) + ".terminal");
}

// The record holds this Fingerprint of the settings string, not the string itself; the tests see
// 16 upper-case characters.
std::string carriedProfileFingerprint() { return Fingerprint({wanted()}); }

}  // namespace detail

std::string profileFingerprint(const PlistNode* profile) {
  if (profile == nullptr || !profile->Dict) return "";
  std::string out;
  for (const char* key : {"BackgroundColor", "ANSIBlueColor", "ANSIYellowColor", "Font"}) {
    const PlistNode* entry = profile->Get(key);
    // Any missing key makes the whole fingerprint empty, so a partial profile never equals a
    // non-empty wanted one.
    if (entry == nullptr) return "";
    if (!out.empty()) out += "|";
    // Keys keep this fixed order, joined as
    // "BackgroundColor=…|ANSIBlueColor=…|ANSIYellowColor=…|Font=…".
    out += std::string(key) + "=" + withoutSpace(entry->Text);
  }
  return out;
}

std::string terminalProfileState(const std::string& coding) {
  const std::string want = wanted();
  if (want.empty()) return "missing";
  const std::string recorded = ReadRecord(benchfile::Layout(coding).TerminalProfileNote(), "fingerprint");
  // A matching record answers without reading Terminal's preferences.
  if (recorded == Fingerprint({want})) return "present";
  const auto prefs = ParsePlist(effects::TerminalPrefs());
  const PlistNode* profiles = prefs ? prefs->Get("Window Settings") : nullptr;
  const PlistNode* ours = profiles ? profiles->Get(std::string(kTerminalProfileName)) : nullptr;
  // With no Kelmora profile in Terminal, a record of some other version means "out of date" and no
  // record means "missing".
  if (ours == nullptr) return recorded.empty() ? "missing" : "out of date";
  // Terminal's profile is compared with the unhashed settings string, not with the record's form.
  return profileFingerprint(ours) == want ? "present" : "out of date";
}

Result<std::string> importTerminalProfile(const std::string& coding) {
  const std::string file = detail::terminalProfileFile(coding);
  if (auto written = WriteText(file, assets::kKelmoraTerminal, 0644); !written) return Fail(written.error());
  // An open that fails writes no record, so terminalProfileState keeps answering from Terminal's
  // preferences.
  if (!effects::OpenFile(file)) return Fail("Terminal did not open " + file);
  const std::string record = "# The Terminal profile this bench imported. `bench setup` rewrites it.\n\nprofile: " +
                             std::string(kTerminalProfileName) +
                             "\nfingerprint: " + detail::carriedProfileFingerprint() + "\n";
  (void)WriteText(benchfile::Layout(coding).TerminalProfileNote(), record, 0644);
  return "imported the Kelmora Terminal profile (Terminal's own default profile is unchanged)";
}

}  // namespace trelvik::machine
