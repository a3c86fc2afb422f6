// Gathering the needs of the selected work into a plan, and the questions a
// plan answers: which needs an installed version misses, which needs hold an
// update back, and who needs a tool.

#include "require/require.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>

#include "core/text.hpp"
#include "require/detail.hpp"
#include "tool/tool.hpp"

namespace trelvik::require {
namespace {

constexpr std::string_view kClaude = tool::Word(tool::Tool::kClaude);
constexpr std::string_view kCodex = tool::Word(tool::Tool::kCodex);
constexpr std::string_view kNode = "node";
constexpr std::string_view kEveryBench = "every bench";
constexpr std::string_view kSessionsTool = "the coding tool sessions run in";

// Tools installed with npm, which therefore need node.
constexpr std::array<std::string_view, 2> kNpmTools = {"codex", "wrangler"};

bool isCodingTool(std::string_view word) { return tool::Parse(word).has_value(); }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Sorts needs into the plan as they are found.
class Filer {
 public:
  Filer(Plan& plan, const std::vector<std::string>& known) : plan_(plan), known_(known) {}

  void File(Need need) {
    need.Tool = core::Lower(core::TrimSpace(need.Tool));
    if (need.Tool.empty()) return;
    if (need.Local) {
      plan_.Local.push_back(std::move(need));
    } else if (contains(known_, need.Tool)) {
      plan_.ByTool[need.Tool].push_back(std::move(need));
    } else {
      plan_.Unlisted.push_back(std::move(need));
    }
  }

 private:
  Plan& plan_;
  const std::vector<std::string>& known_;
};

// The need of a declaration entry ("node >= 20"), or nothing for a blank one.
std::optional<Need> entryNeed(std::string_view project, std::string_view entry) {
  const auto words = core::Fields(entry);
  if (words.empty()) return std::nullopt;
  std::string constraint;
  for (size_t i = 1; i < words.size(); ++i) {
    if (i > 1) constraint += ' ';
    constraint += words[i];
  }
  return Need{std::string(words[0]), std::move(constraint), std::string(project) + " project definition", false};
}

// The needs of `tool` in the plan, or null.
const std::vector<Need>* needsOf(const Plan& plan, std::string_view tool) {
  const auto it = plan.ByTool.find(std::string(tool));
  return it == plan.ByTool.end() ? nullptr : &it->second;
}

}  // namespace

namespace detail {

std::vector<Need> dedupeNeeds(const std::vector<Need>& needs) {
  std::vector<Need> out;
  for (const auto& need : needs) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Need& kept) {
      return kept.Tool == need.Tool && kept.Constraint == need.Constraint && kept.Source == need.Source;
    });
    if (!seen) out.push_back(need);
  }
  return out;
}

// Every version a condition names, plus for every major m from 0 to one
// above the largest named major: m.0.0 and m.999.999. Majors that no
// condition names compare alike with all conditions, so only 0, each named
// major and the one above it are tried: the same outcome, without a loop
// that a pin such as >=999999999999 would make endless.
std::vector<std::string> candidates(const std::vector<Need>& needs) {
  std::set<std::string> tried;  // version texts are unique per version, and sort as text
  std::set<int64_t> majors = {0};
  int64_t largest = 0;
  for (const auto& need : needs) {
    const auto alternatives = parse(need.Constraint);
    if (!alternatives) continue;
    for (const auto& alt : *alternatives) {
      for (const auto& c : alt) {
        tried.insert(c.v.String());
        majors.insert(c.v.Major);
        majors.insert(bump(c.v, 1).Major);
        largest = std::max(largest, c.v.Major);
      }
    }
  }
  majors.insert(bump(version{largest, 0, 0}, 1).Major);
  for (const int64_t m : majors) {
    tried.insert(version{m, 0, 0}.String());
    tried.insert(version{m, 999, 999}.String());
  }
  return {tried.begin(), tried.end()};
}

