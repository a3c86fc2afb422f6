// Setup's share of the background job: the product's own clone, the cached
// gh sign-in, the tool versions record and the automatic tool updates.

#include "machine/background.hpp"

#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/pkg.hpp"
#include "effects/repo.hpp"
#include "machine/paths.hpp"
#include "machine/policy.hpp"
#include "machine/tools.hpp"
#include "machine/versions.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {

// A missing channel file or record, and any value other than "release" in any letter case, falls
// back to "main"; "Release" gives "release" and "beta" gives "main".
std::string ChannelOf(const std::string& codingFolder) {
  const std::string value =
      core::AsciiLower(ReadRecord(benchfile::Layout(codingFolder).Channel(), "channel"));
  return value == "release" ? "release" : "main";
}

void PullClone(const std::string& codingFolder) {
  const std::string clone = core::Join(codingFolder, "Trel-Vik");
  // A folder that is missing or is not a clone is skipped without printing anything.
  if (!benchfile::IsClone(clone)) return;
  const std::string channel = ChannelOf(codingFolder);
  // An empty branch means a detached HEAD and never matches a channel, so such a clone is not
  // pulled.
  const std::string branch = benchfile::HeadBranch(clone);
  if (branch != channel) {
    ui::Println("git: " + clone + " is on " + (branch.empty() ? std::string("a detached HEAD") : branch) + ", not the " +
                channel + " channel's branch - not pulled");
    return;
  }
  const effects::PullResult pulled = effects::GitPull(clone, channel);
  if (pulled.OK) {
    ui::Println("git: pulled " + channel);
  } else {
    ui::Println("git: pull of " + channel + " failed: " + pulled.Detail);
  }
}

void WriteGhAuth(const std::string& codingFolder, bool ok, const std::string& detail, core::Time now) {
  // Without a coding folder there is no bench to write into.
  if (codingFolder.empty()) return;
  std::string flat;
  bool inBreak = false;
  // Collapses each run of CR and LF characters into a single space, so a multi-line detail stays
  // on one "Detail:" line. For example, "a\r\nb" becomes "a b".
  for (char c : detail) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) flat += ' ';
      inBreak = true;
      continue;
    }
    inBreak = false;
    flat += c;
  }
  const std::string text = "Checked: " + benchfile::Stamp(now) + "\nStatus: " + (ok ? "ok" : "failed") +
                           "\nDetail: " + std::string(core::TrimSpace(flat)) + "\n";
  (void)WriteText(benchfile::Layout(codingFolder).GhAuth(), text, 0644);
}

void Background(const Env& e, core::Time now) {
  const std::string coding = DevRootOf(e);
  // With no dev root, or no state folder for it, nothing runs, including the pull and the gh
  // probe.
  if (coding.empty() || benchfile::StateDir(coding).empty()) return;
  PullClone(coding);

  if (const Found gh = Locate("gh"); !gh.Path.empty()) {
    const effects::Captured got = effects::Probe(gh.Path, {"auth", "status"});
    // A zero exit code from "gh auth status" counts as signed in; only the first non-empty line of
    // its output is kept as the detail.
    WriteGhAuth(coding, got.code == 0, FirstNonEmpty(got.output), now);
    ui::Println(std::string("gh auth: ") + (got.code == 0 ? "ok" : "failed"));
  }

  // The tool versions are asked again only when the record is stale, and every gathered row is
  // printed with dashes for empty columns.
  if (!VersionsFresh(coding, now)) {
    const ToolRows gathered = GatherToolRows(false);
    WriteVersions(coding, gathered.rows, now);
    for (const VersionRow& r : gathered.rows)
      ui::Println("version: " + r.Tool + " installed " + Dash(r.Installed) + " latest " + Dash(r.Latest) + " via " +
                  Dash(r.Method));
  }

  const VersionsRecord rec = ReadVersions(coding);
  if (!rec.read) return;
  // The automatic updates work from the stored record. When they produce no lines, for example in
  // notify mode, the record is left untouched.
  const std::vector<std::string> lines = AutoTools(e, rec.rows, now);
  if (lines.empty()) return;
  for (const std::string& line : lines) ui::Println("tools: " + line);
  // After updating, the installed versions are gathered again. Any row left without a latest
  // version takes it from the old record; when several old rows match, the last one wins.
  ToolRows local = GatherToolRows(true);
  for (VersionRow& row : local.rows) {
    if (!row.Latest.empty()) continue;
    for (const VersionRow& old : rec.rows)
      if (old.Tool == row.Tool) row.Latest = old.Latest;
  }
  WriteVersions(coding, local.rows, now);
}

}  // namespace trelvik::machine
