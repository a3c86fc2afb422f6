// Questions about a row to a coding tool: which tool, the prompt, the loop
// with its spinner and time limit, and the answer laid out for the terminal.

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "detail/detail.hpp"
#include "effects/ask.hpp"
#include "toolcfg/ready.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::detail {
namespace {

using Conversation = std::vector<std::pair<std::string, std::string>>;

// One character of an answer line and whether it lies inside a bold span.
struct ch {
  std::string r;  // the character's UTF-8 bytes (an invalid byte stands alone)
  bool bold = false;
  // Only space and tab count as blanks; any other character, whitespace or not, belongs to a word.
  bool blank() const { return r == " " || r == "\t"; }
};

// A word as a half-open range of character positions.
struct word {
  size_t start = 0;
  size_t end = 0;
};

// The characters of `text`, one code point each.
std::vector<ch> chars(std::string_view text) {
  std::vector<ch> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4, and any
    // other byte gives 1.
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end of the text, or with a byte that is not a continuation byte,
    // falls back to one byte. A bad lead therefore never swallows the next valid character: C3
    // followed by "A" gives C3 alone, then "A".
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    out.push_back({std::string(text.substr(i, len)), false});
    i += len;
  }
  return out;
}

// True when two asterisks start at i; false at the last character, so a lone trailing "*" is never
// a pair.
bool star(const std::vector<ch>& c, size_t i) { return i + 1 < c.size() && c[i].r == "*" && c[i + 1].r == "*"; }

// Marks the inner characters of each "**…**" span bold and drops the
// asterisks: the shortest span from each opening pair whose inner text
// starts and ends with a non-blank character.
std::vector<ch> boldSpans(std::vector<ch> c) {
  std::vector<ch> out;
  size_t i = 0;
  while (i < c.size()) {
    // An opening pair must be followed by a non-blank character, so "** x" stays literal.
    if (star(c, i) && i + 2 < c.size() && !c[i + 2].blank()) {
      size_t close = 0;
      // The search starts at i + 3, so a span holds at least one character, and a closing pair
      // must follow a non-blank. For "**a**" the close is at 3, "a" is marked bold, and scanning
      // resumes at 5.
      for (size_t j = i + 3; j + 1 < c.size(); ++j) {
        if (star(c, j) && !c[j - 1].blank()) {
          close = j;
          break;
        }
      }
      // With no closing pair, only the first asterisk is copied and scanning moves one character
      // on, so "**a" comes out unchanged.
      if (close != 0) {
        for (size_t k = i + 2; k < close; ++k) out.push_back({c[k].r, true});
        i = close + 2;
        continue;
      }
    }
    out.push_back(c[i]);
    ++i;
  }
  return out;
}

// The line's characters written as runs of equal boldness.
std::string render(const std::vector<ch>& line) {
  std::string out, run;
  bool bold = false;
  for (const ch& c : line) {
    // A run is flushed only when the boldness changes, so ui::Bold wraps each bold run once and
    // not each character; an empty line gives "".
    if (c.bold != bold && !run.empty()) {
      out += bold ? ui::Bold(run) : run;
      run.clear();
    }
    bold = c.bold;
    run += c.r;
  }
  out += bold ? ui::Bold(run) : run;
  return out;
}

std::string styleFor(const std::string& mode) {
  // Any mode other than "terse" and "guided" gets the standard style.
  if (mode == "terse") return "Answer in at most two sentences, the direct answer first. No headings, no preamble.";
  if (mode == "guided")
    return "The person is new to running coding sessions from briefs. Give the direct answer in one sentence first, "
           "then explain what the facts below mean for them and what they could do next, in plain words, no jargon. "
           "At most four short paragraphs, or a few \"- \" bullets, one idea each, with a blank line between "
           "paragraphs. No headings. About 200 words in all.";
  return "Give the direct answer in one sentence first. Then at most three short paragraphs, or a few \"- \" bullets, "
         "one idea each, with a blank line between paragraphs. No headings. About 150 words in all.";
}

}  // namespace

Asker AskWho() {
  // "claude" is tried before "codex"; a tool whose program is found but that does not look signed
  // in is passed over for the next one.
  for (const char* tool : {"claude", "codex"}) {
    const std::string program = toolcfg::Binary(tool);
    if (program.empty() || !toolcfg::SignedIn(tool)) continue;
    return {tool, program, std::string(tool) == "codex" ? "Codex" : "Claude"};
  }
  return {};
}

