#include "menu/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "benchfile/gitfacts.hpp"
#include "brief/brief.hpp"
#include "core/text.hpp"
#include "menu/layout.hpp"
#include "models/models.hpp"
#include "projects/context.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::menu {
namespace {

constexpr std::string_view kDash = " \u2014 ";  // blank, em dash, blank
constexpr std::string_view kDot = " \u00B7 ";   // blank, middle dot, blank

// The state label with its hint, the first label of every row.
std::string stateLabel(const board::Session& row) {
  std::string label = row.Label;
  if (!row.Hint.empty()) label += std::string(kDash) + row.Hint;
  return label;
}

size_t chars(std::string_view s) { return core::RuneCount(s); }

// Whether each repository folder is a clone, asked of the file system once
// per folder within one drawing: a menu of a thousand rows shares a handful.
class CloneCache {
 public:
  bool IsClone(const std::string& path) {
    auto it = known_.find(path);
    if (it == known_.end()) it = known_.emplace(path, benchfile::IsClone(path)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, bool> known_;
};

// What stands in the way of a row's repository, for the compact labels.
std::string repoProblem(const board::Session& row, CloneCache& clones) {
  if (!row.RepoCfg) {
    if (row.RepoToken.empty()) return "no Repo field";
    return "repo " + row.RepoToken + " is not in this bench's projects";
  }
  if (!clones.IsClone(row.RepoCfg->AbsPath)) return "not cloned yet \u2014 cloned when it starts";
  return {};
}

// The compact labels of one row (see Labels), asking `clones` about its repository.
std::vector<std::string> compactLabels(const board::Board& b, const board::Session& row, CloneCache& clones) {
  std::vector<std::string> labels{stateLabel(row)};
  if (row.Attended) labels.emplace_back("ATTENDED");
  if (!row.ModelRaw.empty() || !row.EffortRaw.empty()) labels.push_back(detail::modelText(b, row));
  if (b.Ctx) {
    auto status = b.Ctx->Status.find(row.Project);
    if (status != b.Ctx->Status.end() && status->second != "Active") labels.push_back(status->second);
  }
  if (row.State != "unreadable" && row.State != "superseded") {
    if (std::string problem = repoProblem(row, clones); !problem.empty()) labels.push_back(std::move(problem));
  }
  if (!row.Fit.Blocked.empty()) {
    labels.push_back("not on this bench: " + row.Fit.Blocked);
  } else if (!row.Fit.Soft.empty()) {
    labels.push_back(row.Fit.Soft);
  }
  if (row.State != "queued") {
    for (const board::Unmet& u : row.Unmet) labels.push_back(AfterLabel(u));
  }
  if (row.InCycle) labels.emplace_back("cycle");
  return labels;
}

void compactRows(const board::Board& b, int width) {
  CloneCache clones;
  std::optional<std::string> project, group, tool;  // none: no heading printed yet
  for (const board::SessionPtr& ptr : b.Rows) {
    const board::Session& row = *ptr;
    const std::string repoGroup = board::RepoGroup(row);
    if (project != row.Project) {
      ui::Println(ui::Head(row.Project));
      project = row.Project;
      group.reset();
      tool.reset();
    }
    if (group != repoGroup) {
      ui::Println("  " + ui::Blue(repoGroup));
      group = repoGroup;
      tool.reset();
    }
    if (tool != row.Tool) {
      ui::Println("    " + ui::Blue(row.Tool));
      tool = row.Tool;
    }

    // The session name is painted only where a wrapped line holds it whole.
    for (const std::string& line : Wrap(fmt::format("{}. {}", row.Number, row.Name), 6, width)) {
      ui::Println(ui::SpanColor(line, row.Name, "act", 0));
    }

    const std::string labelLine =
        Shorten(row.Summary, 100) + " [" + detail::joinWith(compactLabels(b, row, clones), "; ") + "]";
    const std::string marker = "[" + row.Label;
    for (const std::string& line : Wrap(labelLine, 8, width)) {
      const size_t at = line.rfind(marker);
      if (at == std::string::npos) {
        ui::Println(line);
      } else {
        ui::Println(ui::SpanColor(line, row.Label, "act", static_cast<int>(at + 1)));
      }
    }
  }
  ui::Println();
}

// The labels of a row in the table: the repository problem and the fit note
// in parentheses, prerequisites also for queued rows.
std::vector<std::string> tableLabels(const board::Session& row) {
  std::vector<std::string> labels{stateLabel(row)};
  if (!row.RepoCfg && row.State != "superseded") {
    labels.push_back(row.RepoToken.empty() ? "(no Repo field)"
                                           : "(repo '" + row.RepoToken + "' is not in this bench's projects)");
  }
  for (const board::Unmet& u : row.Unmet) labels.push_back(AfterLabel(u));
  if (!row.Fit.Blocked.empty()) {
    labels.push_back("(not on this bench: " + row.Fit.Blocked + ")");
  } else if (!row.Fit.Soft.empty()) {
    labels.push_back("(" + row.Fit.Soft + ")");
  }
  if (row.InCycle) labels.push_back("cycle");
  return labels;
}

std::string trimRightBlanks(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

}  // namespace

namespace detail {

std::string modelText(const board::Board& b, const board::Session& row) {
  static const models::ModelNames kNoNames;
  const models::Resolution r = models::Resolve(row.ModelRaw, row.EffortRaw, row.Tool, "", true);
  return models::Display(r, b.Bench ? b.Bench->Models : kNoNames);
}

void expandedRows(const board::Board& b, int width) {
  if (b.Rows.empty()) return;

  // Column widths over every row before anything is printed.
  size_t ownerWidth = 2, titleWidth = 1, sizeWidth = 1;
  for (const board::SessionPtr& row : b.Rows) {
    const brief::NameParts parts = brief::SplitName(row->Name);
    ownerWidth = std::max(ownerWidth, chars(parts.Owner));
    titleWidth = std::max(titleWidth, chars(parts.Title));
    sizeWidth = std::max(sizeWidth, chars(row->Size));
  }
  sizeWidth = std::min<size_t>(sizeWidth, 10);
  const int titleRoom =
      std::clamp(width - static_cast<int>(sizeWidth) - static_cast<int>(ownerWidth) - 41, 18, 44);
  titleWidth = std::min(titleWidth, static_cast<size_t>(titleRoom));
  const int ow = static_cast<int>(ownerWidth), tw = static_cast<int>(titleWidth), sw = static_cast<int>(sizeWidth);

  std::optional<std::string> project, group;  // none: no heading printed yet
  for (const board::SessionPtr& ptr : b.Rows) {
    const board::Session& row = *ptr;
    const std::string repoGroup = board::RepoGroup(row);
    if (project != row.Project) {
      if (project) ui::Println();
      ui::Println(ui::Head(row.Project));
      project = row.Project;
      group.reset();
    } else if (group != repoGroup) {
      ui::Println();
    }
    if (group != repoGroup) {
      ui::Println("  " + ui::Blue(repoGroup));
      group = repoGroup;
    }

    std::string model = modelText(b, row);
    if (b.Foreign(row)) model = row.Tool + std::string(kDot) + model;
    const brief::NameParts parts = brief::SplitName(row.Name);
    const std::string sizeCell = row.Size.empty() ? "-" : Shorten(row.Size, sw);
    const std::string titleCell = Shorten(parts.Title, tw);

    std::string line = padLeft(std::to_string(row.Number), 4) + "  " + padRight(parts.Date, 4) + " " +
                       padRight(parts.Owner, ow) + "  " + padRight(titleCell, tw) + "  " + padRight(sizeCell, sw) +
                       "  " + padRight(row.Attended ? "ATTENDED" : "", 8) + "  " + model + "  " +
                       detail::joinWith(tableLabels(row), "  ");
    line = trimRightBlanks(std::move(line));

    // The number and date columns are skipped so a title such as "2" is not
    // found in the row number; the state label is searched after the title.
    const size_t found = line.find(titleCell, std::min<size_t>(10, line.size()));
    const int labelFrom = found == std::string::npos ? 0 : static_cast<int>(found + titleCell.size());
    line = ui::SpanColor(line, row.Label, "act", labelFrom);
    line = ui::SpanColor(line, titleCell, "act", found == std::string::npos ? 0 : static_cast<int>(found));
    ui::Println(line);

    for (const std::string& summary : Wrap(row.Summary, ow + 13, width)) ui::Println(summary);
  }
  ui::Println();
}

}  // namespace detail

std::string AfterLabel(const board::Unmet& u) {
  if (u.Row > 0) {
    std::string label = fmt::format("after {} {}", u.Row, brief::SplitName(u.Name).Title);
    if (u.Kind == "superseded") label += " (" + u.Short + ")";
    return label;
  }
  return fmt::format("after {} ({})", u.Name, u.Short.empty() ? "not finished" : u.Short);
}

std::vector<std::string> Labels(const board::Board& b, const board::Session& row) {
  CloneCache clones;
  return compactLabels(b, row, clones);
}

void Rows(const board::Board& b, int width, bool expanded) {
  if (b.Rows.empty()) return;
  if (expanded) {
    detail::expandedRows(b, width);
  } else {
    compactRows(b, width);
  }
}

}  // namespace trelvik::menu
