#pragma once
// Which outside tools, and which versions of them, the bench's selected work
// needs, and why: the tools every bench needs, the coding tool each session
// runs in, the tools project definitions declare, and what the cloned
// repositories pin in their own files (go.mod, .node-version, .nvmrc,
// package.json and the pnpm, Yarn and Bun lockfiles). Also the version
// arithmetic behind it: reading versions and constraints such as ^18 || ^20
// and testing an installed version against them.
//
// Nothing here fails outward: what cannot be read contributes nothing, and a
// version test that cannot tell says so through its Known flag.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::require {

// One need of one tool.
struct Need {
  std::string Tool;        // trimmed and lower-case once filed into a plan
  std::string Constraint;  // a version constraint; empty: any version
  std::string Source;      // who needs it, shown to the person
  bool Local = false;      // met by the repository's own copy, not the installed tool

  bool operator==(const Need&) const = default;
};

// A project definition's "Required tools" entries, each a tool name
// optionally followed by a constraint ("node >=20").
struct Decl {
  std::string Project;
  std::vector<std::string> Tools;
};

// A session and the tool word its brief gives (possibly empty or a word that
// names no coding tool).
struct BriefTool {
  std::string Session;
  std::string Tool;
};

// A cloned repository: its name as the bench lists it and its folder.
struct Repo {
  std::string Name;
  std::string Path;
};

// A tool whose pinned needs no single version meets.
struct Conflict {
  std::string Tool;
  std::vector<Need> Needs;  // every need of the tool with a readable, non-empty constraint

  bool operator==(const Conflict&) const = default;
};

// The answer of a version test: whether it holds, and whether the test could
// tell at all. Callers take Known == false as "cannot tell", never as failed.
struct Verdict {
  bool Holds = false;
  bool Known = false;

  bool operator==(const Verdict&) const = default;
};

struct Plan {
  // The known tools with at least one need, in the order of the known list.
  std::vector<std::string> Tools;
  // The needs of known tools, each list in the order the needs were found.
  std::map<std::string, std::vector<Need>> ByTool;
  // Every need met by a repository's own copy, whatever its tool.
  std::vector<Need> Local;
  // The needs of tools outside the known list, without repeats.
  std::vector<Need> Unlisted;
  // The known tools whose needs cannot all hold at once, in known-list order.
  std::vector<Conflict> Conflicts;

  // The tool's needs that `installed` does not meet. An empty installed
  // text, an empty constraint, or a text that cannot be read never makes a
  // need unmet.
  std::vector<Need> Unmet(std::string_view tool, std::string_view installed) const;
  // The tool's needs that `installed` meets and `candidate` would not: what
  // holds an update to the candidate back.
  std::vector<Need> Holds(std::string_view tool, std::string_view installed, std::string_view candidate) const;
  // One line naming who needs the tool ("brief fix-login (Tool: claude) and
  // 2 more"); empty when nothing needs it.
  std::string Why(std::string_view tool) const;
};

// Gathers every need of the selected work into a plan. `known` are the tools
// the caller can handle (compared as written with the lower-case tool
// names), `always` the tools every bench needs, `defaultTool` the coding tool
// sessions run in when a brief names none ("claude" unless it is "codex").
// The repositories' files are read anew at every call.
Plan Resolve(const std::vector<std::string>& known, const std::vector<std::string>& always,
             std::string_view defaultTool, const std::vector<Repo>& repos, const std::vector<Decl>& declared,
             const std::vector<BriefTool>& briefs);

// Tests an installed version against a constraint. A constraint meaning any
// version holds whatever `installed` is; otherwise both texts must be read.
Verdict Satisfies(std::string_view installed, std::string_view constraint);

// Whether two versions share their major number (Holds), known only when
// both texts are versions.
Verdict SameMajor(std::string_view a, std::string_view b);

}  // namespace trelvik::require
