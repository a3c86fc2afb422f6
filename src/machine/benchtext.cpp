/*
 * Builds and edits BENCH.md for setup, and settles the planning folder. BenchTemplate fills the
 * default portal into a fixed 66-line template. BenchText then swaps that template's UNKNOWN lines
 * for the host name, the folders and any pwsh found, using regex replacements applied literally by
 * replaceLiteral. SetBenchLine fills one key of an existing file in place or appends it.
 * PlanningRefusal, HasDefinitions, SuggestPlanning and CleanPlanning with FixUNC all serve
 * AskPlanning's loop, which cleans each answer, refuses unusable ones and asks for confirmation
 * when a folder holds no project definitions. BenchFor reads a coding folder's BENCH.md back and
 * completes its paths.
 */
#include "machine/benchtext.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <re2/re2.h>
#include <vector>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"
#include "machine/paths.hpp"
#include "portal/link.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// The UNKNOWN values are what BenchText and SetBenchLine look for, and "{default-portal}" is
// replaced once by BenchTemplate. The tests pin the line count and the position of each heading
// and key, so adding a line shifts those expectations.
constexpr std::string_view kTemplate =
    "# Bench — UNKNOWN\n"
    "\n"
    "This file is this machine's configuration. Project definitions live in the planning folder and your\n"
    "selection of projects in your bound personal profile; local repository paths stay here. Setup keeps\n"
    "existing files and can move old Projects and Repos tables over without moving any folder.\n"
    "\n"
    "Name: UNKNOWN\n"
    "CodingFolder: UNKNOWN\n"
    "PlanningFolder: UNKNOWN\n"
    "Pwsh: UNKNOWN\n"
    "GitHubOwner: UNKNOWN\n"
    "Notify: toast\n"
    "Portal: UNKNOWN\n"
    "Mode: standard\n"
    "\n"
    "CodingFolder is local and holds the clones and worktrees.\n"
    "PlanningFolder syncs between your computers (a UNC path on Windows) and holds the project\n"
    "definitions, briefs, state records and mirrors.\n"
    "DevRoot and EgnyteDev, the names older benches use for these two, are read the same way.\n"
    "Pwsh can name a portable PowerShell 7 program; Notify is toast or none.\n"
    "Portal names the Trel-Vik portal this bench enrols with, from which it takes GitHub credentials and\n"
    "releases; the installer writes it (the default portal is {default-portal}). A bench with\n"
    "UNKNOWN or no Portal line uses its own gh and git sign-ins and never enrols.\n"
    "Mode is guided, standard or terse: how much the bench and the trelvik skill explain; it changes nothing that runs.\n"
    "PatchWindow, when the organisation sets one at enrolment, notes when this machine is patched.\n"
    "An optional RuntimePwsh names an absolute, verified runtime that takes precedence over PATH and Pwsh;\n"
    "a missing pin fails closed, Windows Store paths are refused, and tidying keeps pinned runtimes.\n"
    "Optional GoPath, NodePath, GitPath, GhPath, ClaudePath and CodexPath name verified portable programs\n"
    "for setup when they are not on PATH; no guessed path is written. GitHubOwner is only a fallback of\n"
    "older benches: project definitions supply repository URLs.\n"
    "\n"
    "## Personal profile\n"
    "\n"
    "Setup binds UserIdentity (verified, written github:<numeric account id>) and UserProfile (the profile\n"
    "folder as this machine reaches it, under /Private/<verified user name>/_Trelvik/). Neither a host\n"
    "name nor a display name is an identity. On an unbound bench setup offers the binding and the launcher\n"
    "lists the projects it can see; neither selects discovered projects by itself.\n"
    "\n"
    "## Model names\n"
    "\n"
    "No default model is stored here: each tool's own configuration supplies it, and a session's Model:\n"
    "line or a launch's with-model reply overrides it. This table only shortens a model id for the menu\n"
    "column.\n"
    "\n"
    "| Model | Shown as |\n"
    "|---|---|\n"
    "\n"
    "## Projects\n"
    "\n"
    "References to old session folders stay readable while benches move over. New personal selections\n"
    "name stable project ids and PROJECT-INSTRUCTIONS.md, not copied project facts.\n"
    "\n"
    "| Project | Sessions folder |\n"
    "|---|---|\n"
    "\n"
    "## Repos\n"
    "\n"
    "Local paths may be absolute or relative to CodingFolder. Project membership comes from the current\n"
    "definition once the personal profile is bound; the template requires no repository.\n"
    "\n"
    "| Project | Repo | Local path |\n"
    "|---|---|---|\n"
    "\n"
    "## Notes\n"
    "\n"
    "Record this machine's shells, toolchains and attendance constraints here.\n";

