// The `status` and `watch` replies: one table of what the running sessions
// do now, once, or redrawn until a key is pressed.

#include <re2/re2.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "detail/detail.hpp"
#include "effects/effects.hpp"
#include "effects/fixture.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/replies.hpp"
#include "menu/layout.hpp"
#include "pick/pick.hpp"
#include "state/keys.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "ui/pager.hpp"

namespace trelvik::launcher::detail {
namespace {

// How often `watch` draws the table again.
constexpr std::chrono::seconds kWatchEvery{30};

// A transcript's file name: the session, "-", the run's local start time and
// ".log".
const RE2& transcriptName() {
  // The greedy first group lets a session name contain '-'. The anchored eight-digit and six-digit
  // stamp then takes the last such part. The pattern is static, so it is compiled only once.
  static const RE2 pattern(R"(^(.+)-(\d{8}-\d{6})\.log$)");
  return pattern;
}

// The redraw period: 30 s, or in test-fixture mode the milliseconds of
// TRELVIK_TEST_WATCH_MS when that is set.
std::chrono::milliseconds watchEvery() { return effects::WatchPeriod(kWatchEvery); }

// Only these states count as running in the unselected table. Any other state, an empty one
// included, is left out.
bool running(const std::string& state) {
  return state == "queued" || state == "running" || state == "stalled" || state == "waiting" || state == "no-heartbeat";
}

// Waits for one key or the redraw period, whichever comes first; true when
// the watch is to end (a key, or input that cannot be read).
bool keyOrRedraw(std::chrono::milliseconds period) {
  // A fixture console consumes one key, whatever it is, and ends the watch after one frame, so
  // tests never wait for the period.
  if (ui::FixtureConsole()) {
    (void)ui::FixtureKey();
    return true;
  }
  // A key within the period ends the watch. An empty result means the period passed, so another
  // frame is drawn.
  return ui::detail::keyWithin(period).has_value();
}

}  // namespace

Answer statusReply(L& l, const Reply& reply) {
  // A lowercased reply that starts with "watch" turns on redrawing. Group 0 holds the words that
  // name rows, and End is false.
  return {status(l, reply.Lower.starts_with("watch"), std::string(core::TrimSpace(reply.Group(0)))), false};
}

// Returns 1 when there is no board or the words don't resolve; stale reports why. Otherwise it
// returns 0. Named rows are shown whatever their state; with no words, only running rows are
// shown.
int status(L& l, bool watch, const std::string& words) {
  if (!l.Board) return 1;
  std::optional<std::set<std::string>> selection;
  if (!words.empty()) {
    const pick::Resolution resolved = resolver(l, {}).Resolve(pick::Tokens(words));
    if (!resolved) {
      stale(l, resolved.error());
      return 1;
    }
    selection.emplace();
    for (const pick::Row& row : *resolved) selection->insert(row.Name);
  }
  const auto sel = selection ? &*selection : nullptr;

  // A single paged frame is shown when watch wasn't asked for, the input isn't interactive, or the
  // reply came as a one-shot select. A watch in that case says it drew one frame.
  if (!watch || !ui::Interactive() || l.Opt.HasSelect) {
    ui::Paged([&] { runningStatus(l, sel); });
    if (watch)
      ui::Println(
          "watch redraws until a key is pressed, and there is no keyboard on this input; that was one frame. Nothing "
          "was started.");
    return 0;
  }

  // The terminal stays raw for the whole watch, so no key is lost between
  // frames; it is put back when the watch ends however it ends.
  const std::chrono::milliseconds period = watchEvery();
  std::optional<ui::detail::RawInput> raw;
  // Raw mode is skipped for a fixture console, because its keys come from the fixture.
  if (!ui::FixtureConsole()) raw.emplace(STDIN_FILENO);
  for (;;) {
    // Each frame homes the cursor and clears the screen, then reloads the board so states can
    // change between frames.
    ui::Out() << "\x1b[H\x1b[2J";
    reload(l);
    runningStatus(l, sel);
    ui::Println("watch - redrawing every 30s. Press any key to stop. Nothing is started either way.");
    ui::Out().flush();
    // A raw mode that isn't active ends the watch after its first frame.
    if ((raw && !raw->active()) || keyOrRedraw(period)) break;
  }
  // The terminal is put back before the closing line prints.
  raw.reset();
  ui::Println("Stopped watching. Nothing was started.");
  return 0;
}

void runningStatus(const L& l, const std::set<std::string>* selection) {
  std::vector<board::SessionPtr> rows;
  for (const board::SessionPtr& row : l.Board->Sessions)
    if (selection ? selection->contains(row->Name) : running(row->State)) rows.push_back(row);
  // Rows are ordered by project, then by name.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a->Project != b->Project ? a->Project < b->Project : a->Name < b->Name;
  });

  const core::Time now = l.Context.clock.Now();
  ui::Println();
  ui::Println(ui::Head(fmt::format("Bench {} - {} running session(s) at {}", l.Bench->Name, rows.size(),
                                   benchfile::FormatWhen(now, "2006-01-02 15:04:05"))));
  ui::Println();
  if (rows.empty()) {
    ui::Println("  Nothing is running: no state record in any sessions folder says so.");
    ui::Println();
    return;
  }
  // The name column is as wide as the longest name in runes, at least 1 and at most 44. Longer
  // names are shortened.
  int column = 1;
  for (const board::SessionPtr& row : rows) column = std::max(column, static_cast<int>(core::RuneCount(row->Name)));
  column = std::min(column, 44);

  for (const board::SessionPtr& row : rows) {
    const state::Record* record = row->RecordPtr();
    const std::string transcript = transcriptFor(l, *row);
    // Age is now minus the transcript's start stamp. It shows "-" when there is no transcript or
    // its stamp doesn't parse.
    const core::Time started = transcript.empty() ? core::Time{} : transcriptStart(transcript);
    const std::string age = started == core::Time{} ? "-" : benchfile::FormatElapsed(now - started);
    const std::string label = row->Number > 0 ? fmt::format("{}. {}", row->Number, row->Label) : row->Label;
    const std::string start = fmt::format(
        "  {}  {}  ", menu::detail::padRight(menu::Shorten(row->Name, column), column), menu::detail::padLeft(age, 8));
    // The label takes what is left of the width, but never fewer than 20 columns.
    ui::Println(start + menu::Shorten(label, std::max(l.Width - static_cast<int>(core::RuneCount(start)), 20)));
    if (record != nullptr && !record->Get(state::key::kRecovery).empty())
      ui::Println(fmt::format("      recovery: {}; attempt {}; history: {}", record->Get(state::key::kRecovery),
                              record->Get(state::key::kAttempt), record->Get(state::key::kHistory)));
    // Queued and waiting rows get a fixed explanation and skip the transcript lookup.
    if (row->State == "queued") {
      ui::Println("      waiting - its tab or waiter log prints one line per check");
      continue;
    }
    if (row->State == "waiting") {
      ui::Println("      waiting out a usage limit; it resumes the same conversation by itself");
      continue;
    }
    if (!transcript.empty()) {
      // Shows the transcript's last line, trimmed and shortened to the width less the six-space
      // indent.
      const std::vector<std::string> last = ::trelvik::detail::TranscriptLines(transcript, 1);
      if (last.empty())
        ui::Println("      transcript is still empty");
      else
        ui::Println("      " + menu::Shorten(core::TrimSpace(last.front()), l.Width - 6));
      continue;
    }
    // Without a transcript, a record that has no transcript but names this bench (compared without
    // regard to case) is an interactive tab session. Anything else is running elsewhere.
    if (record != nullptr && record->Get(state::key::kTranscript).empty() &&
        core::EqualFold(record->Get(state::key::kBench), l.Bench->Name))
      ui::Println("      an interactive Claude session in its own tab; its conversation is the record");
    else
      ui::Println("      no transcript on this bench - it is running from somewhere else");
  }
  ui::Println();
}

