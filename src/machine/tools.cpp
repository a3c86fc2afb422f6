/*
 * Keeps the table of tools a machine needs and answers, for each one, where it sits on PATH, how
 * it was installed, which version it runs and which commands install or update it. Locate walks
 * PathDirs and hands its hit to MethodOf, whose method string (npm, native, store, winget, brew,
 * apt, dnf or empty) is what UpdatePlan and LatestVersion branch on. InstallPlanFor works from the
 * Spec row and the OS alone and answers either commands to run in order or a reason text when
 * there is no route. RunCommand runs one Command, first fetching its installer script when
 * Download is set, and ProbeVersions fills in the versions of located tools in parallel.
 */
#include "machine/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <set>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/download.hpp"
#include "effects/effects.hpp"
#include "effects/pkg.hpp"
#include "machine/paths.hpp"

namespace trelvik::machine {
namespace {

// The makers' own installer scripts and the NodeSource LTS setup scripts.
constexpr std::string_view kClaudeInstallSh = "https://claude.ai/install.sh";
constexpr std::string_view kClaudeInstallCmd = "https://claude.ai/install.cmd";
constexpr std::string_view kNodeSourceDeb = "https://deb.nodesource.com/setup_lts.x";
constexpr std::string_view kNodeSourceRpm = "https://rpm.nodesource.com/setup_lts.x";
constexpr std::string_view kHomebrewSite = "https://brew.sh";

// Built once on first use and returned by reference, so the Spec pointers handed out by SpecOf and
// kept in Found::spec stay valid. An empty field means that route is absent, and MethodOf and the
// plan functions test it with empty() before choosing npm, winget, brew, apt or dnf.
const std::vector<Spec>& catalogue() {
  static const std::vector<Spec> rows = {
      {.Name = "git",
       .Why = "git holds every repo and worktree a session works in.",
       .Winget = "Git.Git",
       .Brew = {"git"},
       .Apt = "git",
       .Dnf = "git"},
      {.Name = "gh",
       .Why = "gh clones your repos and opens each session's pull request.",
       .Winget = "GitHub.cli",
       .Brew = {"gh"},
       .Apt = "gh",
       .Dnf = "gh",
       .SignIn = {"auth", "login", "--hostname", kGitHubHost, "--git-protocol", "https", "--web"},
       .SignWhy = "GitHub: sessions push their branches and open pull requests there, and the menu reads their "
                  "state from it."},
      {.Name = "node",
       .Why = "Node.js (LTS) runs Codex and Wrangler.",
       .Winget = "OpenJS.NodeJS.LTS",
       .Brew = {"node"},
       .Apt = "nodejs",
       .Dnf = "nodejs"},
      {.Name = "claude",
       .Why = "Claude Code runs the sessions whose brief says Tool: claude.",
       .Npm = "@anthropic-ai/claude-code",
       .NativeSh = kClaudeInstallSh,
       .NativeCmd = kClaudeInstallCmd,
       .SignIn = {"auth", "login"},
       .SignWhy = "Claude Code: it runs the sessions whose brief says Tool: claude, on your Claude account."},
      {.Name = "codex",
       .Why = "Codex runs the sessions whose brief says Tool: codex.",
       .Npm = "@openai/codex",
       .SignIn = {"login"},
       .SignWhy = "Codex: it runs the sessions whose brief says Tool: codex, on your ChatGPT or OpenAI account."},
      {.Name = "wrangler",
       .Why = "Wrangler deploys the Cloudflare Workers some sessions ship.",
       .Npm = "wrangler",
       .SignIn = {"login"},
       .SignWhy = "Cloudflare (Wrangler): a session that deploys a Worker stops at the deploy without it."},
  };
  return rows;
}

const RE2& versionPattern() {
  // Captures the leftmost two- or three-part dotted number: "git version 2.43.0.windows.1" yields
  // "2.43.0", while a lone "17" matches nothing.
  static const RE2 re(R"((\d+\.\d+(?:\.\d+)?))");
  return re;
}

// The real file behind a path, or the path itself.
std::string realPath(const std::string& path) {
  // realpath with a null buffer allocates its answer, hence the free; on any failure, such as a
  // missing file, the unresolved path is answered.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  return path;
}

std::string logFile(std::string_view name) {
  // The temp root stands in when the log folder cannot be had, so install commands get a file path
  // either way.
  Result<std::string> dir = effects::LogDir();
  return core::Join(dir ? *dir : effects::TempRoot(), name);
}

// Appended to both winget install and upgrade so that only the exact id from the winget source
// matches and no agreement or prompt stops an unattended run.
constexpr std::array<std::string_view, 7> kWingetOptions = {"--exact",
                                                           "--source",
                                                           "winget",
                                                           "--silent",
                                                           "--accept-source-agreements",
                                                           "--accept-package-agreements",
                                                           "--disable-interactivity"};

std::string comspec() {
  std::string c = core::Getenv("ComSpec");
  return c.empty() ? R"(C:\Windows\System32\cmd.exe)" : c;
}

}  // namespace

std::span<const Spec> Catalogue() { return catalogue(); }

// A linear search over the catalogue; names outside it, such as npm, winget or brew, answer
// nullptr, though Locate still searches for them.
const Spec* SpecOf(std::string_view name) {
  for (const Spec& s : catalogue())
    if (s.Name == name) return &s;
  return nullptr;
}

std::vector<std::string> CatalogueNames() {
  std::vector<std::string> names;
  for (const Spec& s : catalogue()) names.emplace_back(s.Name);
  return names;
}

// PATH entries keep their order and LocalBin comes last, so a tool installed there is found even
// when PATH lacks it; an unset PATH leaves LocalBin alone.
std::vector<std::string> PathDirs(Os os) {
  std::vector<std::string> dirs;
  const std::string path = core::Getenv("PATH");
  if (!path.empty())
    for (std::string_view d : core::Split(path, ListSep(os))) dirs.emplace_back(d);
  dirs.push_back(LocalBin(os));
  return dirs;
}

Found Locate(std::string_view name, Os os) {
  Found f;
  f.spec = SpecOf(name);
  std::set<std::string> walked;
  std::vector<std::string> candidates;
  // On Windows only .exe, .cmd and .bat count, tried in that order within each folder; elsewhere
  // only the bare name counts.
  if (os == Os::Windows) {
    for (const char* ext : {".exe", ".cmd", ".bat"}) candidates.push_back(std::string(name) + ext);
  } else {
    candidates.emplace_back(name);
  }
  for (const std::string& dir : PathDirs(os)) {
    if (dir.empty()) continue;
    // A folder already walked, compared by ComparableDir, is skipped, so a folder listed twice, or
    // LocalBin also on PATH, is searched once.
    if (!walked.insert(ComparableDir(dir, os)).second) continue;
    for (const std::string& candidate : candidates) {
      const std::string path = JoinFor(os, {dir, candidate});
      struct stat link{};
      // lstat sees the entry itself; if stat then fails, the entry is a link whose target is gone,
      // and only the first such link is kept in Broken while the search goes on.
      if (::lstat(path.c_str(), &link) != 0) continue;
      struct stat target{};
      if (::stat(path.c_str(), &target) != 0) {
        if (S_ISLNK(link.st_mode) && f.Broken.empty()) f.Broken = path;
        continue;
      }
      // Folders are skipped, and off Windows so is a file with no execute bit for anyone; the
      // first runnable hit wins and returns with its Method.
      if (S_ISDIR(target.st_mode)) continue;
      if (os != Os::Windows && (target.st_mode & 0111) == 0) continue;
      f.Path = path;
      f.Method = MethodOf(name, path, os);
      return f;
    }
    // A folder holding only name.ps1 is noted in ScriptOnly, first one only, and the search goes
    // on, so a later runnable hit can return with ScriptOnly still set.
    if (os == Os::Windows && f.ScriptOnly.empty()) {
      const std::string script = JoinFor(os, {dir, std::string(name) + ".ps1"});
      if (IsFile(script)) f.ScriptOnly = script;
    }
  }
  return f;
}

std::map<std::string, Found> LocateAll(Os os) {
  std::map<std::string, Found> all;
  // Every catalogue name gets an entry whether found or not; an empty Path marks one that was not
  // found.
  for (const Spec& s : catalogue()) all.emplace(std::string(s.Name), Locate(s.Name, os));
  return all;
}

std::string LinuxPM(Os os) {
  if (os != Os::Linux) return {};
  // apt-get wins when both exist; off Linux, or with neither on PATH, the answer is empty.
  if (core::LookPath("apt-get")) return "apt";
  if (core::LookPath("dnf")) return "dnf";
  return {};
}

std::string MethodOf(std::string_view name, const std::string& path, Os os) {
  const Spec* row = SpecOf(name);
  if (path.empty() || row == nullptr) return {};
  // claude inside LocalBin counts as native before any npm test, whatever file the path leads to.
  if (name == "claude" && Within(LocalBin(os), path, os)) return "native";
  // The folder tests use the path as found, while the node_modules and Homebrew tests use the
  // resolved file, so a link in a bin folder that points into a node_modules tree still counts as
  // npm.
  const std::string real = realPath(path);
  if (!row->Npm.empty()) {
    const std::string npmBin = NpmGlobalBin(os);
    if ((!npmBin.empty() && Within(npmBin, path, os)) ||
        (os != Os::Windows && real.find("/node_modules/") != std::string::npos))
      return "npm";
  }
  // On Windows the two WindowsApps folders win first; a row with no winget id never gets winget,
  // and a path outside the four folders below stays unknown. An unset ProgramFiles gives an empty
  // entry, which the loop skips.
  if (os == Os::Windows) {
    const std::string programFiles = core::Getenv("ProgramFiles");
    if (Within(JoinFor(os, {LocalAppData(os), "Microsoft", "WindowsApps"}), path, os) ||
        (!programFiles.empty() && Within(JoinFor(os, {programFiles, "WindowsApps"}), path, os)))
      return "store";
    if (row->Winget.empty()) return {};
    const std::string x86 = core::Getenv("ProgramFiles(x86)");
    for (const std::string& dir : {programFiles, x86, JoinFor(os, {LocalAppData(os), "Microsoft", "WinGet"}),
                                   JoinFor(os, {LocalAppData(os), "Programs"})})
      if (!dir.empty() && Within(dir, path, os)) return "winget";
    return {};
  }
  // Cellar or Caskroom anywhere in the resolved path, or either Homebrew prefix, means brew, but
  // only for rows that name formulae.
  static const RE2 cellar("/(Cellar|Caskroom)/");
  if ((RE2::PartialMatch(real, cellar) || real.starts_with("/opt/homebrew/") ||
       real.starts_with("/home/linuxbrew/.linuxbrew/")) &&
      !row->Brew.empty())
    return "brew";
  // Files under /usr/bin or /bin on Linux are credited to the package manager LinuxPM finds,
  // provided the row names a package for it.
  if (os == Os::Linux && (real.starts_with("/usr/bin/") || real.starts_with("/bin/"))) {
    const std::string pm = LinuxPM(os);
    if (pm == "apt" && !row->Apt.empty()) return "apt";
    if (pm == "dnf" && !row->Dnf.empty()) return "dnf";
  }
  return {};
}

std::string VersionIn(std::string_view text) {
  std::string v;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), versionPattern(), &v)) return {};
  return v;
}