// Replaces every match of `pattern` with `text`, taken literally.
void replaceLiteral(std::string& s, const RE2& pattern, const std::string& text) {
  std::string out;
  std::string_view rest = s;
  re2::StringPiece match;
  // PartialMatch finds the leftmost match in the rest and stores capture group 1 in `match`. Every
  // pattern given here must therefore wrap its whole match in its first group, or only part of the
  // match would be replaced.
  while (!rest.empty() && RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), pattern, &match)) {
    // The match's offset inside `rest`, taken from the two pointers into the same buffer.
    const size_t at = static_cast<size_t>(match.data() - rest.data());
    out += rest.substr(0, at);
    // `text` is appended as-is, so a "$1" or a backslash in a folder name is never read as a group
    // reference, as it would be in an RE2 rewrite string.
    out += text;
    rest.remove_prefix(at + match.size());
    // An empty match would be found again at the same spot forever, so one character is copied
    // past it. For example, a pattern matching nothing in "ab" with text "X" gives "XaXb": the
    // loop stops once `rest` is empty, so no X follows the last character.
    if (match.empty()) {
      if (rest.empty()) break;
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  out += rest;
  s = std::move(out);
}

}  // namespace

// kTemplate must keep the placeholder. Otherwise find returns npos, and replace throws
// std::out_of_range.
std::string BenchTemplate() {
  // The portal's address comes from the portal link, which uses it.
  std::string text(kTemplate);
  constexpr std::string_view kPortal = "{default-portal}";
  text.replace(text.find(kPortal), kPortal.size(), portal::DefaultPortalURL());
  return text;
}

std::string BenchText(const std::string& codingFolder, const std::string& planningFolder) {
  const std::string host = benchfile::DefaultName();
  // Line ends are made plain line feeds before the line-anchored patterns below run.
  std::string text = core::CrLfToLf(BenchTemplate());
  // The lazy ".*?" makes each template-only block end at its nearest closing marker, and the
  // trailing blanks and newline go with it.
  static const RE2 templateOnly(R"((?s)<!--\s*template-only.*?/template-only\s*-->\s*\n)");
  // "^#\s+Bench" needs a blank right after one '#', so "## Personal profile" and the other
  // level-two headings are not replaced.
  static const RE2 heading(R"((?m)(^#\s+Bench\s+.*$))");
  // The blank class leaves out '\n', which `\s` would match, so under (?m) the pattern cannot run
  // on into the next line.
  static const RE2 name(R"((?m)(^Name:[ \t\r\f\v]*UNKNOWN[ \t\r\f\v]*$))");
  static const RE2 coding(R"((?m)(^CodingFolder:[ \t\r\f\v]*UNKNOWN[ \t\r\f\v]*$))");
  static const RE2 planning(R"((?m)(^PlanningFolder:[ \t\r\f\v]*UNKNOWN[ \t\r\f\v]*$))");
  static const RE2 pwsh(R"((?m)(^Pwsh:[ \t\r\f\v]*UNKNOWN[ \t\r\f\v]*$))");
  // templateOnly has no capture group of its own, and replaceLiteral takes group 1 as the match,
  // so the whole pattern is wrapped here.
  static const RE2 templateOnlyWhole("(" + templateOnly.pattern() + ")");
  replaceLiteral(text, templateOnlyWhole, "");
  replaceLiteral(text, heading, "# Bench — " + host);
  replaceLiteral(text, name, "Name: " + host);
  replaceLiteral(text, coding, "CodingFolder: " + codingFolder);
  // An empty planning folder keeps UNKNOWN, which SetBenchLine can later fill in place.
  replaceLiteral(text, planning, "PlanningFolder: " + (planningFolder.empty() ? "UNKNOWN" : planningFolder));
  // When no pwsh is found, as in test-fixture mode, the Pwsh line stays UNKNOWN.
  if (std::optional<std::string> found = effects::PwshPath()) replaceLiteral(text, pwsh, "Pwsh: " + *found);
  return text;
}

