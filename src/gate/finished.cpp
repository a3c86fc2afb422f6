// The finished-names file: the sessions whose Result a fresh After-gate
// check found on main, so the next launch can show them finished before it
// has looked again.

#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "gate/gate.hpp"

namespace trelvik::gate {

namespace {

constexpr std::string_view kHeader =
    "# Sessions whose Result a fresh After-gate check found on main. Written by trelvik.";
// The header line and this many records are kept.
constexpr std::size_t kKeptRecords = 500;

std::string FinishedPath(const std::string& devRoot) {
  return benchfile::Layout(devRoot).GateFinished();
}

// The file's lines without carriage returns and without trailing empty
// lines; a missing or empty file gives the header alone.
std::vector<std::string> ExistingLines(const std::string& path) {
  auto data = core::ReadFile(path);
  std::string text = data ? *data : std::string();
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  while (!plain.empty() && plain.back() == '\n') plain.pop_back();

  std::vector<std::string> lines;
  for (std::string_view line : core::Split(plain, '\n')) lines.emplace_back(line);
  if (lines.size() == 1 && lines.front().empty()) lines = {std::string(kHeader)};
  return lines;
}

}  // namespace

std::set<std::string> CachedFinished(const std::string& devRoot) {
  std::set<std::string> names;
  if (devRoot.empty()) return names;
  auto data = core::ReadFile(FinishedPath(devRoot));
  if (!data) return names;
  for (std::string_view line : core::Lines(*data)) {
    const auto fields = core::Fields(line);
    if (fields.empty() || fields.front().starts_with("#")) continue;
    names.insert(core::Lower(fields.front()));
  }
  return names;
}

void SaveFinished(const std::string& devRoot, const std::set<std::string>& finished, const context::Clock& clock) {
  if (devRoot.empty() || finished.empty()) return;
  const std::string path = FinishedPath(devRoot);
  const std::set<std::string> kept = CachedFinished(devRoot);
  std::vector<std::string> lines = ExistingLines(path);

  const std::string stamp = core::Format(clock.Now(), "2006-01-02T15:04:05Z07:00", core::Zone::Utc());
  for (const std::string& name : finished) {
    if (!kept.contains(core::Lower(name))) lines.push_back(name + " " + stamp);
  }
  if (lines.size() > kKeptRecords + 1) {
    lines.erase(lines.begin() + 1, lines.end() - static_cast<std::ptrdiff_t>(kKeptRecords));
  }

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Other processes read this file (the background maintenance pass, the
  // next launcher), so it is replaced whole, never rewritten in place.
  if (!benchfile::Layout(devRoot).MakePrivate()) return;
  (void)core::ReplaceFile(path, text);
}

}  // namespace trelvik::gate