std::optional<Conflict> conflictOf(std::string_view tool, const std::vector<Need>& needs) {
  std::vector<Need> pinned;
  for (const auto& need : needs) {
    if (!need.Constraint.empty() && parse(need.Constraint)) pinned.push_back(need);
  }
  if (pinned.size() < 2) return std::nullopt;
  for (const auto& candidate : candidates(pinned)) {
    const bool meetsAll = std::all_of(pinned.begin(), pinned.end(), [&](const Need& need) {
      const Verdict v = Satisfies(candidate, need.Constraint);
      return v.Holds || !v.Known;
    });
    if (meetsAll) return std::nullopt;
  }
  return Conflict{std::string(tool), std::move(pinned)};
}

}  // namespace detail

Plan Resolve(const std::vector<std::string>& known, const std::vector<std::string>& always,
             std::string_view defaultTool, const std::vector<Repo>& repos, const std::vector<Decl>& declared,
             const std::vector<BriefTool>& briefs) {
  Plan plan;
  Filer filer(plan, known);

  for (const auto& tool : always) filer.File({tool, "", std::string(kEveryBench), false});

  std::string fallback = core::Lower(defaultTool);
  if (!isCodingTool(fallback)) fallback = kClaude;

  bool codingToolNamed = false;
  for (const auto& brief : briefs) {
    std::string tool = core::Lower(core::TrimSpace(brief.Tool));
    if (!isCodingTool(tool)) tool = fallback;
    filer.File({tool, "", "brief " + brief.Session + " (Tool: " + tool + ")", false});
    codingToolNamed = true;
  }

  for (const auto& decl : declared) {
    for (const auto& entry : decl.Tools) {
      auto need = entryNeed(decl.Project, entry);
      if (!need) continue;
      if (isCodingTool(core::Lower(need->Tool))) codingToolNamed = true;
      filer.File(std::move(*need));
    }
  }

  if (!codingToolNamed) filer.File({fallback, "", std::string(kSessionsTool), false});

  for (const auto& repo : repos) {
    for (auto& need : detail::repoNeeds(repo.Name, repo.Path)) filer.File(std::move(need));
  }

  // These node needs are added as they are, past the filer: node is known.
  if (contains(known, kNode)) {
    for (const auto tool : kNpmTools) {
      const auto* needs = needsOf(plan, tool);
      if (needs == nullptr || needs->empty()) continue;
      plan.ByTool[std::string(kNode)].push_back(
          {std::string(kNode), "", std::string(tool) + " is installed with npm", false});
    }
  }

  plan.Unlisted = detail::dedupeNeeds(plan.Unlisted);

  for (const auto& tool : known) {
    const auto* needs = needsOf(plan, tool);
    if (needs == nullptr || needs->empty()) continue;
    plan.Tools.push_back(tool);
    if (auto conflict = detail::conflictOf(tool, *needs)) plan.Conflicts.push_back(std::move(*conflict));
  }
  return plan;
}

std::vector<Need> Plan::Unmet(std::string_view tool, std::string_view installed) const {
  std::vector<Need> out;
  const auto* needs = needsOf(*this, tool);
  if (needs == nullptr) return out;
  for (const auto& need : *needs) {
    if (need.Constraint.empty() || installed.empty()) continue;
    const Verdict v = Satisfies(installed, need.Constraint);
    if (v.Known && !v.Holds) out.push_back(need);
  }
  return out;
}

std::vector<Need> Plan::Holds(std::string_view tool, std::string_view installed, std::string_view candidate) const {
  std::vector<Need> out;
  const auto* needs = needsOf(*this, tool);
  if (needs == nullptr) return out;
  for (const auto& need : *needs) {
    if (need.Constraint.empty()) continue;
    const Verdict now = Satisfies(installed, need.Constraint);
    const Verdict then = Satisfies(candidate, need.Constraint);
    if (now.Known && then.Known && now.Holds && !then.Holds) out.push_back(need);
  }
  return out;
}

std::string Plan::Why(std::string_view tool) const {
  const auto* needs = needsOf(*this, tool);
  if (needs == nullptr || needs->empty()) return "";
  const auto specific = std::find_if(needs->begin(), needs->end(), [](const Need& need) {
    return need.Source != kEveryBench && need.Source != kSessionsTool;
  });
  std::string why = specific != needs->end() ? specific->Source : needs->front().Source;
  if (needs->size() > 1) why += " and " + std::to_string(needs->size() - 1) + " more";
  return why;
}

}  // namespace trelvik::require