Next Questions(const board::Board& b, const board::Session& row, const Needed& needed, bool last,
               const LineReader& read, int width, const std::string& folder) {
  // The tool is chosen once for each page, not for each question.
  const Asker who = AskWho();
  const std::string target = last ? "the menu" : "the next one";
  // With no tool the loop still runs, so drop, q and Enter keep working.
  if (who.Tool.empty())
    ui::Println(
        ui::Act("Neither Claude nor Codex is signed in on this bench, so there is no one to ask - drop or "
                "Enter only."));
  const std::string prompt =
      who.Tool.empty()
          ? fmt::format("Type drop to remove {}, or press Enter for {}", row.Number, target)
          : fmt::format("Ask {} about {}, type drop to remove it, or press Enter for {}", who.Name, row.Number, target);
  Conversation conversation;
  for (;;) {
    const std::optional<std::string> line = read(prompt);
    // The end of input ends the pages, as q does.
    if (!line) return Next::kMenu;
    const std::string question(core::TrimSpace(*line));
    if (question.empty()) return last ? Next::kMenu : Next::kNext;
    // Commands compare without regard to case, so "DROP" drops the row; they are checked before
    // the no-tool reply.
    const std::string lower = core::AsciiLower(question);
    if (lower == "q" || lower == "quit") return Next::kMenu;
    if (lower == "drop") return Next::kDrop;
    if (who.Tool.empty()) {
      ui::Println(ui::Act("There is no one to ask here - type drop, or press Enter."));
      continue;
    }
    detail::Spinner spinner("asking " + who.Name + "…");
    // Drawing at 0 s shows the spinner before the tool starts; AskTool then redraws it with the
    // seconds elapsed.
    spinner.Draw(0);
    const effects::AskResult answer =
        effects::AskTool(who.Tool, who.Program, folder, detail::askPrompt(b, row, needed, question, conversation),
                         kAskLimit, [&](double seconds) { spinner.Draw(seconds); });
    // The spinner is erased before any message, so the message starts at the beginning of the
    // line.
    spinner.Erase();
    // A timed-out or empty answer is not added to the conversation, so later prompts carry only
    // questions that got an answer.
    if (answer.TimedOut) {
      ui::Println(ui::Act(fmt::format("{} did not answer within {} s.", who.Name, kAskLimit.count())));
      continue;
    }
    const std::string text(core::TrimSpace(answer.Answer));
    if (text.empty()) {
      ui::Println(ui::Act(who.Name + " gave no answer" + (answer.Problem.empty() ? "" : ": " + answer.Problem) + "."));
      continue;
    }
    ui::Println();
    for (const std::string& out : FormatAnswer(text, 6, width)) ui::Println(out);
    ui::Println();
    // With the fixture console, each printed answer is recorded with the current time in
    // nanoseconds.
    if (ui::FixtureConsole()) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      ui::FixtureRecord("answer-printed", std::to_string(std::chrono::nanoseconds(now).count()));
    }
    // Each answered question and its answer are kept and sent with every later question.
    conversation.emplace_back(question, text);
  }
}

