#pragma once
// What happens to an available tool update: taken, held with a reason, or
// held and staged until no session uses the tool; the history of tool
// changes behind a one-step rollback; the staged updates list; and the
// automatic updates of the background job.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/timefmt.hpp"
#include "machine/machine.hpp"
#include "machine/versions.hpp"
#include "require/require.hpp"

namespace trelvik::maintain {
struct Settings;
}

namespace trelvik::machine {

struct Hold {
  std::string reason;  // empty: not held
  bool stage = false;
};
Hold HoldOf(const std::string& tool, const std::string& installed, const std::string& latest,
            const require::Plan& plan, const maintain::Settings& settings,
            const std::map<std::string, std::string>& busy, bool named);

std::string HistoryFile(const std::string& codingFolder);
std::string StagedFile(const std::string& codingFolder);

// Appends one history line; nothing without a coding folder or a version
// before.
void RecordChange(const std::string& codingFolder, const std::string& tool, const std::string& before,
                  const std::string& after, const std::string& method, core::Time now);
struct Previous {
  std::string version;
  std::string method;
};
// The version before and the method of the tool's last history line.
Previous PreviousOf(const std::string& codingFolder, const std::string& tool);

std::set<std::string> Staged(const std::string& codingFolder);
void WriteStaged(const std::string& codingFolder, const std::set<std::string>& tools);
void Stage(const std::string& codingFolder, const std::vector<std::string>& tools);

// Applies the automatic updates and installs that may be applied; the lines
// that report them.
std::vector<std::string> AutoTools(const Env& e, const std::vector<VersionRow>& rows, core::Time now);
// Whether npm's global prefix folder is writable by this user.
bool NpmPrefixWritable();
// `update rollback <tool>`.
int Rollback(const std::string& tool, const Env& e, core::Time now);

}  // namespace trelvik::machine
