/*
 * Builds the lines shown at the top of a session. Banner collects "setup" items: required tools
 * that are missing, tools that are not signed in, and, on a bench, missing shims and skills. It
 * also collects "fix" items: tool links pointing at missing files, folders not on PATH, and an
 * unloaded Windows Terminal profile. bannerText then assembles the lines in a fixed order: the
 * setup line, the pin lines, the updates line, and a single fix line.
 */
#include "machine/banner.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/needs.hpp"
#include "machine/paths.hpp"
#include "machine/sheet.hpp"
#include "machine/shims.hpp"
#include "machine/signin.hpp"
#include "machine/skill.hpp"
#include "machine/terminalpath.hpp"
#include "machine/tools.hpp"
#include "machine/versions.hpp"
#include "machine/wterminal.hpp"

namespace trelvik::machine {

std::vector<std::string> shortPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Paths that contain '%' are kept exactly as given; the others are cleaned and shortened with
  // Tilde.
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
  // The Windows Terminal check runs only on Windows when the profile fragment exists, and is
  // reported only when whether the profile is loaded can be determined.
  if (os == Os::Windows && fragmentState(coding, os) != "missing") {
    if (const ProfileLoaded loaded = profileLoaded(os); loaded.known && !loaded.loaded)
      fix.push_back("Windows Terminal has not loaded the Perchwick profile");
  }
}

std::string updatesLine(const std::string& coding) {
  if (coding.empty()) return {};
  const VersionsRecord rec = ReadVersions(coding);
  // No record, or no tool behind its latest version, gives no line.
  if (!rec.read) return {};
  std::vector<std::string> tools;
  for (const VersionRow& row : Behind(rec.rows)) tools.push_back(row.Tool + " " + row.Latest);
  if (tools.empty()) return {};
  // Each behind tool is listed with its latest version, for example "updates available: wrangler
  // 3.2.0 — reply update".
  return "updates available: " + core::JoinWords(tools, ", ") + " — reply update";
}

std::vector<std::string> Banner(const Env& e, Os os) {
  const std::string coding = DevRootOf(e);
  const std::map<std::string, Found> found = LocateAll(os);
  const require::Plan plan = PlanOf(e);
  const std::set<std::string> required = RequiredSet(plan);
  std::vector<std::string> setup;
  std::vector<std::string> fix;
  std::map<std::string, std::string> located;
  for (const Spec& spec : Catalogue()) {
    const std::string name(spec.Name);
    auto it = found.find(name);
    // Catalogue tools that LocateAll did not report are skipped entirely.
    if (it == found.end()) continue;
    const Found& f = it->second;
    // Every located tool is recorded, required or not, so the sign-in and skill checks can see it.
    if (!f.Path.empty()) located[name] = f.Path;
    // A broken link is reported as something to fix, and takes the place of the "missing" item
    // even for a required tool.
    if (f.Path.empty() && !f.Broken.empty()) {
      fix.push_back("a tool link points at a missing file: " + Tilde(f.Broken));
    } else if (f.Path.empty() && required.contains(name)) {
      setup.push_back(name + " missing");
    }
  }
  for (const Spec& spec : Catalogue()) {
    const std::string name(spec.Name);
    // Sign-in is checked only for required tools that have a sign-in and were located.
    if (!required.contains(name) || spec.SignIn.empty() || !located.contains(name)) continue;
    if (!SignInProblem(name, coding, false, os).empty()) setup.push_back(name + " not signed in");
  }
  // Bench items need both a coding folder and a bench.
  if (!coding.empty() && e.Bench) benchItems(coding, located, setup, fix, os);
  return bannerText(setup, PinLines(plan, coding), updatesLine(coding), fix);
}

std::vector<std::string> bannerText(const std::vector<std::string>& setup, const std::vector<std::string>& pins,
                                    const std::string& updates, const std::vector<std::string>& fix) {
  std::vector<std::string> lines;
  if (!setup.empty()) lines.push_back(setupLine(setup));
  lines.insert(lines.end(), pins.begin(), pins.end());
  if (!updates.empty()) lines.push_back(updates);
  // All fix items are joined with "; " into one line that ends with the reply hint.
  if (!fix.empty()) lines.push_back(core::JoinWords(fix, "; ") + " — reply fix");
  return lines;
}

}  // namespace trelvik::machine
