// The release record of a bench, the update channel and the copy kept for
// rollback.

#include <re2/re2.h>
#include <sys/stat.h>


#include "benchfile/find.hpp"
#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "launcher/launcher.hpp"
#include "maintain/maintain.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::selfupdate {
namespace {

// Starts with "#", which the key pattern cannot match, so ReadLine skips it and no reader takes it
// for a key.
constexpr std::string_view kHeading = "# trelvik on this bench: its release channel and versions. Written by trelvik.";

// Any channel other than "beta" is described as finished releases, matching ChannelOf, which
// treats every other value as stable.
std::string describe(std::string_view channel) {
  return channel == "beta" ? "pre-releases as soon as they are published" : "finished releases only";
}

}  // namespace

namespace detail {

// The key is letters only, so "note-1: x" or "bad-key: 1" is no record line. The key ends at the
// first colon, so a value may hold colons: "Checked: 2025-01-02T03:04:05Z" gives key "Checked" and
// value "2025-01-02T03:04:05Z". The lazy value and final \s* trim spaces at both ends. The pattern
// is compiled once on first use.
const RE2& recordLine() {
  static const RE2 re(R"(^\s*([A-Za-z]+)\s*:\s*(.*?)\s*$)");
  return re;
}

// FullMatch must cover the whole line. The key comes back in its written case; callers fold it.
bool ReadLine(std::string_view line, std::string& key, std::string& value) {
  return RE2::FullMatch(line, recordLine(), &key, &value);
}

}  // namespace detail

// With a bench folder the record is the layout's release file; without one it is release.md beside
// the pointer file. An empty result means no place for a record: ReadRecord then gives an empty
// record and WriteRecord fails.
std::string RecordPath(const std::string& coding) {
  if (!coding.empty()) return benchfile::Layout(coding).Release();
  const std::string pointer = benchfile::PointerFile();
  if (pointer.empty()) return "";
  return core::Join(core::Dir(pointer), "release.md");
}

// A missing or unreadable file gives an empty record. Keys are lower-cased and try_emplace keeps
// the first value of a key, so "SKIP: first" then "skip: second" leaves skip = "first".
Record ReadRecord(const std::string& path) {
  Record rec;
  if (path.empty()) return rec;
  auto text = core::ReadFile(path);
  if (!text) return rec;
  const std::string lf = core::CrLfToLf(*text);
  for (std::string_view line : core::Split(lf, '\n')) {
    std::string key, value;
    if (detail::ReadLine(line, key, value)) rec.try_emplace(core::AsciiLower(key), value);
  }
  return rec;
}

Status WriteRecord(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values) {
  if (path.empty()) return Fail("no folder to keep trelvik's record in");
  std::vector<std::string> lines;
  if (auto text = core::ReadFile(path)) {
    std::string lf = core::CrLfToLf(*text);
    while (lf.ends_with('\n')) lf.pop_back();
    for (std::string_view l : core::Split(lf, '\n')) lines.emplace_back(l);
  } else {
    // A new record gets the heading and one blank line before its keys.
    lines = {std::string(kHeading), ""};
  }
  // Each value replaces only the first line whose key matches. With "Skip: a" then "Skip: b",
  // setting Skip rewrites the first line and keeps the second.
  std::vector<bool> placed(values.size(), false);
  for (std::string& line : lines) {
    std::string key, value;
    if (!detail::ReadLine(line, key, value)) continue;
    for (size_t i = 0; i < values.size(); ++i) {
      // Keys compare without regard to case, and the rewritten line uses the caller's spelling
      // with ": ". So "  channel :  BETA  " becomes "Channel: stable".
      if (placed[i] || !core::EqualFold(values[i].first, key)) continue;
      line = values[i].first + ": " + values[i].second;
      placed[i] = true;
      break;
    }
  }
  // Values with no line yet are appended in this fixed order, whatever order the caller gave. A
  // key outside this list is never appended, and the match is exact-case. Given Checked, Previous
  // and Current on "Skip: s", the file gains Current, Previous, then Checked.
  for (std::string_view key : {"Channel", "Current", "Previous", "Skip", "Checked"}) {
    for (size_t i = 0; i < values.size(); ++i)
      if (!placed[i] && values[i].first == key) {
        lines.push_back(values[i].first + ": " + values[i].second);
        placed[i] = true;
      }
  }
  TRY(core::MakeDirs(core::Dir(path), 0755));
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return core::ReplaceFile(path, text, {.mode = 0644});
}