std::optional<VersionParts> VersionPartsOf(std::string_view text) {
  const std::string v = VersionIn(text);
  if (v.empty()) return std::nullopt;
  VersionParts parts;
  std::string* slots[] = {&parts.major, &parts.minor, &parts.patch};
  size_t i = 0;
  for (std::string_view piece : core::Split(v, '.')) {
    if (i >= 3) break;
    // Leading zeros are stripped so CompareVersions can order by length: "007" becomes "7", and
    // "0" becomes empty. A two-part version leaves patch empty, so "1.2" and "1.2.0" compare
    // equal.
    piece.remove_prefix(std::min(piece.find_first_not_of('0'), piece.size()));
    *slots[i++] = std::string(piece);
  }
  return parts;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = VersionPartsOf(a);
  const auto pb = VersionPartsOf(b);
  // Either side having no version answers 0, the same answer as for equal versions.
  if (!pa || !pb) return 0;
  const std::string* la[] = {&pa->major, &pa->minor, &pa->patch};
  const std::string* lb[] = {&pb->major, &pb->minor, &pb->patch};
  // For example, "1.10" against "1.9": the majors are equal, and the minor "10" is longer than
  // "9", so the answer is 1.
  for (int i = 0; i < 3; ++i) {
    // Without leading zeros, a longer digit string is the larger number.
    const int order = la[i]->size() != lb[i]->size() ? (la[i]->size() < lb[i]->size() ? -1 : 1)
                                                     : la[i]->compare(*lb[i]);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  return 0;
}

std::string VersionText(const std::string& path) {
  // A non-zero exit from --version answers empty, as does output with no dotted number in it.
  const effects::Captured got = effects::Probe(path, {"--version"});
  if (got.code != 0) return {};
  return VersionIn(got.output);
}

// Starts one --version probe per located tool, each on its own thread, then waits for them in the
// map's order. Tools without a Path are left as they are; each lambda copies its path, so the map
// can be written while the probes run.
void ProbeVersions(std::map<std::string, Found>& found) {
  std::vector<std::pair<std::string, std::future<std::string>>> jobs;
  for (const auto& [name, f] : found) {
    if (f.Path.empty()) continue;
    jobs.emplace_back(name, std::async(std::launch::async, [path = f.Path] { return VersionText(path); }));
  }
  for (auto& [name, job] : jobs) found[name].Version = job.get();
}

std::string NpmExe(Os os) {
  // With no npm located, the bare command name is answered, npm.cmd on Windows.
  if (Found f = Locate("npm", os); !f.Path.empty()) return f.Path;
  return os == Os::Windows ? "npm.cmd" : "npm";
}

std::optional<std::string> NpmGlobalPrefix() {
  const effects::Captured got = effects::Probe(NpmExe(), {"prefix", "-g"});
  // Only the first non-empty line counts, trimmed; a failed probe or blank output answers nullopt.
  std::string prefix(core::TrimSpace(FirstNonEmpty(got.output)));
  if (got.code != 0 || prefix.empty()) return std::nullopt;
  return prefix;
}

std::string WingetExe(Os os) {
  if (Found f = Locate("winget", os); !f.Path.empty()) return f.Path;
  // The WindowsApps alias is tried when winget is not on PATH; empty when neither exists.
  const std::string app = JoinFor(os, {LocalAppData(os), "Microsoft", "WindowsApps", "winget.exe"});
  return IsFile(app) ? app : std::string();
}

std::string BrewExe(Os os) {
  if (Found f = Locate("brew", os); !f.Path.empty()) return f.Path;
  // The usual Homebrew install spots are tried in order when brew is not on PATH.
  for (const char* p : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew", "/home/linuxbrew/.linuxbrew/bin/brew"})
    if (IsFile(p)) return p;
  return {};
}

// ---- Commands ----

std::string Command::Text() const {
  // A command that fetches an installer describes itself by its source, not by the line that will
  // run the fetched file.
  if (!Download.empty()) return "the installer from " + Download;
  return effects::Joined(Exe, Args);
}

// As root the line runs as is, its first word being the program, so line must not be empty.
// Otherwise sudo is put in front, with -n when ask is false so that sudo fails instead of
// prompting.
Command Sudo(bool ask, std::vector<std::string> line, bool root) {
  if (root) {
    Command c{.Exe = line.front()};
    c.Args.assign(line.begin() + 1, line.end());
    return c;
  }
  Command c{.Exe = "sudo"};
  if (!ask) c.Args.emplace_back("-n");
  c.Args.insert(c.Args.end(), line.begin(), line.end());
  return c;
}

// Root here means an effective user id of 0.
Command Sudo(bool ask, std::vector<std::string> line) { return Sudo(ask, std::move(line), ::geteuid() == 0); }

InstallPlan InstallPlanFor(const Spec& row, bool ask, Os os) {
  // claude always goes through its own installer script, never npm, though the row names a
  // package; cmd.exe runs it with /d to skip AutoRun. Only the base name of the log-file argument
  // survives, because RunCommand moves the script into its own folder.
  if (row.Name == "claude") {
    if (os == Os::Windows)
      return {{{.Exe = comspec(),
                .Args = {"/d", "/c", logFile("claude-install.cmd")},
                .Download = std::string(row.NativeCmd)}},
              {}};
    return {{{.Exe = "/bin/bash", .Args = {logFile("claude-install.sh")}, .Download = std::string(row.NativeSh)}}, {}};
  }
  // npm tools need node or npm located first; without either, the answer is no commands plus a
  // reason for the user.
  if (!row.Npm.empty()) {
    if (Locate("node", os).Path.empty() && Locate("npm", os).Path.empty())
      return {{}, "it is installed with npm, which comes with Node.js - Node.js has to be there first"};
    return {{{.Exe = NpmExe(os), .Args = {"install", "-g", std::string(row.Npm) + "@latest"}}}, {}};
  }
  if (os == Os::Windows) {
    const std::string winget = WingetExe(os);
    if (winget.empty())
      return {{}, "winget is not on this machine - install App Installer from the Microsoft Store, then reply setup"};
    Command c{.Exe = winget, .Args = {"install", "--id", std::string(row.Winget)}};
    c.Args.insert(c.Args.end(), kWingetOptions.begin(), kWingetOptions.end());
    return {{c}, {}};
  }
  if (os == Os::Darwin) {
    const std::string brew = BrewExe(os);
    if (brew.empty())
      return {{}, "Homebrew is not on this Mac - install it from " + std::string(kHomebrewSite) + ", then reply setup"};
    Command c{.Exe = brew, .Args = {"install"}};
    for (std::string_view f : row.Brew) c.Args.emplace_back(f);
    return {{c}, {}};
  }
  const std::string pm = LinuxPM(os);
  if (pm == "apt" || pm == "dnf") {
    const std::string tool = pm == "apt" ? "apt-get" : "dnf";
    // node on apt or dnf is two steps, in order: the fetched setup script runs under sudo, then
    // the package manager installs nodejs. The first step's Download is what RunCommand fetches.
    if (row.Name == "node") {
      Command setup = Sudo(ask, {"bash", logFile("nodesource-setup.sh")});
      setup.Download = std::string(pm == "apt" ? kNodeSourceDeb : kNodeSourceRpm);
      return {{setup, Sudo(ask, {tool, "install", "-y", "nodejs"})}, {}};
    }
    return {{Sudo(ask, {tool, "install", "-y", std::string(pm == "apt" ? row.Apt : row.Dnf)})}, {}};
  }
  // The reason names the tool so the user knows what to install by hand.
  return {{},
          "this Linux has neither apt nor dnf - install " + std::string(row.Name) +
              " with its package manager, then reply setup"};
}

// Only the methods listed get a command; store, an empty method or a Found without a spec answer
// nullopt, as do brew and winget when their program cannot be found. Each sudo here passes ask as
// false, so an update never prompts for a password.
std::optional<Command> UpdatePlan(const Found& f, Os os) {
  if (f.spec == nullptr) return std::nullopt;
  const Spec& row = *f.spec;
  if (f.Method == "apt") return Sudo(false, {"apt-get", "install", "--only-upgrade", "-y", std::string(row.Apt)});
  if (f.Method == "dnf") return Sudo(false, {"dnf", "upgrade", "-y", std::string(row.Dnf)});
  if (f.Method == "npm") return Command{.Exe = NpmExe(os), .Args = {"install", "-g", std::string(row.Npm) + "@latest"}};
  if (f.Method == "brew") {
    const std::string brew = BrewExe(os);
    if (brew.empty()) return std::nullopt;
    Command c{.Exe = brew, .Args = {"upgrade"}};
    for (std::string_view formula : row.Brew) c.Args.emplace_back(formula);
    return c;
  }
  // A native install updates itself: the located program runs with update.
  if (f.Method == "native") return Command{.Exe = f.Path, .Args = {"update"}};
  if (f.Method == "winget") {
    const std::string winget = WingetExe(os);
    if (winget.empty()) return std::nullopt;
    Command c{.Exe = winget, .Args = {"upgrade", "--id", std::string(row.Winget)}};
    c.Args.insert(c.Args.end(), kWingetOptions.begin(), kWingetOptions.end());
    return c;
  }
  return std::nullopt;
}

std::string LatestVersion(const Found& f, Os os) {
  if (f.spec == nullptr) return {};
  const Spec& row = *f.spec;
  // Reads the Candidate line of apt-cache policy, then keeps its dotted number.
  if (f.Method == "apt") {
    const effects::Captured got = effects::Package("apt-cache", {"policy", std::string(row.Apt)});
    static const RE2 candidate(R"((?m)^\s*Candidate:\s*(\S+))");
    std::string word;
    if (got.code != 0 || !RE2::PartialMatch(got.output, candidate, &word)) return {};
    return VersionIn(word);
  }
  // A native claude is compared against the version npm view reports for the row's npm package.
  if (f.Method == "npm" || f.Method == "native") {
    const effects::Captured got = effects::Package(NpmExe(os), {"view", std::string(row.Npm), "version"});
    return got.code == 0 ? VersionIn(got.output) : std::string();
  }
  if (f.Method == "brew") {
    const std::string brew = BrewExe(os);
    if (brew.empty()) return {};
    std::vector<std::string> args = {"info", "--json=v2"};
    for (std::string_view formula : row.Brew) args.emplace_back(formula);
    const effects::Captured got = effects::Package(brew, args);
    return got.code == 0 ? BrewVersion(got.output) : std::string();
  }
  if (f.Method == "winget") {
    const std::string winget = WingetExe(os);
    if (winget.empty()) return {};
    const effects::Captured got =
        effects::Package(winget, {"show", "--id", std::string(row.Winget), "--exact", "--source", "winget",
                                  "--accept-source-agreements", "--disable-interactivity"});
    static const RE2 version(R"((?m)^Version:\s*(\S+))");
    std::string word;
    if (got.code != 0 || !RE2::PartialMatch(got.output, version, &word)) return {};
    return VersionIn(word);
  }
  return {};
}

// Answers the stable version when the JSON holds a stable field and a non-empty formulae list, and
// otherwise the first version inside the casks list. These are regex matches, not a JSON parse, so
// the first "stable" anywhere in the text is the one taken. For example,
// {"formulae":[],"casks":[{"version":"1.2.3,45"}]} has no stable field, the cask match gives
// "1.2.3,45", and VersionIn trims it to "1.2.3".
std::string BrewVersion(std::string_view json) {
  const re2::StringPiece text(json.data(), json.size());
  static const RE2 stable(R"re("stable"\s*:\s*"([^"]+)")re");
  static const RE2 emptyFormulae(R"re("formulae"\s*:\s*\[\s*\])re");
  static const RE2 cask(R"re("casks"\s*:\s*\[\s*\{[\s\S]*?"version"\s*:\s*"([^"]+)")re");
  std::string value;
  const bool hasStable = RE2::PartialMatch(text, stable, &value);
  const bool formulae = json.find("\"formulae\"") != std::string_view::npos && !RE2::PartialMatch(text, emptyFormulae);
  if (!(hasStable && formulae)) {
    value.clear();
    if (!RE2::PartialMatch(text, cask, &value)) return {};
  }
  return VersionIn(value);
}

// A Download command needs its script path as the last argument. The script is fetched into a
// fresh folder and that argument is pointed at it. Any failure along the way answers 1 without
// running anything: no arguments, no folder, a failed download, or a fetched path that is not a
// regular file owned by this user. scratch stays in scope until the command has finished.
int RunCommand(const Command& c) {
  std::vector<std::string> args = c.Args;
  // An installer script is fetched into a folder of its own that only this
  // user can enter, and exactly the file fetched there runs: nothing another
  // user or process put into the shared log folder can take its place.
  std::optional<core::TempDir> scratch;
  if (!c.Download.empty()) {
    if (args.empty()) return 1;
    Result<core::TempDir> made = core::TempDir::Create("trelvik-installer-");
    if (!made) return 1;
    scratch.emplace(std::move(*made));
    const std::string script = core::Join(scratch->path(), core::Base(args.back()));
    if (!effects::Download(c.Download, script)) return 1;
    struct stat st{};
    // lstat rather than stat, so a link standing where the script should be is refused and not
    // followed.
    if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return 1;
    args.back() = script;
  }
  return effects::Attached("install", c.Exe, args);
}

}  // namespace trelvik::machine
