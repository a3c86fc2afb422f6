#include "machine/banner.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/sheet.hpp"
#include "machine/shims.hpp"
#include "machine/skill.hpp"
#include "machine/terminalpath.hpp"
#include "machine/wterminal.hpp"

namespace trelvik::machine {

std::vector<std::string> shortPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(p.find('%') != std::string::npos ? p : Tilde(core::Clean(p)));
  return out;
}

void benchItems(const std::string& coding, const std::map<std::string, std::string>& located,
                std::vector<std::string>& setup, std::vector<std::string>& fix, Os os) {
  std::vector<std::string> missing;
  for (const std::string& name : shimNames())
    if (shimState(coding, name, os) == "missing") missing.push_back(name);
  if (!missing.empty()) setup.push_back(core::JoinWords(missing, " and ") + " shim missing");
  for (const skillTarget& t : skillTools(located, os))
    if (skillState(t) == "missing") setup.push_back("trelvik skill missing for " + t.Tool);
  if (const auto notOnPath = pathMissing(coding, os); !notOnPath.empty())
    fix.push_back("not on PATH: " + core::JoinWords(shortPaths(notOnPath), ", "));
  if (os == Os::Windows && fragmentState(coding, os) != "missing") {
    if (const ProfileLoaded loaded = profileLoaded(os); loaded.known && !loaded.loaded)
      fix.push_back("Windows Terminal has not loaded the Perchwick profile");
  }
}

std::vector<std::string> bannerText(const std::vector<std::string>& setup, const std::vector<std::string>& pins,
                                    const std::string& updates, const std::vector<std::string>& fix) {
  std::vector<std::string> lines;
  if (!setup.empty()) lines.push_back(setupLine(setup));
  lines.insert(lines.end(), pins.begin(), pins.end());
  if (!updates.empty()) lines.push_back(updates);
  if (!fix.empty()) lines.push_back(core::JoinWords(fix, "; ") + " — reply fix");
  return lines;
}

}  // namespace trelvik::machine
