/*
 * Reads and writes the tool version record of a coding folder: a "Checked:" stamp, then one line
 * per tool holding the installed version, the latest version and the method, with "-" for an empty
 * field. Dash and undash are inverses, so an empty field survives a write and a read.
 * GatherToolRows builds one row per catalogue tool from what is located, then asks for the latest
 * versions concurrently unless only local facts are wanted.
 */
#include "machine/versions.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <future>

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "machine/paths.hpp"

namespace trelvik::machine {
namespace {

std::string undash(const std::string& s) { return s == "-" ? std::string() : s; }

}  // namespace

std::string Dash(const std::string& s) { return s.empty() ? "-" : s; }

std::string VersionsFile(const std::string& codingFolder) {
  return benchfile::Layout(codingFolder).ToolVersions();
}

std::string VersionsText(core::Time checked, const std::vector<VersionRow>& rows) {
  std::string text = "Checked: " + benchfile::Stamp(checked) + "\n";
  for (const VersionRow& r : rows)
    text += fmt::format("{}: {} {} {}\n", r.Tool, Dash(r.Installed), Dash(r.Latest), Dash(r.Method));
  return text;
}

void WriteVersions(const std::string& codingFolder, const std::vector<VersionRow>& rows, core::Time now) {
  // With no coding folder nothing is written, and a failed write is ignored.
  if (codingFolder.empty()) return;
  (void)WriteText(VersionsFile(codingFolder), VersionsText(now, rows), 0644);
}

VersionsRecord ReadVersions(const std::string& codingFolder) {
  VersionsRecord rec;
  if (codingFolder.empty()) return rec;
  auto data = core::ReadFile(VersionsFile(codingFolder));
  if (!data) return rec;
  rec.read = true;
  static const RE2 checked(R"(^Checked:\s*(\S+))");
  // A row needs exactly four whitespace-separated fields after the name; any other line is
  // skipped.
  static const RE2 row(R"(^(\w+):\s*(\S+)\s+(\S+)\s+(\S+)\s*$)");
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    const re2::StringPiece piece(line.data(), line.size());
    std::string token;
    VersionRow r;
    if (RE2::PartialMatch(piece, checked, &token)) {
      // An unreadable stamp becomes the zero time, which VersionsFresh treats as not fresh.
      rec.checked = benchfile::ParseStamp(token).value_or(core::Time{});
    } else if (RE2::FullMatch(piece, row, &r.Tool, &r.Installed, &r.Latest, &r.Method)) {
      r.Installed = undash(r.Installed);
      r.Latest = undash(r.Latest);
      r.Method = undash(r.Method);
      rec.rows.push_back(std::move(r));
    }
  }
  return rec;
}

bool VersionsFresh(const std::string& codingFolder, core::Time now) {
  const VersionsRecord rec = ReadVersions(codingFolder);
  // Fresh only if the record was read, carries a stamp and is under 24 hours old.
  return rec.read && rec.checked != core::Time{} && now - rec.checked < std::chrono::hours(24);
}

std::vector<VersionRow> Behind(const std::vector<VersionRow>& rows) {
  std::vector<VersionRow> out;
  // Rows with an unknown method or version are never behind.
  for (const VersionRow& r : rows)
    if (!r.Method.empty() && !r.Installed.empty() && !r.Latest.empty() && CompareVersions(r.Installed, r.Latest) < 0)
      out.push_back(r);
  return out;
}

ToolRows GatherToolRows(bool localOnly) {
  ToolRows out;
  out.found = LocateAll();
  ProbeVersions(out.found);
  for (const Spec& s : Catalogue()) {
    // operator[] adds an empty Found for a tool that was not located, so its row gets empty
    // fields.
    const Found& f = out.found[std::string(s.Name)];
    out.rows.push_back({std::string(s.Name), f.Version, "", f.Method});
  }
  if (localOnly) return out;
  // One question per tool, side by side; each writes only its own row.
  std::vector<std::future<void>> tasks;
  for (VersionRow& row : out.rows) {
    const Found& f = out.found[row.Tool];
    // Tools that are missing, of unknown method or from the store are never asked.
    if (f.Path.empty() || f.Method.empty() || f.Method == "store") continue;
    // Each task writes only its own row and reads its own Found; neither container changes while
    // the tasks run.
    tasks.push_back(std::async(std::launch::async, [&row, &f] { row.Latest = LatestVersion(f); }));
  }
  // Every task finishes before returning, so the captured references never outlive the rows.
  for (auto& t : tasks) t.get();
  return out;
}

}  // namespace trelvik::machine