Status SetBenchLine(const std::string& path, const std::string& key, const std::string& value) {
  auto data = core::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  std::string text = std::move(*data);
  // One CRLF anywhere makes the whole file count as CRLF, which decides the line end of an
  // appended line.
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // The group holds the key, its colon, blanks and an optional UNKNOWN, but not the '\r', so
  // replacing the group keeps a CRLF ending. A line with a real value cannot reach `\r?$` and is
  // not matched. Keys are quoted and compared by case, so "planningfolder" is a different key.
  const RE2 line("(?m)(^" + RE2::QuoteMeta(key) + ":[ \\t]*(?:UNKNOWN)?[ \\t]*)\\r?$");
  re2::StringPiece match;
  // Only the first matching line is replaced.
  if (RE2::PartialMatch(text, line, &match)) {
    const size_t at = static_cast<size_t>(match.data() - text.data());
    text.replace(at, match.size(), key + ": " + value);
  } else {
    // A missing final line end is added first. For example, "A: 1\r\nB: 2" becomes "A: 1\r\nB:
    // 2\r\nPlanningFolder: /p\r\n".
    if (!text.empty() && text.back() != '\n') text += eol;
    text += key + ": " + value + eol;
  }
  // On a read failure the function has already returned, so nothing is written. In the test, no
  // file appears in a missing folder.
  return WriteText(path, text, 0644);
}

std::string DefaultCodingFolder() {
  std::string dir = core::Dir(SelfExe());
  // The exe's own folder and at most four parents are examined. Root, "." and an empty string end
  // the walk, since Dir makes no progress on them.
  for (int i = 0; i < 5; ++i) {
    if (dir.empty() || dir == "/" || dir == ".") break;
    // The folder name is compared exactly, and it must hold a .git folder. For example, exe
    // src/<clone>/build/bin/trelvik goes through bin, then build, then the clone, and returns src.
    if (core::Base(dir) == "Trel-Vik" && IsDir(core::Join(dir, ".git"))) return core::Dir(dir);
    dir = core::Dir(dir);
  }
  return core::Join(HomeDir(), "dev");
}

std::string PlanningRefusal(std::string_view candidate, const std::string& codingFolder, Os os) {
  // Quotes are trimmed first, so an answer made only of blanks and quotes counts as no path.
  const std::string path = TrimQuotes(candidate);
  if (path.empty()) return "no path was given";
  // Outside Windows only a leading '/' counts as absolute, so "~/Shared" is refused: no tilde is
  // expanded.
  if (os != Os::Windows && !path.starts_with('/')) return "give the full path of the mounted folder, starting with /";
  if (os == Os::Windows) {
    static const RE2 drive(R"(^[A-Za-z]:[\\/])");
    // A network path needs both a server and a share segment after the two backslashes.
    static const RE2 unc(R"(^\\\\[^\\]+\\[^\\]+)");
    if (!RE2::PartialMatch(path, drive) && !RE2::PartialMatch(path, unc))
      return R"(give a drive path (C:\...) or a network path (\\server\share\...), not a relative one)";
  }
  struct stat st{};
  // stat follows links, so a link to a folder passes both this check and the next.
  if (::stat(path.c_str(), &st) != 0) return path + " does not exist here - is it synced to this machine?";
  if (!S_ISDIR(st.st_mode)) return path + " is a file, not a folder";
  // This check runs before the reverse one, so a planning folder equal to the coding folder gets
  // the "inside it" message.
  if (Within(path, codingFolder, os))
    return "the coding folder " + codingFolder + " is inside it - git repositories inside a sync client get corrupted";
  if (Within(codingFolder, path, os))
    return "it is inside the coding folder " + codingFolder +
           " - the planning folder has to sync, and the coding folder must not";
  return {};
}

bool HasDefinitions(const std::string& folder) {
  const auto dir = core::Folder::Open(folder);
  if (!dir) return false;
  for (const core::Folder::Entry& entry : dir->Entries()) {
    const std::string sub = core::Join(folder, entry.name);
    struct stat st{};
    // lstat does not follow links, so a linked sub-folder is skipped even when its target holds
    // definitions. Only direct sub-folders are examined.
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (IsFile(core::Join(sub, "PROJECT-INSTRUCTIONS.md"))) return true;
  }
  return false;
}

