// Seen finished rows, background maintenance, and the cleanup, tidy, health
// and settings replies.

#include "launcher/maintenance.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "board/board.hpp"
#include "capacity/slots.hpp"
#include "capacity/status.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "gate/gate.hpp"
#include "ghfacts/ghfacts.hpp"
#include "menu/finished.hpp"
#include "nativecall/nativecall.hpp"
#include "notices/notices.hpp"
#include "projects/context.hpp"
#include "projects/identity.hpp"
#include "runner/worktree.hpp"
#include "state/state.hpp"
#include "toolcfg/toolcfg.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "ui/pager.hpp"

namespace trelvik::launcher {
namespace {

// writeSeen puts this heading on the first line of every file it writes. readSeen drops it because
// it has more than two fields. A two-field comment such as "# note 2026-03-14T09:30:00Z" is
// dropped by the "#" check instead.
constexpr std::string_view kSeenHeading =
    "# Finished rows a menu has shown; the next launch tidies them. Written by trelvik.";
// Layout string handed to core::Parse and core::Format for the seen-file times. writeSeen formats
// in UTC, so a stored time reads like "2026-03-14T09:30:00Z".
constexpr std::string_view kRfc3339 = "2006-01-02T15:04:05Z07:00";

// The seen file lives in the bench layout of the coding folder, as .bench/seen-finished.md under
// it.
std::string seenFile(const std::string& coding_folder) {
  return benchfile::Layout(coding_folder).File("seen-finished.md");
}

// The bench and board the background step works with; the board is none when
// the projects view or the load fails.
struct Loaded {
  // Shared so that board::Load can hold the same config the step reads from.
  std::shared_ptr<benchfile::Config> bench;
  // Left empty when the projects context cannot be built, is unbound, or the board fails to load.
  // Maintain then runs its pass without session records and skips the seen-file step.
  std::optional<board::Board> board;
};

// Answers nullopt when the bench file cannot be read or names no planning folder, so no pass runs
// and no health file appears. Otherwise it always answers the bench, with a board only when every
// later step succeeds.
std::optional<Loaded> loadBench(const std::string& bench_path, const context::Clock& clock) {
  auto read = benchfile::Read(bench_path);
  if (!read || (*read)->PlanningFolder.empty()) return std::nullopt;
  Loaded loaded;
  loaded.bench = std::move(*read);
  // A bench file that names no coding folder takes the directory holding the bench file as its
  // DevRoot. Every later path depends on DevRoot, so this must come before FillName and
  // ResolveRepoPaths.
  if (loaded.bench->DevRoot.empty()) loaded.bench->DevRoot = core::Dir(bench_path);
  benchfile::FillName(*loaded.bench);
  loaded.bench->ResolveRepoPaths();
  projects::IdentityStart identity;
  // The identity call is only made when the bench names a user identity; otherwise a default
  // IdentityStart is passed on.
  if (!loaded.bench->UserIdentity.empty()) identity = projects::IdentityCall(loaded.bench->DevRoot, clock);
  auto ctx = projects::Initialize(*loaded.bench, identity.Known, identity.Pending, clock);
  // A failed or unbound context still answers the bench, so the maintenance pass can run without a
  // board.
  if (!ctx || ctx->Unbound) return loaded;
  auto board = board::Load(loaded.bench, std::make_shared<projects::Context>(std::move(*ctx)), "", true, clock);
  if (board) loaded.board = std::move(*board);
  return loaded;
}

// Why a session whose Result is on main keeps its brief and record: its
// runner or tool still works (the runner writes the record), or it reads as
// at work: its derived row state when the board was derived (`derived`), else
// its record's state. nullopt when nothing holds it.
std::optional<std::string> stillAtWork(const board::Session& s, std::string_view bench, bool derived) {
  // Record or row states that count as still at work.
  static const std::set<std::string> kAtWork = {"running", "queued", "waiting", "stalled", "attended"};
  // Live processes are checked before the state word. A record reading "finished" whose runner or
  // tool is alive is therefore held, with a reason such as "its runner (pid N) is still alive".
  if (auto alive = state::AnyProcessAlive(s.Record, bench)) return *alive + " is still alive";
  // With `derived`, the board's row state is used; otherwise the record's state. A session with
  // neither a derived state nor a record gives an empty word and is not held.
  const std::string word = derived ? s.State : s.Record ? s.Record->State() : std::string();
  if (kAtWork.contains(word)) return (derived ? "its row reads " : "its record reads ") + word;
  return std::nullopt;
}

}  // namespace

// Repos without a resolved absolute path are left out. Records is only engaged when a board is
// given, so a pass can tell "no board" (absent) from "a board with no records" (empty map).
maintain::Bench MaintenanceBench(const benchfile::Config& bench, const board::Board* b, const Callbacks& hooks) {
  maintain::Bench mb;
  mb.DevRoot = bench.DevRoot;
  mb.Name = bench.Name;
  for (const auto& repo : bench.Repos)
    if (repo && !repo->AbsPath.empty()) mb.Repos.push_back(repo->AbsPath);
  if (b != nullptr) {
    mb.Records.emplace();
    // Records are keyed by lower-cased session name; names that differ only in case share a key,
    // and the last session on the board wins.
    for (const board::SessionPtr& s : b->Sessions)
      if (s->Record) (*mb.Records)[core::Lower(s->Name)] = *s->Record;
  }
  // The finished sessions the gate cached for this coding folder go to the pass as they are.
  mb.Finished = gate::CachedFinished(bench.DevRoot);
  // Log folder taken from effects; when there is none the pass gets an empty LogDir.
  if (auto logs = effects::LogDir()) mb.LogDir = *logs;
  // The Keep hook is only called when set; otherwise Info keeps its default.
  if (hooks.Keep) mb.Info = hooks.Keep(bench.DevRoot);
  return mb;
}

// Error handling: early returns hand back the copy of `e` unchanged, so the caller's environment
// survives a bench that cannot load.
Env Maintain(const context::Context& ctx, const Env& e, const Callbacks& hooks) {
  Env out = e;
  if (e.BenchPath.empty()) return out;
  std::optional<Loaded> loaded = loadBench(e.BenchPath, ctx.clock);
  if (!loaded) return out;
  const benchfile::Config& bench = *loaded->bench;
  const board::Board* b = loaded->board ? &*loaded->board : nullptr;
  // Fills `out` with the board's selected work (the briefs) for the steps after this one. This
  // only happens when a board with a context loaded.
  if (b != nullptr && b->Ctx) detail::withWork(out, *b->Ctx, b->Sessions);
  // A busy error means another pass holds the maintenance lock and is not logged. Any other
  // failure is logged, and the seen-file step still runs either way.
  if (auto report = detail::pass(bench, b, false, false, ctx.clock, hooks); !report && !maintain::IsBusy(report.error()))
    Log(bench.DevRoot, "maintenance: " + report.error().message);

  // The seen step needs a board, at least one seen name and gh on PATH. Without any of them the
  // seen file is left exactly as it was.
  std::map<std::string, core::Time> seen = detail::readSeen(bench.DevRoot);
  if (b == nullptr || seen.empty() || !nativecall::Have("gh")) return out;

  std::vector<ghfacts::Ask> asks;
  std::map<std::string, board::SessionPtr> asked;  // by lower-cased name
  for (const board::SessionPtr& s : b->Sessions) {
    // The seen-file match is by exact name, while `asked` is keyed lower-cased to match the names
    // FinishedOnMain hands back. Sessions without a repo are not asked about and keep their seen
    // line.
    if (!seen.contains(s->Name) || !s->RepoCfg) continue;
    // The slug derived from the clone's remote is preferred; the configured slug is the fallback.
    // A session with neither is skipped and stays in the seen file.
    std::string slug = benchfile::SlugForPath(s->RepoCfg->AbsPath);
    if (slug.empty()) slug = s->RepoCfg->Slug;
    if (slug.empty()) continue;
    asks.push_back({s->Name, slug});
    asked[core::Lower(s->Name)] = s;
  }
  for (const std::string& name : ghfacts::FinishedOnMain(asks)) {
    const auto it = asked.find(name);
    if (it == asked.end()) continue;
    const board::Session& s = *it->second;
    // A session kept open for follow-ups stays, seen file line included, until
    // its runner and tool have gone. The board here is loaded, not derived.
    if (const auto held = stillAtWork(s, bench.Name, false)) {
      Log(bench.DevRoot, "maintenance: kept " + s.Name + ": its Result is on main, but " + *held);
      continue;
    }
    // Only the brief and the state record are removed, and only where they lie inside the planning
    // folder. An unlink failure is silent, and the seen line is dropped whether or not anything
    // was removed.
    for (const std::string& path : {s.Path, s.StatePath}) {
      if (path.empty() || !benchfile::PathInside(path, bench.PlanningFolder)) continue;
      if (::unlink(path.c_str()) == 0) Log(bench.DevRoot, "maintenance: removed " + path);
    }
    const std::string clone = s.RepoCfg->AbsPath;
    // `branch -d` makes git refuse a branch that is not fully merged, so an unmerged local branch
    // survives while the session still leaves the seen file.
    if (runner::LocalBranch(clone, s.Name) && nativecall::Git(clone, {"branch", "-d", s.Name}).Code == 0)
      Log(bench.DevRoot, "maintenance: deleted merged branch " + s.Name + " in " + s.RepoCfg->Repo);
    seen.erase(s.Name);
  }
  // Seen names the board no longer has, such as a session whose brief is gone, are dropped here.
  std::erase_if(seen, [&](const auto& entry) { return !b->ByName.contains(entry.first); });
  // The file is rewritten on every run that reaches this point, even when nothing changed, which
  // also discards lines readSeen could not take.
  detail::writeSeen(bench.DevRoot, seen);
  return out;
}

namespace detail {

// Each line must split into exactly two whitespace-separated fields, must not start with "#", and
// must have a parseable time. "three fields here" and "bad not-a-time" are skipped. For a repeated
// name the later line wins.
std::map<std::string, core::Time> readSeen(const std::string& coding_folder) {
  std::map<std::string, core::Time> seen;
  const auto data = core::ReadFile(seenFile(coding_folder));
  if (!data) return seen;
  // CRLF files are normalised first so a trailing carriage return cannot spoil the time field.
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    const std::vector<std::string_view> fields = core::Fields(core::TrimRight(line, "\r"));
    if (fields.size() != 2 || fields[0].starts_with("#")) continue;
    if (auto when = core::Parse(kRfc3339, fields[1])) seen[std::string(fields[0])] = *when;
  }
  return seen;
}

// std::map iterates in name order, so lines come out sorted, e.g. alpha, beta, zeta, whatever
// order they were seen in.
void writeSeen(const std::string& coding_folder, const std::map<std::string, core::Time>& seen) {
  std::string text = std::string(kSeenHeading) + "\n";
  for (const auto& [name, when] : seen) text += name + " " + core::Format(when, kRfc3339, core::Zone::Utc()) + "\n";
  // When the private bench folder cannot be made, nothing is written. The result of ReplaceFile is
  // not checked.
  if (!benchfile::Layout(coding_folder).MakePrivate()) return;
  (void)core::ReplaceFile(seenFile(coding_folder), text);
}

// Records shown rows of kind "finished" plus every board row whose state is finished or merged.
// Stopped rows are not recorded.
void markSeen(L& l, const std::vector<menu::Finished>& shown) {
  std::set<std::string> names;
  for (const menu::Finished& f : shown)
    if (f.Kind == "finished") names.insert(f.Name);
  if (l.Board)
    for (const board::SessionPtr& s : l.Board->Sessions)
      if (s->State == "finished" || s->State == "merged") names.insert(s->Name);
  if (names.empty()) return;
  std::map<std::string, core::Time> seen = readSeen(l.Bench->DevRoot);
  const core::Time now = l.Context.clock.Now();
  bool added = false;
  // try_emplace keeps the first time a name was seen. The file is rewritten only when some name is
  // new, so repeating a menu leaves the file, unreadable lines included, as it was.
  for (const std::string& name : names) added |= seen.try_emplace(name, now).second;
  if (added) writeSeen(l.Bench->DevRoot, seen);
}

Result<maintain::Report> pass(const benchfile::Config& bench, const board::Board* b, bool explicit_pass,
                              bool dry_run, const context::Clock& clock, const Callbacks& hooks) {
  const core::Time now = clock.Now();
  const std::optional<maintain::Health> health = maintain::ReadHealth(bench.DevRoot);
  // Informational entries are measured again when there is no health file, or when the last
  // measurement is at least 24 hours old. With now 2026-03-14T09:30Z, InfoChecked
  // 2026-03-13T09:30Z is exactly 24h and is measured again; 09:31Z is a minute short and is
  // carried forward.
  const bool info = !health || now - health->InfoChecked >= std::chrono::hours(24);
  const maintain::Bench mb = MaintenanceBench(bench, b, hooks);
  maintain::Options o;
  // `o` points at the local `mb`, so the options are only valid for the maintain::Run call below.
  o.Bench = &mb;
  o.Explicit = explicit_pass;
  o.DryRun = dry_run;
  o.Info = info;
  o.Now = now;
  const std::string root = bench.DevRoot;
  // The lambda captures its own copy of the coding folder, so each pass line goes to that bench's
  // launcher log.
  o.Log = [root](const std::string& line) { Log(root, line); };
  return maintain::Run(o);
}

void cleanupNow(L& l) {
  // An explicit pass, so finished leftovers go without waiting for their days; dry run follows the
  // launcher option.
  auto report = pass(*l.Bench, l.Board ? &*l.Board : nullptr, true, l.Opt.DryRun, l.Context.clock, l.Hooks);
  if (!report) {
    // Busy means another pass holds the maintenance lock, typically the background one.
    if (maintain::IsBusy(report.error())) {
      ui::Println("Bench cleanup is already running in the background; reply health in a minute to see what it did.");
    } else {
      ui::Println(ui::Act("Bench cleanup could not run: " + report.error().message));
    }
    return;
  }
  // Recovered lines, such as an interrupted removal the pass settled, are printed before the
  // summary.
  for (const std::string& line : report->Recovered) ui::Println("  " + line);
  // A dry run reports what is due; a real run reports what was removed.
  const std::vector<maintain::Item>& items = l.Opt.DryRun ? report->Due : report->Removed;
  int64_t total = 0;
  // Sums the byte sizes; two 1024-byte outputs give a total maintain::Size prints as "2 KB".
  for (const maintain::Item& item : items) total += item.Bytes;
  if (items.empty()) {
    ui::Println("Bench cleanup: nothing on this bench is finished with yet.");
  } else {
    ui::Println(fmt::format("Bench cleanup: {} {} finished leftover(s), {}:", l.Opt.DryRun ? "would remove" : "removed",
                            items.size(), maintain::Size(total)));
    for (const maintain::Item& item : items) ui::Println(fmt::format("    {}   {}", item.Path, maintain::Size(item.Bytes)));
  }
  if (!report->Kept.empty())
    ui::Println(fmt::format("  {} kept because they may still be someone's work - reply {} to see each reason.",
                            report->Kept.size(), ui::Act("health")));
  // Stopped is set when the pass hit its limit; a test with 51 due items sees 50 removed and this
  // line.
  if (report->Stopped) ui::Println("  It stopped at its time limit; the rest goes in the next pass.");
}

void tidyBench(L& l) {
  cleanupNow(l);
  // The stale trust entries are checked after the cleanup, with the same dry-run flag. An error or
  // an empty list prints nothing.
  const auto stale = toolcfg::RemoveStaleClaudeTrust(l.Opt.DryRun);
  if (!stale || stale->empty()) return;
  ui::Println(fmt::format("Trust entries for worktrees that are gone ({}):", toolcfg::ClaudeJSON()));
  for (const std::string& entry : *stale) ui::Println("    " + std::string(l.Opt.DryRun ? "would remove " : "") + entry);
}

bool syncedWithTrash(const std::string& planning_folder) {
  // Egnyte's desktop app keeps its synced folders under a folder of its own
  // name (~/Library/CloudStorage/Egnyte-<domain>, /Volumes/EgnyteDrive), and
  // its server keeps deleted files in the domain's trash.
  const std::string path = benchfile::ComparablePath(planning_folder);
  // Only whole path elements are compared, by case-insensitive prefix. "/Volumes/EgnyteDrive/..."
  // matches, while "notes-on-egnyte" does not, because that element does not start with the name.
  for (std::string_view element : core::Split(path, '/'))
    if (core::StartsWithFold(element, "egnyte")) return true;
  return false;
}

// Answers 1 only when gh is unavailable, after the bench cleanup has already run. Otherwise it
// answers 0, even when sessions are left alone.
int tidy(L& l) {
  ui::Println();
  tidyBench(l);
  ui::Println("Tidy - removing the brief and state record of every session whose Result GitHub shows on main.");
  const board::Board& b = *l.Board;
  if (!b.GhAvailable) {
    ui::Println(ui::Act(
        "  gh is not on this bench, so no Result can be confirmed. Nothing was removed. Reply setup to install it."));
    return 1;
  }
  std::vector<ghfacts::Ask> asks;
  std::vector<std::pair<board::SessionPtr, std::string>> candidates;
  std::vector<std::string> removed, left;
  for (const board::SessionPtr& s : b.Sessions) {
    // Facts are keyed by repo name. A session without a repo, or whose repo has no facts entry,
    // cannot be asked about and is listed as left alone.
    const auto facts = s->RepoCfg ? b.Facts.find(s->RepoCfg->Repo) : b.Facts.end();
    if (facts == b.Facts.end()) {
      left.push_back(s->Name + ": no repo of its own on this bench to ask about it");
    } else if (!facts->second.Readable) {
      left.push_back(s->Name + ": gh could not read " + facts->second.Slug);
    } else {
      asks.push_back({s->Name, facts->second.Slug});
      candidates.emplace_back(s, facts->second.Slug);
    }
  }
  const std::set<std::string> on_main = ghfacts::FinishedOnMain(asks);
  const std::string& planning = l.Bench->PlanningFolder;
  for (const auto& [s, slug] : candidates) {
    // FinishedOnMain's names are compared with the lower-cased session name.
    if (!on_main.contains(core::Lower(s->Name))) {
      const std::string reason = s->State == "failed"   ? "failed, and no Result on main"
                                 : s->State == "merged" ? "merged, but no Result on main"
                                                        : "no Result on main";
      left.push_back(s->Name + ": " + reason + " in " + slug);
      continue;
    }
    // Uses the derived row state, so a row reading attended or running keeps its files even when
    // its Result is on main.
    if (const auto held = stillAtWork(*s, l.Bench->Name, true)) {
      left.push_back(s->Name + ": its Result is on main, but " + *held);
      continue;
    }
    for (const std::string& path : {s->Path, s->StatePath}) {
      // Files already gone are skipped silently, so a second tidy does not report them.
      if (path.empty() || !core::Exists(path)) continue;
      // The inside-planning check comes before the dry-run branch, so a dry run also reports files
      // it would refuse to touch.
      if (!benchfile::PathInside(path, planning)) {
        left.push_back(s->Name + ": " + path + " is not under " + planning);
      } else if (l.Opt.DryRun) {
        removed.push_back("would remove " + path);
      } else if (::unlink(path.c_str()) != 0) {
        left.push_back(s->Name + ": could not remove " + path + " - " + std::strerror(errno));
      } else {
        removed.push_back(path);
      }
    }
  }
  ui::Println();
  if (removed.empty()) {
    ui::Println("Nothing was removed.");
  } else {
    ui::Println("Removed:");
    for (const std::string& entry : removed) ui::Println("    " + entry);
    ui::Println();
    // The trash wording depends only on the planning folder's path, not on where each removed file
    // lay.
    if (syncedWithTrash(planning)) {
      ui::Println("Egnyte's trash holds them.");
    } else {
      ui::Println(l.Opt.DryRun ? "They would be deleted outright; no trash would keep them."
                               : "They were deleted outright; no trash keeps them.");
    }
  }
  if (!left.empty()) {
    ui::Println();
    ui::Println("Left alone:");
    for (const std::string& entry : left) ui::Println("    " + entry);
  }
  return 0;
}

// The reply's words are ignored; the tidy status becomes the answer's status.
Answer tidyOperation(L& l, const Reply&) { return {tidy(l), false}; }

Answer healthReply(L& l, const Reply&) {
  const std::string& dev = l.Bench->DevRoot;
  const maintain::Settings settings = maintain::ReadSettings(dev);
  // Everything is built inside the pager callback, so the whole health page is paged as one. It
  // leads with the maintenance explanation for the current settings.
  ui::Paged([&] {
    ui::Println();
    for (const std::string& line : maintain::Explain(dev, settings)) ui::Println(line);
    ui::Println();
    for (const std::string& line : capacity::Explain(l.Machine, dev)) ui::Println(line);
    const std::vector<notices::Notice> list = notices::List(dev);
    if (!list.empty()) {
      ui::Println("Notices (newest first):");
      // At most the first 10 notices are shown.
      for (size_t i = 0; i < list.size() && i < 10; ++i) ui::Println("  " + list[i].Line());
    }
    if (l.Hooks.Requirements) {
      // Requirement lines come from the hook and are shown only when it is set and returns some.
      const std::vector<std::string> lines = l.Hooks.Requirements(env(l));
      if (!lines.empty()) {
        ui::Println();
        for (const std::string& line : lines) ui::Println(line);
      }
    }
  });
  return {0, false};
}

Answer settingsReply(L& l, const Reply& reply) {
  const std::string& dev = l.Bench->DevRoot;
  maintain::Settings settings = maintain::ReadSettings(dev);
  // With no words after "settings", the reply only shows the current settings.
  const std::string words(core::TrimSpace(reply.Group(0)));
  if (!words.empty()) {
    auto changed = maintain::Change(settings, words);
    // A change that does not parse is reported with status 1 and nothing written.
    if (!changed) {
      ui::Println(ui::Act(changed.error().message + ". Nothing was changed."));
      return {1, false};
    }
    // A dry run reports the change and returns before the settings listing, leaving the file
    // untouched.
    if (l.Opt.DryRun) {
      ui::Println("Would set: " + changed->reply + " (dry run: nothing was changed)");
      return {0, false};
    }
    if (auto written = maintain::WriteSettings(dev, changed->settings); !written) {
      ui::Println(ui::Act("Could not write " + maintain::SettingsFile(dev) + ": " + written.error().message));
      return {1, false};
    }
    ui::Println(changed->reply);
    // After a successful write, the listing below shows the new settings rather than the ones read
    // at the start.
    settings = changed->settings;
  }
  ui::Println();
  ui::Println(ui::Head("Bench settings") + "   (" + maintain::SettingsFile(dev) + ")");
  for (const std::string& line : settings.Lines(l.Machine.MemoryTotal())) ui::Println(line);
  ui::Println();
  ui::Println("Change one with settings pause | resume | leftover <days> | diagnostics <days> | low-disk <GB> |");
  ui::Println("updates auto|notify | keep <worktree> | unkeep <worktree> | sessions <n>|auto | heavy <n> | fallback on|off |");
  ui::Println("defaults. Other choices: " + ui::Act("mode") + " (how much the menu explains), " + ui::Act("channel") + ".");
  return {0, false};
}

}  // namespace detail
}  // namespace trelvik::launcher