std::vector<std::string> FormatAnswer(std::string_view text, int indent, int width) {
  // An item starts with "-", "*", "•" or a one- or two-digit number ending in "." or ")", followed
  // by blanks and text.
  static const RE2 item(R"(^\s*(-|\*|•|\d{1,2}[.)])\s+(\S.*)$)");
  static const RE2 continued(R"(^\s+\S)");
  const std::string base(indent, ' ');
  std::vector<std::string> out;
  int hang = 0;
  auto add = [&](std::vector<std::string> lines) {
    for (std::string& line : lines) out.push_back(std::move(line));
  };
  for (std::string_view line : core::Split(core::TrimSpace(text), '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string marker, rest;
    if (core::TrimSpace(line).empty()) {
      // A run of blank lines becomes one empty line, never a leading one, and ends any list item.
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      hang = 0;
    } else if (RE2::FullMatch(line, item, &marker, &rest)) {
      if (marker == "*" || marker == "•") marker = "-";
      // The hang is the column where the item's text starts, equal to the prefix width: indent 6
      // with "12." gives 6 + 3 + 1 = 10.
      hang = indent + static_cast<int>(core::RuneCount(marker)) + 1;
      add(detail::answerLines(rest, base + marker + " ", hang, width));
    } else if (hang > 0 && RE2::PartialMatch(line, continued)) {
      add(detail::answerLines(core::TrimSpace(line), std::string(hang, ' '), hang, width));
    } else {
      add(detail::answerLines(core::TrimSpace(line), base, indent, width));
      hang = 0;
    }
  }
  return out;
}

namespace detail {

std::string askPrompt(const board::Board& b, const board::Session& row, const Needed& needed, std::string_view question,
                      const Conversation& conversation) {
  std::string p;
  // The prompt is fixed instructions and the bench mode's style, then delimited sections: the
  // brief, the state record, the still-needed facts, earlier questions and answers, and the
  // question.
  p += "You are answering one question about a staged coding session for the person deciding whether to run it.\n";
  p += "You may read and search the repository in the current folder. You cannot change anything, and you must not "
       "say that you did.\n";
  p += styleFor(b.Bench ? b.Bench->ModeOf() : "standard") + "\n";
  p += "Say what you checked - which files you read and what you searched for - and what you found.\n\n";
  const auto brief = core::ReadFile(row.Path);
  // The brief is read fresh from its file; when it cannot be read, the row's loaded text stands
  // in.
  p += "--- the brief, " + row.Path + " ---\n" + std::string(core::TrimSpace(brief ? *brief : row.Raw)) + "\n";
  // The record reads "none" when the row has no state path or the file cannot be read.
  std::string record = "none";
  if (!row.StatePath.empty())
    if (const auto text = core::ReadFile(row.StatePath)) record = std::string(core::TrimSpace(*text));
  p += "--- its state record ---\n" + record + "\n";
  p += "--- still needed? (from files and git, no model) ---\n";
  for (const std::string& line : needed.Lines) p += line + "\n";
  p += "verdict: " + needed.Verdict + "\n";
  if (!conversation.empty()) {
    p += "--- earlier in this conversation ---\n";
    for (const auto& [q, a] : conversation) p += "Q: " + q + "\nA: " + a + "\n";
  }
  p += "--- the question ---\n" + std::string(question) + "\n";
  return p;
}

std::vector<std::string> answerLines(std::string_view text, std::string_view prefix, int hang, int width) {
  // Bold spans are resolved before wrapping, so their asterisks take no room.
  const std::vector<ch> c = boldSpans(chars(text));
  // At least 20 characters of room are kept however narrow the width: width 100 with hang 10 gives
  // 90, and width 25 with hang 10 gives 20.
  const size_t room = static_cast<size_t>(std::max(width - hang, 20));
  std::vector<word> words;
  // Words are runs of non-blanks, and any run of blanks between them comes out as one blank.
  for (size_t i = 0; i < c.size();) {
    if (c[i].blank()) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < c.size() && !c[j].blank()) ++j;
    words.push_back({i, j});
    i = j;
  }
  std::vector<std::string> out;
  for (size_t w = 0; w < words.size();) {
    // Each line starts with a whole word even when that word is longer than the room, so a long
    // word is never broken.
    std::vector<ch> line(c.begin() + static_cast<std::ptrdiff_t>(words[w].start),
                         c.begin() + static_cast<std::ptrdiff_t>(words[w].end));
    size_t next = w + 1;
    for (; next < words.size(); ++next) {
      const size_t len = words[next].end - words[next].start;
      // The 1 is the joining blank, and lengths count characters, not bytes.
      if (line.size() + 1 + len > room) break;
      // The joining blank is bold only between two bold characters, so a bold span across several
      // words renders as one run.
      const bool bold = line.back().bold && c[words[next].start].bold;
      line.push_back({" ", bold});
      line.insert(line.end(), c.begin() + static_cast<std::ptrdiff_t>(words[next].start),
                  c.begin() + static_cast<std::ptrdiff_t>(words[next].end));
    }
    // Callers pass a prefix as wide as hang, so wrapped lines line up under the first line's text;
    // empty text gives no lines.
    out.push_back((out.empty() ? std::string(prefix) : std::string(hang, ' ')) + render(line));
    w = next;
  }
  return out;
}

void Spinner::Draw(double seconds) {
  static constexpr const char* kFrames[] = {"|", "/", "-", "\\"};
  // Frames advance once per call, not with time, and the seconds are shown as whole seconds.
  const std::string line = fmt::format("{} {} {}s", label_, kFrames[frame_ % 4], static_cast<long long>(seconds));
  ++frame_;
  const size_t length = core::RuneCount(line);
  // Padding to the longest frame drawn so far covers whatever a longer earlier frame left behind.
  longest_ = std::max(longest_, length);
  // A carriage return with no newline makes each frame overwrite the one before.
  ui::Out() << '\r' << line << std::string(longest_ - length, ' ');
  ui::Out().flush();
}

void Spinner::Erase() {
  // Blanks as long as the longest frame, then a carriage return, leave the cursor at the start of
  // a clear line.
  ui::Out() << '\r' << std::string(longest_, ' ') << '\r';
  ui::Out().flush();
}

}  // namespace detail
}  // namespace trelvik::detail
