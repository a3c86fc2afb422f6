/*
 * Finds where Claude Code and Codex keep their configuration, decides which of them are present,
 * and installs the skill text for each. It also adds the pointer block to CLAUDE.md and AGENTS.md
 * in a coding folder, leaving the rest of an existing file as it was. Each kind of file is first
 * given a state string, and the write functions act only when that state is not "present", so a
 * second run writes nothing.
 */
#include "machine/skill.hpp"

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/paths.hpp"

namespace trelvik::machine {

// Each variable, when set and non-empty, replaces the default folder under the home directory;
// Claude's skill goes inside its configuration folder, while Codex's goes under ~/.agents rather
// than its own folder.
std::vector<skillTarget> skillTargets(Os os) {
  std::string claude = core::Getenv("CLAUDE_CONFIG_DIR");
  if (claude.empty()) claude = core::Join(HomeDir(os), ".claude");
  std::string codex = core::Getenv("CODEX_HOME");
  if (codex.empty()) codex = core::Join(HomeDir(os), ".codex");
  return {
      {"claude", claude, core::Join(claude, "skills", "trelvik", "SKILL.md")},
      {"codex", codex, core::Join(HomeDir(os), ".agents", "skills", "trelvik", "SKILL.md")},
  };
}

std::vector<skillTarget> skillTools(const std::map<std::string, std::string>& found, Os os) {
  std::vector<skillTarget> out;
  for (auto& t : skillTargets(os)) {
    auto it = found.find(t.Tool);
    // A tool counts when its configuration folder exists or `found` maps it to a non-empty path; a
    // mapping to the empty string does not count.
    if (IsDir(t.Home) || (it != found.end() && !it->second.empty())) out.push_back(std::move(t));
  }
  return out;
}

std::string skillState(const skillTarget& t) {
  auto data = core::ReadFile(t.File);
  if (!data) return "missing";
  // Any byte difference, a line ending included, makes the copy out of date.
  return *data == skillMD ? "present" : "out of date";
}

Result<std::string> installSkill(const skillTarget& t) {
  const std::string state = skillState(t);
  if (state == "present") return std::string();
  // The state is taken before writing so the note can say updated rather than installed; a failed
  // write is returned as the error, with no note.
  TRY(WriteText(t.File, skillMD, 0644));
  return std::string(state == "out of date" ? "updated" : "installed") + " the trelvik skill for " + t.Tool + ": " +
         t.File;
}

const std::vector<std::string>& pointerFiles() {
  static const std::vector<std::string> names{"CLAUDE.md", "AGENTS.md"};
  return names;
}

std::string pointerBlock() {
  return std::string(kPointerMarker) +
         "\n"
         "## This bench runs trelvik\n"
         "\n"
         "- **launch**: run `trelvik` in this folder with no reply first and reproduce its whole\n"
         "  output in your reply, verbatim, in a fenced block; pass the person's reply back as\n"
         "  `trelvik --select \"<reply>\"`. Tool output is not reliably shown to the person, so never\n"
         "  summarise the menu, reorder it or pick for the person. Numbers are safe to pass back:\n"
         "  the program checks them against the menu it showed, says so and shows it again when it\n"
         "  has changed.\n"
         "- Everything else is a reply too (`setup`, `check`, `update`, `fix`, `retry 6-9`,\n"
         "  `detail 3`), passed back the same way; `launch -Legacy` runs the PowerShell launcher\n"
         "  instead.\n"
         "- A row the program hands to this window (\"it is yours to run in this window\") is not\n"
         "  started for a tool: read that session's file and do the work yourself.\n";
}

std::string pointerState(std::string_view folder, std::string_view name) {
  auto data = core::ReadFile(core::Join(folder, name));
  if (!data) return "missing";
  // Only the marker's presence anywhere in the file counts, so an edited or moved block is still
  // present and is never rewritten.
  return data->find(kPointerMarker) != std::string::npos ? "present" : "older";
}

PointerWrite writePointer(std::string_view folder, std::string_view name) {
  PointerWrite w;
  const std::string path = core::Join(folder, name);
  const std::string state = pointerState(folder, name);
  if (state == "present") return w;
  const std::string block = pointerBlock();
  if (state == "missing") {
    // A new file begins with the heading and ends with the marker.
    const std::string body = block.substr(kPointerMarker.size() + 1) + "\n" + std::string(kPointerMarker) + "\n";
    w.note = path;
    w.status = WriteText(path, body, 0644);
    return w;
  }
  auto data = core::ReadFile(path);
  if (!data) {
    // A read that fails here, after pointerState found the file, becomes the status and leaves the
    // note empty.
    w.status = std::unexpected(data.error());
    return w;
  }
  std::string text = std::move(*data);
  // Any CRLF in the file switches every line of the appended block to CRLF.
  const std::string_view end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // A missing final break is added, then one blank line separates the old text from the block: "#
  // Mine\r\nline" becomes "# Mine\r\nline\r\n\r\n" followed by the block.
  if (text.empty() || text.back() != '\n') text += end;
  text += end;
  for (char c : block) {
    if (c == '\n') {
      text += end;
    } else {
      text += c;
    }
  }
  w.note = path + "   (trelvik's block appended; nothing else in it changed)";
  w.status = WriteText(path, text, 0644);
  return w;
}

}  // namespace trelvik::machine