std::string SuggestPlanning(Os os) {
  // With a substitute home set, nothing is suggested, which keeps the tests off the machine's real
  // folders.
  if (!core::Getenv("TRELVIK_HOME").empty()) return {};
  std::vector<std::string> candidates;
  if (os == Os::Windows) {
    // Letters are tried from Z down to D, and the first candidate holding definitions wins, so
    // later letters take precedence.
    for (char letter = 'Z'; letter >= 'D'; --letter) candidates.push_back(std::string(1, letter) + R"(:\Shared\Dev)");
  } else {
    const std::string home = HomeDir(os);
    // The two spellings below the home are tried in this order.
    candidates.push_back(core::Join(home, "Egnyte", "Shared", "Dev"));
    candidates.push_back(core::Join(home, "Egnyte Drive", "Shared", "Dev"));
    if (os == Os::Darwin) {
      if (const auto volumes = core::Folder::Open("/Volumes")) {
        std::vector<std::string> names;
        for (const core::Folder::Entry& entry : volumes->Entries()) names.push_back(entry.name);
        // Volume names are sorted so the suggestion does not depend on the order the folder
        // listing returns.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) candidates.push_back(core::Join("/Volumes", name, "Shared", "Dev"));
      }
    }
  }
  for (const std::string& c : candidates)
    if (HasDefinitions(c)) return c;
  return {};
}

std::string FixUNC(const std::string& path, Os os) {
  if (os != Os::Windows) return path;
  // Only a path with exactly one leading backslash is touched, and a proper "\\server" path is
  // returned unchanged.
  if (path.size() < 2 || path[0] != '\\' || path[1] == '\\') return path;
  const std::string repaired = "\\" + path;
  // The repaired form is kept only when it is a folder here. For example, "\server\share" becomes
  // "\\server\share" only if that share is reachable.
  return IsDir(repaired) ? repaired : path;
}

std::string CleanPlanning(std::string_view typed, Os os) {
  // Quotes are trimmed before trailing separators are dropped, so '"D:\Shared\Dev\\"' becomes
  // "D:\Shared\Dev".
  return FixUNC(WithoutTrailingSeparators(TrimQuotes(typed)), os);
}

std::string AskPlanning(const Reader& read, const std::string& codingFolder) {
  const std::string suggestion = SuggestPlanning();
  ui::Println(ui::Head("Where is your planning folder?"));
  ui::Println("It syncs between your computers (Egnyte's Shared\\Dev, or OneDrive, Dropbox, Google Drive) and holds");
  ui::Println("the project definitions, the briefs your planning chats write and each session's state record.");
  // Every answer uses one attempt, including an empty answer when there is no suggestion and a
  // confirmation turned down, so six prompts for a path at most.
  for (int attempt = 0; attempt < 6; ++attempt) {
    const std::string prompt = suggestion.empty() ? "Path" : "Path [Enter for " + suggestion + "]";
    auto [answer, ok] = read(prompt);
    // End of input ends the question at once with no folder.
    if (!ok) return {};
    std::string path = CleanPlanning(answer);
    if (path.empty()) {
      if (suggestion.empty()) continue;
      // An empty answer (Enter) takes the suggestion, which then goes through the same checks as a
      // typed path.
      path = CleanPlanning(suggestion);
    }
    if (std::string why = PlanningRefusal(path, codingFolder); !why.empty()) {
      ui::Println("Not that one: " + why + ".");
      continue;
    }
    // A folder with project definitions is accepted without confirmation.
    if (HasDefinitions(path)) return path;
    ui::Println("No project definitions are under " + path +
                ". Is this the folder that holds Shared\\Dev? y to use it anyway, Enter to type another path.");
    auto [confirm, answered] = read("y or Enter");
    if (!answered) return {};
    // Any answer other than yes leads to another attempt.
    if (IsYes(confirm)) return path;
  }
  return {};
}

BenchRead BenchFor(const std::string& codingFolder) {
  const std::string path = core::Join(codingFolder, "BENCH.md");
  auto read = benchfile::Read(path);
  // An unreadable or missing file gives a null config and an empty path.
  if (!read) return {};
  std::shared_ptr<benchfile::Config> config = std::move(*read);
  // DevRoot is defaulted before ResolveRepoPaths, because relative local paths resolve against it:
  // "web" becomes <coding folder>/web.
  if (config->DevRoot.empty()) config->DevRoot = codingFolder;
  config->ResolveRepoPaths();
  return {std::move(config), path};
}

}  // namespace trelvik::machine