// A missing record, a missing key, or any value other than "beta" in any case means stable.
std::string ChannelOf(const std::string& coding) {
  const Record rec = ReadRecord(RecordPath(coding));
  const auto it = rec.find("channel");
  return it != rec.end() && core::EqualFold(it->second, "beta") ? "beta" : "stable";
}

// The first member that answers decides the note, and members that fail are passed over. A Site
// asks its index for the channel's tag. Any other source lists its releases and picks the newest
// after kFloor, with nothing skipped.
std::string NewestNote(const Values& v, std::string_view channel) {
  for (const SourcePtr& src : Members(v.source)) {
    std::string tag;
    if (const auto* site = dynamic_cast<const Site*>(src.get())) {
      auto latest = site->Latest(channel);
      if (!latest) continue;
      tag = *latest;
    } else {
      auto releases = src->Releases();
      if (!releases) continue;
      if (auto picked = PickRelease(*releases, channel, kFloor, "")) tag = picked->Tag;
    }
    // The source answered but offers no tag on this channel.
    if (tag.empty()) return "; nothing is published on it yet (" + src->Name() + ")";
    return "; newest " + tag + (tag == v.running ? ", which this bench runs" : "") + " (" + src->Name() + ")";
  }
  return "";
}

int Channel(const Values& v, const launcher::Env& e, const std::string& word) {
  const std::string wanted = core::AsciiLower(core::TrimSpace(word));
  const std::string current = ChannelOf(e.DevRoot);
  const std::string other = current == "beta" ? "stable" : "beta";
  if (wanted.empty()) {
    ui::Println("trelvik updates from the " + current + " channel (" + describe(current) + ")" + NewestNote(v, current) +
                ". Reply channel " + other + " to switch.");
    return 0;
  }
  if (wanted != "stable" && wanted != "beta") {
    ui::Println(ui::Act("There is no " + core::Quote(wanted) + " channel. Reply channel stable or channel beta."));
    return 1;
  }
  if (wanted == current) {
    ui::Println("trelvik already updates from the " + current + " channel.");
    return 0;
  }
  if (e.DryRun) {
    ui::Println("Would switch trelvik updates to the " + wanted + " channel.");
    return 0;
  }
  // Checked is emptied in the same write as the new channel. A failure here, such as an empty
  // RecordPath, returns status 1.
  if (auto st = WriteRecord(RecordPath(e.DevRoot), {{"Checked", ""}, {"Channel", wanted}}); !st) {
    ui::Println(ui::Bad("Could not change the channel: " + st.error().message));
    return 1;
  }
  launcher::Log(e.DevRoot, "channel set to " + wanted);
  ui::Println("trelvik now updates from the " + wanted + " channel (" + describe(wanted) + ")" + NewestNote(v, wanted) +
              "; the next launch looks for it.");
  return 0;
}

// An ".exe" extension in any case stays last: "C:/x/trelvik.EXE" gives "C:/x/trelvik.old.EXE". Any
// other path just gains ".old".
std::string PreviousPath(const std::string& exe) {
  const std::string ext = core::Ext(exe);
  if (core::EqualFold(ext, ".exe")) return exe.substr(0, exe.size() - ext.size()) + ".old" + ext;
  return exe + ".old";
}

// For a bundle, the kept copy is the bundle of the same name under previousDir. It counts only if
// it has Contents, and its size is the whole tree. For a bare program it is the file PreviousPath
// names, if that exists and is not a directory.
std::optional<Copy> RollbackCopy(const Values& v) {
  auto exe = v.exePath();
  if (!exe) return std::nullopt;
  if (const std::string bundle = v.bundleOf(*exe); !bundle.empty()) {
    const std::string& prev = v.previousDir;
    if (prev.empty()) return std::nullopt;
    const std::string copy = core::Join(prev, core::Base(bundle));
    if (!core::IsDir(core::Join(copy, "Contents"))) return std::nullopt;
    return Copy{copy, TreeSize(copy)};
  }
  const std::string prev = PreviousPath(*exe);
  struct stat st{};
  if (::stat(prev.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return Copy{prev, static_cast<std::int64_t>(st.st_size)};
}

// Gives one item when there is a rollback copy, else none. The bench argument is not used.
std::vector<maintain::Item> Keep(const Values& v, const std::string&) {
  const auto copy = RollbackCopy(v);
  if (!copy) return {};
  maintain::Item item;
  item.Kind = "runtime";
  item.Path = copy->Path;
  item.Bytes = copy->Bytes;
  item.Why = "the previous trelvik, kept so rollback can return to it";
  return {item};
}

}  // namespace trelvik::selfupdate
