// Rollback: the copy the last swap kept goes back in place of the installed
// one, which is kept in its turn.

#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "launcher/launcher.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::selfupdate {
std::string Capital(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.starts_with(std::string(kPrefix) + "v")) return out;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Status Trade(const std::string& cur, const std::string& prev) {
  // The hold gets a name of its own, so two rollbacks never share one.
  const std::string hold = TRY(detail::UniqueBeside(cur, ".rollback"));
  TRY(detail::Rename(cur, hold));
  if (auto st = detail::Rename(prev, cur); !st) {
    (void)detail::Rename(hold, cur);
    return st;
  }
  (void)detail::Rename(hold, prev);
  return {};
}

Status RollbackBundles(const Values& v, const std::string& bundle) {
  const std::string& previous = v.previousDir;
  const std::string name = core::Base(bundle);
  TRY(TradeContents(bundle, core::Join(previous, name)));
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(previous, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& other : names) {
    if (other == name || !ValidAppName(other)) continue;
    const std::string installed = core::Join(core::Dir(bundle), other);
    if (core::IsDir(core::Join(installed, "Contents"))) (void)TradeContents(installed, core::Join(previous, other));
  }
  return {};
}

int Rollback(const Values& v, const launcher::Env& e) {
  auto exe = v.exePath();
  if (!exe) {
    ui::Println(ui::Bad("Could not find the running trelvik: " + exe.error().message));
    return 1;
  }
  const std::string bundle = v.bundleOf(*exe);
  const std::string copy =
      bundle.empty() ? PreviousPath(*exe) : core::Join(v.previousDir, core::Base(bundle), "Contents");
  // Two launchers or rollbacks never trade the same copies at once.
  const std::string& stage = v.stageDir;
  const auto held = detail::HoldStage(stage);
  // Leftovers of cut-short swaps are cleared only by a rollback that acts and
  // holds the stage lock: another trade's hold may be the only copy of the
  // program it took out.
  if (held && *held && bundle.empty() && !e.DryRun) detail::SweepLeftovers(*exe);
  if (bundle.empty() ? !core::Exists(copy) : (v.previousDir.empty() || !core::Exists(copy))) {
    ui::Println("There is no earlier trelvik on this bench to go back to; " + v.running + " is the only one installed.");
    return 1;
  }
  const std::string recordPath = RecordPath(e.DevRoot);
  const Record rec = ReadRecord(recordPath);
  const std::string previous = rec.contains("previous") ? rec.at("previous") : std::string();
  const std::string shown = previous.empty() ? std::string("the previous trelvik") : previous;
  if (e.DryRun) {
    ui::Println("Would switch back from " + v.running + " to " + shown + ".");
    return 0;
  }
  const std::string target = bundle.empty() ? core::Dir(*exe) : bundle;
  if (!v.writable(target)) {
    ui::Println(ui::Act("trelvik cannot switch back: this account cannot change " + target + ", where it is installed."));
    return 1;
  }
  if (!held) {
    ui::Println(ui::Bad("trelvik could not switch back: " + held.error().message));
    return 1;
  }
  if (auto st = bundle.empty() ? Trade(*exe, copy) : RollbackBundles(v, bundle); !st) {
    ui::Println(ui::Bad("trelvik could not switch back: " + st.error().message));
    return 1;
  }
  const bool skip = previous.empty() || Newer(v.running, previous);
  const Status wrote = WriteRecord(recordPath, {{"Current", previous}, {"Previous", v.running}, {"Skip", skip ? v.running : ""}});
  if (const auto staged = ReadStaged(stage); staged && !Newer(staged->Version, v.running)) ClearStage(stage);
  launcher::Log(e.DevRoot, "rollback: " + shown + " back in place of " + v.running);
  if (!wrote) {
    // The swap is done, but without the record the next check would offer
    // the release just left again: say so rather than promise the skip.
    ui::Println(ui::Bad(Capital(shown) + " takes over at your next launch, but trelvik could not write its release record (" +
                        wrote.error().message + "), so " + v.running + " is not skipped by the update check."));
    return 1;
  }
  if (skip) {
    ui::Println(Capital(shown) + " takes over at your next launch. " + v.running +
                " is kept beside it and skipped until a newer release comes out; reply rollback again to return to it.");
  } else {
    ui::Println(Capital(shown) + " takes over at your next launch; reply rollback again to return to " + v.running + ".");
  }
  return 0;
}

}  // namespace trelvik::selfupdate
