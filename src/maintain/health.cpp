// The maintenance health file `.bench/maintenance/health.md` and the two
// views drawn from it: the menu's one-line summary and the health view.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "maintain/maintain.hpp"

namespace trelvik::maintain {
namespace {

// The first line of every written file. ReadHealth skips it because it holds no ": " separator.
constexpr std::string_view kHeading =
    "# Bench health, written by maintenance and read by the menu. Reply health in the launcher to read it.";

// Zero time is written as "-" so that readStamp turns it back into zero time. Any other time goes
// through benchfile::Stamp, giving text such as "2026-03-14T09:30:00Z", as the test expects.
std::string stampOr(core::Time t) { return t == core::Time{} ? "-" : benchfile::Stamp(t); }

// Both "-" and any text ParseStamp rejects read as zero time, so a damaged stamp looks the same as
// one never set.
core::Time readStamp(std::string_view text) {
  if (text == "-") return {};
  return benchfile::ParseStamp(text).value_or(core::Time{});
}

// Parses the whole text as a base-10 integer of type T. Any failure, trailing text or out-of-range
// value yields 0, so "x" and "12a" both give 0.
template <typename T>
T number(std::string_view text) {
  T n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // end must reach the last character, because from_chars alone would accept "12a" as 12.
  if (err != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// Total size of the items, written on the Waiting line: items of 20 and 7 bytes sum to 27.
int64_t sumBytes(const std::vector<Item>& items) {
  int64_t sum = 0;
  for (const Item& item : items) sum += item.Bytes;
  return sum;
}

// Pads to `width` characters (code points); longer text is never cut.
std::string padRight(const std::string& text, size_t width) {
  // Width counts code points, so a path with multi-byte characters lines up by characters rather
  // than bytes.
  const size_t n = core::RuneCount(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}
// Mirror of padRight, used for the size column so sizes line up on their right edge.
std::string padLeft(const std::string& text, size_t width) {
  const size_t n = core::RuneCount(text);
  return n >= width ? text : std::string(width - n, ' ') + text;
}

// The path relative to the coding folder when it lies inside it, else as stored.
std::string displayPath(const std::string& coding_folder, const std::string& path) {
  const std::string root = core::Clean(coding_folder);
  const std::string clean = core::Clean(path);
  // Appending "/" keeps a sibling such as "/dev2" from counting as inside "/dev". The root itself
  // and paths outside it come back as stored, not cleaned.
  if (!root.empty() && clean.starts_with(root + "/")) return clean.substr(root.size() + 1);
  return path;
}

}  // namespace

// The maintenance folder within the coding folder's bench layout. The health file lives in it, and
// writeHealth creates it before writing.
std::string Dir(const std::string& coding_folder) {
  return benchfile::Layout(coding_folder).File("maintenance");
}

std::string HealthFile(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "health.md"); }

// Units step by 1024. KB and MB round half up by adding half a unit before dividing: 1535 bytes
// gives 2047/1024 = 1 KB, while 1536 gives 2048/1024 = 2 KB. GB keeps one decimal, so 1610612736
// bytes is 1.5 GB. Below 1024, negatives included, bytes print as they are.
std::string Size(int64_t bytes) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  // Rounding can reach the next unit's size without switching units: 1048575 bytes is still under
  // one MiB and prints as 1024 KB.
  if (bytes >= kMiB) return fmt::format("{} MB", (bytes + kMiB / 2) / kMiB);
  if (bytes >= kKiB) return fmt::format("{} KB", (bytes + kKiB / 2) / kKiB);
  return fmt::format("{} B", bytes);
}

namespace detail {

// A partial walk stopped short, so its byte count is only a lower bound.
std::string sizeOf(const Item& item) { return (item.Partial ? "at least " : "") + Size(item.Bytes); }

// Replaces tabs, CR and LF with spaces, so a free-text field can neither add fields to an Item
// line nor start a new line.
std::string clean1(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Writes eight tab-separated fields after "Item: ", in the order ReadHealth expects: section,
// kind, bytes, partial flag, last used, due, path and reason. Only path and reason are flattened
// by clean1.
std::string itemLine(std::string_view section, const Item& item) {
  return fmt::format("Item: {}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", section, item.Kind, item.Bytes, item.Partial ? "1" : "0",
                     stampOr(item.LastUsed), stampOr(item.DueAt), clean1(item.Path), clean1(item.Why));
}

// Builds the whole file in memory, then replaces the file in one call. Summary lines come first
// and per-item lines last, grouped by section. `previous` is the file as read before this pass and
// feeds only the LastCleaned line.
void writeHealth(const std::string& coding_folder, const Report& report, const std::optional<Health>& previous) {
  std::string text;
  auto line = [&](const std::string& l) { text += l + "\n"; };
  line(std::string(kHeading));
  line("Checked: " + stampOr(report.Checked));
  line(std::string("Maintenance: ") + (report.Paused ? "paused" : "on"));
  line("Free: " + (report.FreeKnown ? std::to_string(report.Free) : std::string("-")));
  line(std::string("LowDisk: ") + (report.LowDisk ? "yes" : "no"));
  // This pass's removal count and the bytes the report says were reclaimed.
  line(fmt::format("Removed: {} {}", report.Removed.size(), report.Reclaimed));
  // LastCleaned names the latest pass that removed anything: this pass if it removed something,
  // else the value carried from the previous file, else "- 0 0" when there is no earlier file.
  if (!report.Removed.empty()) {
    line(fmt::format("LastCleaned: {} {} {}", stampOr(report.Checked), report.Removed.size(), report.Reclaimed));
  } else if (previous) {
    line(fmt::format("LastCleaned: {} {} {}", stampOr(previous->LastCleaned), previous->LastCleanedN,
                     previous->LastCleanedBytes));
  } else {
    line("LastCleaned: - 0 0");
  }
  // Finds the earliest due time among the waiting items. Items with a zero due time are skipped,
  // and "-" is written when no item has one.
  core::Time next{};
  for (const Item& item : report.Waiting)
    if (item.DueAt != core::Time{} && (next == core::Time{} || item.DueAt < next)) next = item.DueAt;
  line(fmt::format("Waiting: {} {} {}", report.Waiting.size(), sumBytes(report.Waiting), stampOr(next)));
  line(fmt::format("Kept: {}", report.Kept.size()));
  line("InfoChecked: " + stampOr(report.InfoChecked));
  line(std::string("Stopped: ") + (report.Stopped ? "yes" : "no"));
  for (const std::string& r : report.Recovered) line("Recovered: " + clean1(r));
  for (const Item& item : report.Removed) line(itemLine("removed", item));
  for (const Item& item : report.Waiting) line(itemLine("waiting", item));
  for (const Item& item : report.Kept) line(itemLine("kept", item));
  for (const Item& item : report.Info) line(itemLine("info", item));

  (void)core::MakeDirs(Dir(coding_folder));
  (void)core::ReplaceFile(HealthFile(coding_folder), text);
}

}  // namespace detail

// Returns nullopt only when the file cannot be read. Otherwise each line is parsed on its own, so
// unknown keys, bad numbers and malformed lines just leave their fields at the defaults.
std::optional<Health> ReadHealth(const std::string& coding_folder) {
  const auto data = core::ReadFile(HealthFile(coding_folder));
  if (!data) return std::nullopt;
  Health h;
  // CRLF endings are normalised first so that a trailing CR cannot end up in a value such as
  // "paused".
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    // Splits at the first ": " only, so a value may itself contain ": ", as the reasons on Item
    // lines do.
    const size_t cut = line.find(": ");
    if (cut == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, cut);
    const std::string_view value = line.substr(cut + 2);
    const std::vector<std::string_view> words = core::Fields(value);
    if (key == "Checked") {
      h.Checked = readStamp(value);
    } else if (key == "InfoChecked") {
      h.InfoChecked = readStamp(value);
    } else if (key == "Maintenance") {
      // Values are matched case-sensitively: "Paused" leaves Paused false, and "Yes" reads as no.
      h.Paused = value == "paused";
    } else if (key == "Free") {
      h.FreeKnown = value != "-";
      h.Free = h.FreeKnown ? number<int64_t>(value) : 0;
    } else if (key == "LowDisk") {
      h.LowDisk = value == "yes";
    } else if (key == "Stopped") {
      h.Stopped = value == "yes";
    } else if (key == "Removed" && words.size() == 2) {
      h.Removed = number<int>(words[0]);
      h.RemovedBytes = number<int64_t>(words[1]);
    } else if (key == "LastCleaned" && words.size() == 3) {
      h.LastCleaned = readStamp(words[0]);
      h.LastCleanedN = number<int>(words[1]);
      h.LastCleanedBytes = number<int64_t>(words[2]);
    } else if (key == "Waiting" && words.size() == 3) {
      h.Waiting = number<int>(words[0]);
      h.WaitingBytes = number<int64_t>(words[1]);
      h.NextDue = readStamp(words[2]);
    } else if (key == "Kept") {
      h.Kept = number<int>(value);
    } else if (key == "Recovered") {
      // Each Recovered line adds one entry, in file order.
      h.Recovered.emplace_back(value);
    } else if (key == "Item") {
      const std::vector<std::string_view> f = core::Split(value, '\t');
      // Exactly eight fields are required. A line missing its reason is dropped rather than read
      // with shifted fields.
      if (f.size() != 8) continue;
      Item item;
      item.Kind = std::string(f[1]);
      item.Bytes = number<int64_t>(f[2]);
      item.Partial = f[3] == "1";
      item.LastUsed = readStamp(f[4]);
      item.DueAt = readStamp(f[5]);
      item.Path = std::string(f[6]);
      item.Why = std::string(f[7]);
      // An item whose section name is not one of the four is parsed and then dropped.
      if (f[0] == "removed") {
        h.Removals.push_back(std::move(item));
      } else if (f[0] == "waiting") {
        h.Waits.push_back(std::move(item));
      } else if (f[0] == "kept") {
        h.Keeps.push_back(std::move(item));
      } else if (f[0] == "info") {
        h.Info.push_back(std::move(item));
      }
    }
  }
  return h;
}

// Builds the menu's one-line summary from the file, or returns "" when there is no file. Each
// clause is added only when it has something to say, and clauses are joined by " · ". With no
// clauses the result is "bench:  — reply health", with the two spaces.
std::string HealthLine(const std::string& coding_folder, core::Time now) {
  const std::optional<Health> h = ReadHealth(coding_folder);
  if (!h) return "";
  const core::Zone zone = benchfile::DisplayZone();
  std::vector<std::string> parts;
  if (h->Paused) parts.push_back("maintenance paused");
  // Low disk is mentioned only alongside a known free size.
  if (h->FreeKnown) parts.push_back((h->LowDisk ? "low disk, " : "") + Size(h->Free) + " free");
  // 1209600 seconds is 14 days. A cleanup older than that, or one that removed nothing, is left
  // out.
  if (h->LastCleaned != core::Time{} && now - h->LastCleaned < std::chrono::seconds(1209600) && h->LastCleanedN > 0)
    parts.push_back(fmt::format("cleaned {} ({}) {}", h->LastCleanedN, Size(h->LastCleanedBytes),
                                core::Format(h->LastCleaned, "01-02", zone)));
  if (h->Waiting > 0) parts.push_back(fmt::format("{} waiting", h->Waiting));
  if (h->Kept > 0) parts.push_back(fmt::format("{} kept", h->Kept));
  if (!h->Recovered.empty()) parts.push_back("1 interrupted cleanup settled");
  // 129600 seconds is 36 hours. Only a check older than that shows its date, formatted as
  // month-day.
  if (now - h->Checked > std::chrono::seconds(129600))
    parts.push_back("checked " + core::Format(h->Checked, "01-02", zone));
  // The closing hint points to settings while maintenance is paused, and to the health view
  // otherwise.
  return "bench: " + core::JoinWords(parts, " · ") + " — " +
         (h->Paused ? "reply settings to resume" : "reply health");
}

// Builds the health view's lines. Free space, recovered notes and items come from the file, but
// the maintenance state and day counts come from the current settings, so the view reflects
// settings changed since the last pass.
std::vector<std::string> Explain(const std::string& coding_folder, const Settings& settings) {
  const std::optional<Health> h = ReadHealth(coding_folder);
  if (!h)
    return {"No maintenance pass has run on this bench yet; the first runs in the background after a menu. "
            "Reply cleanup to run one now."};
  std::vector<std::string> lines;
  lines.push_back("Bench health, checked " + benchfile::FormatWhen(h->Checked));
  if (h->FreeKnown) {
    std::string free = "  " + Size(h->Free) + " free in the coding folder's drive";
    // A threshold of 0 or less drops the low-disk clause.
    if (settings.LowDiskGB > 0)
      free += fmt::format("; under {} GB, finished leftovers go without waiting", settings.LowDiskGB);
    lines.push_back(free);
  }
  if (settings.Paused) {
    lines.push_back("  Automatic maintenance is paused: nothing is removed or changed until you reply settings resume.");
  } else {
    lines.push_back(fmt::format(
        "  Maintenance is on: finished leftovers go {} days after last use; transcripts and recovery records are "
        "kept {} days.",
        settings.LeftoverDays, settings.DiagnosticDays));
  }
  for (const std::string& r : h->Recovered) lines.push_back("  " + r);
  // One table row: the path, relative to the coding folder when inside it, padded to 44
  // characters, then an optional size right-aligned in 9, then the last text. Longer values are
  // never cut, so they push the rest of the row right.
  auto row = [&](const Item& item, const std::string& middle, const std::string& last) {
    std::string l = "  " + padRight(displayPath(coding_folder, item.Path), 44) + " ";
    if (!middle.empty()) l += padLeft(middle, 9) + "  ";
    return l + last;
  };
  if (!h->Removals.empty()) {
    lines.push_back("");
    std::string heading = "Removed by the last cleanup";
    if (h->LastCleaned != core::Time{}) heading += " (" + benchfile::FormatWhen(h->LastCleaned) + ")";
    lines.push_back(heading);
    for (const Item& item : h->Removals) lines.push_back(row(item, detail::sizeOf(item), item.Why));
  }
  if (!h->Waits.empty()) {
    lines.push_back("");
    lines.push_back("Waiting - removed automatically when due");
    // Waiting rows end with the due date, shown as month-day, instead of the stored reason.
    for (const Item& item : h->Waits)
      lines.push_back(row(item, detail::sizeOf(item), "goes " + benchfile::FormatWhen(item.DueAt, "01-02")));
  }
  if (!h->Keeps.empty()) {
    lines.push_back("");
    lines.push_back("Kept, and why");
    // Kept rows have no size column, only the path and the reason.
    for (const Item& item : h->Keeps)
      lines.push_back("  " + padRight(displayPath(coding_folder, item.Path), 44) + " " + item.Why);
  }
  if (!h->Info.empty()) {
    lines.push_back("");
    lines.push_back("Measured, never removed here");
    for (const Item& item : h->Info) lines.push_back(row(item, detail::sizeOf(item), item.Why));
  }
  lines.push_back("");
  lines.push_back("Reply cleanup to remove what is waiting now, settings to change how long things wait or to pause.");
  return lines;
}

}  // namespace trelvik::maintain
