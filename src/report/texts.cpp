// The texts of a problem report: title, body, repeat comment.

#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "report/report.hpp"
#include "selfupdate/selfupdate.hpp"
#include "version.hpp"

namespace trelvik::report {
namespace {

// Four backticks mark each fenced block, so a quoted log or trace holding a three-backtick fence
// cannot close the block early.
constexpr std::string_view kFence = "````";
// How many trailing log lines BuildBody quotes; the same number appears in that block's heading.
constexpr size_t kTailLines = 40;

// Every run of white space one blank, both ends trimmed.
std::string oneLine(std::string_view text) {
  // core::Fields drops every run of white space, so a multi-line error becomes one list item, and
  // a blank text gives an empty string.
  std::string out;
  for (std::string_view w : core::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string commit() {
  const std::string_view rev = kRevision;
  // A revision of exactly 40 characters is shown as is; any other length, empty included, reads as
  // commit unknown.
  return rev.size() == 40 ? std::string(rev) : std::string("commit unknown");
}

std::string toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#else
  return "g++ " __VERSION__;
#endif
}

// The platform words of this build ("darwin/arm64").
std::string platform() {
  // Worked through: trelvik-darwin-arm64 loses its prefix to become darwin-arm64, and only the
  // first dash turns into a slash, giving darwin/arm64.
  const std::string asset = selfupdate::AssetName();  // "trelvik-<os>-<arch>"
  std::string rest = asset.substr(std::string_view("trelvik-").size());
  rest[rest.find('-')] = '/';
  return rest;
}

}  // namespace

std::string FirstLine(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  // Cuts at the first CR or LF and trims again, so "  boom\r\n at x" gives "boom".
  if (const size_t cut = t.find_first_of("\r\n"); cut != std::string_view::npos) t = core::TrimSpace(t.substr(0, cut));
  return std::string(t);
}

std::string Title(std::string_view redactedError, std::string_view sig) {
  std::string line = FirstLine(redactedError);
  // Counted in runes, not bytes: an 80-rune line keeps 71 runes, loses trailing blanks and gains
  // an ellipsis, 72 at most. The parenthesised signature is what GhIssues::Search looks for in
  // open titles.
  if (core::RuneCount(line) > 72) line = std::string(core::TrimSpace(core::FirstRunes(line, 71))) + "…";
  return "trelvik: " + line + " (" + std::string(sig) + ")";
}

std::string LogTail(const std::string& root, size_t lines) {
  if (root.empty()) return "";
  auto text = core::ReadFile(benchfile::Layout(root).Log());
  // No bench root or no readable log gives an empty tail, which makes BuildBody leave out the log
  // block.
  if (!text) return "";
  // The whole log is redacted before it is cut to its last lines: a key
  // block whose begin marker lies above them would pass otherwise.
  std::string lf = Redact(core::CrLfToLf(*text));
  while (lf.ends_with('\n')) lf.pop_back();
  if (lf.empty()) return "";
  const auto all = core::Split(lf, '\n');
  // With 100 lines and a limit of 40 the tail starts at index 60; a shorter log is kept whole.
  const size_t from = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (size_t i = from; i < all.size(); ++i) {
    if (i > from) out += '\n';
    out += all[i];
  }
  return out;
}

std::string BuildBody(const std::string& root, std::string_view place, std::string_view error, std::string_view trace,
                      bool byHand, std::string_view sig) {
  std::string b = byHand ? "Reported by hand with the `report` reply.\n" : "trelvik hit an unexpected error and reported it itself.\n";
  b += "\n";
  b += "- Error: " + oneLine(error) + "\n";
  b += "- Where: " + std::string(place) + "\n";
  b += "- trelvik: " + selfupdate::RunningTag() + " (" + commit() + ")\n";
  b += "- OS: " + platform() + "\n";
  b += "- Built with: " + toolchain() + "\n";
  b += "- Signature: " + std::string(sig) + "\n";
  const auto fenced = [&](std::string_view heading, std::string_view text) {
    b += "\n" + std::string(heading) + "\n\n" + std::string(kFence) + "text\n" + std::string(text) + "\n" +
         std::string(kFence) + "\n";
  };
  // The full error is fenced only when it spans lines, since a one-line error already stands in
  // the list.
  if (const std::string_view full = core::TrimSpace(error); full.find('\n') != std::string_view::npos)
    fenced("Full error:", full);
  if (const std::string tail = LogTail(root, kTailLines); !tail.empty())
    fenced("Last " + std::to_string(kTailLines) + " lines of `.bench/trelvik.log`:", tail);
  if (const std::string_view t = core::TrimSpace(trace); !t.empty()) fenced("Trace:", t);
  return b;
}

std::string AgainBody(const Values& v, std::string_view sig) {
  return Redact("Happened again (" + std::string(sig) + ") on trelvik " + selfupdate::RunningTag() + ", " +
                platform() + ", at " + benchfile::Stamp(v.clock.Now()) + ".");
}

}  // namespace trelvik::report