// A recorded transcript path is used when that file exists. Otherwise the log folder is scanned
// for this exact session name, and the greatest file name wins. Because the stamps are fixed-width
// digits, that is the latest start. The result is empty when the folder can't be opened or nothing
// matches.
std::string transcriptFor(const L&, const board::Session& row) {
  if (const state::Record* record = row.RecordPtr()) {
    const std::string& recorded = record->Get(state::key::kTranscript);
    if (!recorded.empty() && core::Exists(recorded)) return recorded;
  }
  const Result<std::string> logs = effects::LogDir();
  if (!logs) return "";
  const auto folder = core::Folder::Open(*logs);
  if (!folder) return "";
  std::string best;
  for (const core::Folder::Entry& entry : folder->Entries()) {
    std::string name;
    if (entry.is_dir || !RE2::FullMatch(entry.name, transcriptName(), &name) || name != row.Name) continue;
    if (entry.name > best) best = entry.name;
  }
  return best.empty() ? "" : core::Join(*logs, best);
}

core::Time transcriptStart(const std::string& path) {
  std::string name, stamp;
  if (!RE2::FullMatch(core::Base(path), transcriptName(), &name, &stamp)) return {};
  // The stamp is read as local time. A name or stamp that doesn't parse gives the zero Time, which
  // the table shows as "-".
  const Result<core::Time> t = core::Parse("20060102-150405", stamp, core::Zone::Local());
  return t ? *t : core::Time{};
}

}  // namespace trelvik::launcher::detail
