/*
 * Decides whether gh, claude, codex and wrangler are signed in. During setup it offers an
 * interactive sign-in for each required tool that has a sign-in command, is installed and is not
 * yet signed in. SignIns walks the catalogue. SignIn runs the tool's sign-in attached to the
 * terminal, then checks again through SignInProblem. Anything skipped or unfinished goes into the
 * run's unfinished list.
 */
#include "machine/signin.hpp"

#include <re2/re2.h>

#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "effects/pkg.hpp"
#include "machine/needs.hpp"
#include "machine/paths.hpp"
#include "machine/run.hpp"
#include "state/ending.hpp"
#include "toolcfg/ready.hpp"
#include "ui/color.hpp"

namespace trelvik::machine {
namespace {

bool set(const char* name) { return !core::Getenv(name).empty(); }

// Checks in order: a token variable means yes; with probe and gh found, gh auth status decides.
// Otherwise a non-empty Status in the cached auth file decides, and it must be "ok". Last, any
// hosts.yml line that begins with the host name and a colon counts.
bool ghSignedIn(const std::string& codingFolder, bool probe, Os os) {
  if (set("GH_TOKEN") || set("GITHUB_TOKEN")) return true;
  if (probe) {
    if (Found gh = Locate("gh", os); !gh.Path.empty())
      return effects::Probe(gh.Path, {"auth", "status"}).code == 0;
  }
  if (auto cache = GhAuthCache(codingFolder)) {
    auto it = cache->find("Status");
    if (it != cache->end() && !it->second.empty()) return it->second == "ok";
  }
  auto hosts = core::ReadFile(JoinFor(os, {GhConfigDir(os), "hosts.yml"}));
  if (!hosts) return false;
  const std::string prefix = std::string(kGitHubHost) + ":";
  const std::string text = core::CrLfToLf(*hosts);
  for (std::string_view line : core::Split(text, '\n'))
    if (line.starts_with(prefix)) return true;
  return false;
}

bool wranglerSignedIn(Os os) {
  if (set("CLOUDFLARE_API_TOKEN") || set("CLOUDFLARE_API_KEY")) return true;
  for (const std::string& file : WranglerConfigs(os)) {
    auto text = core::ReadFile(file);
    if (text && text->find("oauth_token") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string GhConfigDir(Os os) {
  if (std::string d = core::Getenv("GH_CONFIG_DIR"); !d.empty()) return d;
  if (os == Os::Windows) return JoinFor(os, {RoamingAppData(os), "GitHub CLI"});
  // When TRELVIK_HOME is set, XDG_CONFIG_HOME is ignored and the home folder is used.
  if (std::string x = core::Getenv("XDG_CONFIG_HOME"); !x.empty() && !set("TRELVIK_HOME"))
    return JoinFor(os, {x, "gh"});
  return JoinFor(os, {HomeDir(os), ".config", "gh"});
}

// Lists every place a wrangler default.toml may live; wranglerSignedIn accepts any of them that
// contains oauth_token.
std::vector<std::string> WranglerConfigs(Os os) {
  std::vector<std::string> bases;
  const std::string home = HomeDir(os);
  if (os == Os::Darwin) {
    bases = {JoinFor(os, {home, "Library", "Preferences"}), home};
  } else if (os == Os::Windows) {
    bases = {JoinFor(os, {RoamingAppData(os), "xdg.config"}), home};
  } else {
    if (std::string x = core::Getenv("XDG_CONFIG_HOME"); !x.empty() && !set("TRELVIK_HOME")) bases.push_back(x);
    bases.push_back(JoinFor(os, {home, ".config"}));
    bases.push_back(home);
  }
  std::vector<std::string> files;
  for (const std::string& b : bases) files.push_back(JoinFor(os, {b, ".wrangler", "config", "default.toml"}));
  return files;
}

std::optional<std::map<std::string, std::string>> GhAuthCache(const std::string& codingFolder) {
  if (codingFolder.empty()) return std::nullopt;
  return state::ReadKeyFile(benchfile::Layout(codingFolder).GhAuth());
}

// An empty string means signed in, and a tool not named here is always taken as signed in.
std::string SignInProblem(std::string_view tool, const std::string& codingFolder, bool probe, Os os) {
  bool ok = true;
  if (tool == "gh") {
    ok = ghSignedIn(codingFolder, probe, os);
  } else if (tool == "claude" || tool == "codex") {
    ok = toolcfg::SignedIn(std::string(tool)).has_value();
  } else if (tool == "wrangler") {
    ok = wranglerSignedIn(os);
  }
  return ok ? std::string() : "not signed in";
}

std::string GhAccount(const std::string& ghPath) {
  if (ghPath.empty()) return {};
  const effects::Captured got = effects::Probe(ghPath, {"auth", "status"});
  if (got.code != 0) return {};  // gh names the account of a failed sign-in too
  // Takes the first word after "account" in the status output, with surrounding parentheses
  // trimmed.
  static const RE2 account(R"(account (\S+))");
  std::string word;
  if (!RE2::PartialMatch(got.output, account, &word)) return {};
  return std::string(core::Trim(word, "()"));
}

std::string VerifiedIdentity(const std::string& ghPath) {
  if (ghPath.empty()) return {};
  const effects::Captured got = effects::Probe(ghPath, {"api", "user", "--jq", ".id"});
  const std::string id(core::TrimSpace(got.output));
  // Only an all-digit id counts, giving for example "github:12345"; any failure yields an empty
  // string.
  static const RE2 digits(R"(^\d+$)");
  if (got.code != 0 || !RE2::FullMatch(id, digits)) return {};
  return "github:" + id;
}

bool SignIn(const Spec& row, const Ask& read, const Say& say) {
  say(row.SignWhy);
  auto [answer, ok] = read("Enter to sign in now, s to skip");
  // An empty answer signs in; "s" or "skip" in any case skips, and so does a failed read.
  static const RE2 skip(R"(^(?i)s(kip)?$)");
  if (!ok || RE2::FullMatch(std::string(core::TrimSpace(answer)), skip)) {
    say("skipped");
    return false;
  }
  const std::string name(row.Name);
  const Found f = Locate(row.Name);
  const std::string program = f.Path.empty() ? name : f.Path;
  std::vector<std::string> args(row.SignIn.begin(), row.SignIn.end());
  const int status = effects::Attached("signin", program, args);
  // In test mode the exit status alone decides. Otherwise the tool is checked again with probing
  // and with no coding folder, so gh's cached result is not consulted.
  const bool done = effects::TestMode() ? status == 0 : status == 0 && SignInProblem(row.Name, "", true).empty();
  if (done) {
    say(name + " signed in");
    return true;
  }
  say(ui::Warn(name + " sign-in did not finish"));
  return false;
}

void SignIns(Run& r, bool onlyGh) {
  const std::set<std::string> needed = RequiredSet(PlanOf(r.env));
  for (const Spec& row : Catalogue()) {
    const std::string name(row.Name);
    if (row.SignIn.empty()) continue;
    if (onlyGh && name != "gh") continue;
    if (!needed.contains(name)) continue;
    if (Locate(row.Name).Path.empty()) continue;
    // Only gh is probed, since probe changes nothing for the other tools.
    if (SignInProblem(row.Name, r.codingFolder, name == "gh").empty()) continue;
    // With sign-in skipped or no terminal, the tool is recorded as unfinished instead of being
    // asked about.
    if (r.opts.skipSignIn || !r.interactive) {
      r.unfinished.push_back(name + " sign-in");
      continue;
    }
    r.step("Sign in: " + name);
    const bool done = SignIn(
        row, [&r](std::string_view prompt) { return r.read(prompt); }, [&r](std::string_view t) { r.say(t); });
    if (!done) r.unfinished.push_back(name + " sign-in");
  }
}

}  // namespace trelvik::machine
