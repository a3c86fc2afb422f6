// The `paste` reply: stages a brief copied to the clipboard as a session
// file in its project's sessions folder.

#include <re2/re2.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "brief/brief.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/terminal.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/replies.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "ui/pager.hpp"

namespace trelvik::launcher::detail {
namespace {

// The header fields a brief must carry: normalised key and label.
constexpr std::pair<std::string_view, std::string_view> kRequired[] = {
    {"summary", "Summary:"}, {"repo", "Repo:"}, {"donewhen", "Done when:"}};

// Prints a refusal and answers its status.
int refuse(const std::string& why) {
  // Every refusal ends with "Nothing was written.", which the tests compare whole, and its status
  // 1 becomes paste's result.
  ui::Println(ui::Act("paste: " + why + " Nothing was written."));
  return 1;
}

// The refusal for a target that exists. It is used both by the check before the write and when an
// exclusive write finds a file created in between.
std::string alreadyStaged(const std::string& name, const std::string& folder) {
  return fmt::format("{}.md is already staged in {} - reply paste --force to replace it.", name, folder);
}

}  // namespace

// Group 0 is trimmed before paste sees it, and paste's status becomes the Answer's first field,
// with false as its second.
Answer pasteReply(L& l, const Reply& reply) { return {paste(l, std::string(core::TrimSpace(reply.Group(0)))), false}; }

int paste(L& l, const std::string& words) {
  // Matches -force or --force in any case, as a whole word anywhere in the words. For example,
  // "WEB -FORCE" sets force and leaves "WEB".
  static const RE2 force_marker(R"((?i)(^|\s)-?-force(\s|$))");
  // A title is "#", at least one space, an optional backtick, then 4 to 6 digits, an underscore, 2
  // to 4 letters or digits, an underscore and a tail, then only spaces. The name is captured
  // without backticks. "#0923_RB_some-work" fails for want of a space, and a trailing word such as
  // "draft" also fails.
  static const RE2 heading(R"(^#\s+`?([0-9]{4,6}_[A-Za-z0-9]{2,4}_[A-Za-z0-9][A-Za-z0-9._-]*)`?\s*$)");

  std::string project_word = words;
  // GlobalReplace answers the number of replacements. Each marker becomes a space, so the words on
  // either side stay apart.
  const bool force = RE2::GlobalReplace(&project_word, force_marker, " ") > 0;
  project_word = std::string(core::TrimSpace(project_word));

  // A clipboard read problem is refused with the problem text first, for example that pbpaste was
  // not found on PATH.
  const effects::ClipboardText clip = effects::Clipboard();
  if (!clip.Problem.empty())
    return refuse(clip.Problem + ". Save the brief by hand as <name>.md in the project's sessions folder instead.");
  if (core::TrimSpace(clip.Text).empty())
    return refuse("the clipboard is empty - copy the whole brief, from its # title line to the end.");

  // CR LF endings become LF before parsing, so the staged file is stored with LF endings.
  std::string text = core::CrLfToLf(clip.Text);
  std::string first;
  // The title is the first non-blank line, so leading blank lines are allowed. If every line is
  // blank, first stays empty and the title check refuses.
  for (std::string_view line : core::Split(text, '\n')) {
    if (!core::TrimSpace(line).empty()) {
      first = std::string(line);
      break;
    }
  }
  std::string name;
  if (!RE2::FullMatch(first, heading, &name))
    return refuse("the first line must be the title, `# <session name>` such as `# 0923_RB_some-work` - it is: " +
                  std::string(core::TrimSpace(first)) + ".");
  // Only the first failure is reported, in this order: title, Brief section, required fields in
  // kRequired order, Launcher section, then the launcher naming <name>.md.
  if (!brief::HasBriefHeading(text)) return refuse("there is no `## Brief` section, so no header block.");
  const brief::Fields fields = brief::ReadHeader(text);
  for (const auto& [key, label] : kRequired)
    if (core::TrimSpace(fields.Get(key)).empty())
      return refuse("the header block has no " + std::string(label) + " line.");
  const std::string launcher = brief::LauncherText(text);
  if (launcher.empty()) return refuse("there is no `## Launcher` section.");
  // A plain substring test: any mention of <name>.md in the launcher text passes.
  if (launcher.find(name + ".md") == std::string::npos)
    return refuse("the launcher line does not name " + name + ".md.");

  // The project: named by the person, else the one whose repository the
  // brief names.
  const benchfile::Config& bench = *l.Bench;
  // The project names, in bench order, for the refusal texts.
  std::vector<std::string> names;
  for (const benchfile::ProjectFolder& p : bench.Projects) names.push_back(p.Name);
  std::string project;
  if (!project_word.empty()) {
    // A named project matches regardless of case but keeps the bench's spelling, so "WEB" selects
    // web; if several match, the last one wins.
    for (const benchfile::ProjectFolder& p : bench.Projects)
      if (core::EqualFold(p.Name, project_word)) project = p.Name;
    if (project.empty())
      return refuse(fmt::format("no project named {} on this bench - {}.", project_word, core::JoinWords(names, ", ")));
  } else {
    // Without a project word, the project is that of the first repo row whose Repo equals the
    // brief's Repo token regardless of case; null rows are skipped. As the tests show, a full
    // repository URL in Repo still finds its row.
    const std::string repo = brief::RepoToken(fields.Get("repo"));
    for (const auto& row : bench.Repos) {
      if (row && core::EqualFold(row->Repo, repo)) {
        project = row->Project;
        break;
      }
    }
    if (project.empty())
      return refuse(fmt::format("{} names no project this bench knows. Reply paste <project> - one of {}.", name,
                                core::JoinWords(names, ", ")));
  }

  // The chosen project's first folder is its sessions folder. A relative folder is joined to the
  // planning folder, so web becomes plan/web.
  std::string folder;
  for (const benchfile::ProjectFolder& p : bench.Projects)
    if (p.Name == project && !p.Folders.empty()) folder = p.Folders.front();
  if (!folder.empty() && !core::IsAbs(folder)) folder = core::Join(bench.PlanningFolder, folder);
  // An empty or missing folder is refused, showing the folder as computed: plan/gone, or empty
  // parentheses when the project lists no folders.
  if (folder.empty() || !core::IsDir(folder))
    return refuse(fmt::format("the sessions folder of {} is not reachable ({}).", project, folder));

  const std::string target = core::Join(folder, name + ".md");
  // A link at the target also counts as present.
  if (!force && (core::Exists(target) || core::IsSymlink(target))) return refuse(alreadyStaged(name, folder));
  // A final newline is added when missing, so the staged file always ends with one.
  if (!text.ends_with('\n')) text += '\n';
  // Written whole beside the target and moved in, so a failed write leaves
  // no part of a brief behind; without --force an existing file, even one
  // that appeared a moment ago, is never replaced.
  if (const Status written = core::ReplaceFile(target, text, {.mode = 0644, .exclusive = !force}); !written) {
    // With an exclusive write, EEXIST means the file appeared after the check above, so it gets
    // the same already-staged refusal. Any other error prints its own message.
    if (!force && written.error().code == EEXIST) return refuse(alreadyStaged(name, folder));
    return refuse(written.error().message + ".");
  }

  ui::Println(ui::Act("staged " + name));
  // The board is loaded again so that the new row appears. GitHub availability, facts, gate,
  // branches and finished entries are carried over from the old board before the rows are derived
  // again. If loading fails, the old board stays.
  if (auto loaded = board::Load(l.Bench, l.Ctx, l.Opt.Tool, l.Opt.All, l.Context.clock)) {
    board::Board& old = *l.Board;
    loaded->GhAvailable = old.GhAvailable;
    loaded->Facts = old.Facts;
    loaded->Gate = old.Gate;
    loaded->Branches = old.Branches;
    loaded->Finished = old.Finished;
    l.Board = std::move(*loaded);
    l.Board->Rederive();
  }
  ui::Println();
  // The full menu follows the "staged" line and a blank line, which per the menu tests also saves
  // the new numbered rows.
  ui::Paged([&] { showMenu(l, true); });
  return 0;
}

}  // namespace trelvik::launcher::detail
