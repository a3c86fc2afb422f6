#pragma once
// The tool versions record of the bench (".bench/tool-versions.md"): the
// installed version, the newest version its install method offers and the
// install method of each catalogue tool, so that the launcher's warnings
// and the requirements view need not ask the network. Fresh for 24 hours.

#include <map>
#include <string>
#include <vector>

#include "core/timefmt.hpp"
#include "machine/tools.hpp"

namespace trelvik::machine {

struct VersionRow {
  std::string Tool;
  std::string Installed;
  std::string Latest;
  std::string Method;
  bool operator==(const VersionRow&) const = default;
};

struct VersionsRecord {
  core::Time checked{};  // the zero time when missing or unreadable
  std::vector<VersionRow> rows;
  bool read = false;  // the file could be read
};

std::string VersionsFile(const std::string& codingFolder);
// The record's text: "Checked: <stamp>" and one "tool: installed latest method" line per row.
std::string VersionsText(core::Time checked, const std::vector<VersionRow>& rows);
// Writes the record (errors are ignored).
void WriteVersions(const std::string& codingFolder, const std::vector<VersionRow>& rows, core::Time now);
VersionsRecord ReadVersions(const std::string& codingFolder);
// Read, with a valid time, and younger than 24 hours at `now`.
bool VersionsFresh(const std::string& codingFolder, core::Time now);
// The rows that are behind their newest version.
std::vector<VersionRow> Behind(const std::vector<VersionRow>& rows);

struct ToolRows {
  std::vector<VersionRow> rows;
  std::map<std::string, Found> found;
};
// The current rows of every catalogue tool; with `localOnly` no newest
// version is asked.
ToolRows GatherToolRows(bool localOnly);

// "-" for an empty field.
std::string Dash(const std::string& s);

}  // namespace trelvik::machine
