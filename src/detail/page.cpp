// The detail page: the shared facts of one reply, the page itself, the
// brief's opening paragraphs and the tail of a transcript.

#include <re2/re2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "brief/brief.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "detail/detail.hpp"
#include "effects/git.hpp"
#include "gate/gate.hpp"
#include "menu/layout.hpp"
#include "models/models.hpp"
#include "nativecall/nativecall.hpp"
#include "state/keys.hpp"
#include "state/state.hpp"
#include "tool/tool.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::detail {
namespace {

// How much of a transcript's end is read.
constexpr size_t kTailBytes = 65536;

// The "What it does" block: the brief's opening lines.
void excerpt(const board::Board& b, const board::Session& row, int indent, int width) {
  // Wrapped lines are gathered, not paragraphs, so the mode's cap counts screen lines; each
  // paragraph is folded at `indent` within `width` before any is counted.
  std::vector<std::string> lines;
  for (const std::string& paragraph : Excerpt(row.Raw))
    for (std::string& line : menu::Wrap(paragraph, indent, width)) lines.push_back(std::move(line));
  if (lines.empty()) return;
  // Without a bench config the mode is "standard". Terse shows at most 2 lines and every other
  // mode 8, so with "one", "two" and "three" as paragraphs terse prints "one", "two" and then the
  // pointer to the full brief.
  const std::string mode = b.Bench ? b.Bench->ModeOf() : "standard";
  const size_t shown = mode == "terse" ? 2 : 8;
  const std::string pad(indent, ' ');
  // The heading sits two columns left of the text, so `indent` must be at least 2; Row passes 8,
  // which puts the heading at 6, level with the field labels.
  ui::Println(std::string(indent - 2, ' ') + ui::Head("What it does"));
  if (mode == "guided")
    ui::Println(pad +
                "The brief is the whole instruction the session gets; these are its opening lines, in the planning "
                "chat's words.");
  for (size_t i = 0; i < lines.size() && i < shown; ++i) ui::Println(lines[i]);
  if (lines.size() > shown) ui::Println(pad + "… (full brief: " + row.Path + ")");
}

// The command a person pastes to reopen the row's conversation.
std::string resumeCommand(const board::Session& row, const Context& ctx) {
  const state::Record* record = row.RecordPtr();
  const std::string model = record ? record->Get(state::key::kModel) : "";
  const std::string effort = record ? record->Get(state::key::kEffort) : "";
  // The Codex form needs a record, a Tool value that names Codex and a resume function from the
  // caller. Any other row gets the resume command of its session name with the recorded model and
  // effort, both empty when there is no record.
  if (record != nullptr && tool::IsCodex(record->Get(state::key::kTool)) && ctx.CodexResume) {
    // Without a recorded thread the command shows Codex's placeholder for
    // the conversation id.
    const std::string& attempt = record->Get(state::key::kAttempt);
    // The Attempt value names the tool it belongs to, and its id is used only when that tool is
    // Codex, so an attempt recorded by another tool gives an empty id.
    const std::string id =
        state::AttemptTool(attempt) == tool::Tool::kCodex ? state::AttemptID(attempt, tool::Tool::kCodex) : "";
    return ctx.CodexResume(id, model, effort, record->Get(state::key::kWorktree));
  }
  return models::ResumeCommand(row.Name, model, effort);
}

// The transcript block of a row that failed or stopped.
void failedTail(const board::Board& b, const board::Session& row, int indent, int width, const Context& ctx) {
  const state::Record* record = row.RecordPtr();
  const std::string transcript = record ? record->Get(state::key::kTranscript) : "";
  const std::string bench = record ? record->Get(state::key::kBench) : "";
  ui::Println();
  // With no transcript there is nothing to show, so the block tells how the conversation reopens
  // instead, naming the bench it ran on when one was recorded and the retry reply that does it.
  if (transcript.empty()) {
    std::string value = "none recorded - its conversation reopens with " + resumeCommand(row, ctx);
    if (!bench.empty()) value += " on " + bench;
    value += fmt::format("; reply retry {} does that for you", row.Number);
    menu::Field("transcript", value, indent, width);
    return;
  }
  const std::string here = b.Bench ? b.Bench->Name : "";
  // A transcript recorded on another bench cannot be read here, so only its path and bench are
  // shown. Names compare without regard to case, so "STUDIO" counts as bench "studio"; an empty
  // recorded bench counts as this one.
  if (!bench.empty() && !core::EqualFold(bench, here)) {
    menu::Field("transcript", transcript + " on " + bench, indent, width);
    return;
  }
  struct stat st {};
  // Existence is checked first, so a removed transcript is reported as gone instead of showing an
  // empty block.
  if (::stat(transcript.c_str(), &st) != 0) {
    menu::Field("transcript", transcript + " - not on this bench any more", indent, width);
    return;
  }
  ui::Println(std::string(indent, ' ') + "last 10 lines of " + transcript + ":");
  const std::string pad(indent + 2, ' ');
  for (const std::string& line : TranscriptLines(transcript, 10)) ui::Println(pad + line);
}

// The text with every "**" taken out.
std::string withoutBold(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // At the last character the two-character compare sees only one byte, so a trailing single "*"
    // is kept.
    if (text.compare(i, 2, "**") == 0) {
      // This step and the loop's own step skip both asterisks, so "***" loses the first two and
      // keeps the third.
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Ends the paragraph being gathered: joined, bold markers and extra blanks
// gone, kept unless it is empty or speaks of permissions or reading order.
void endParagraph(std::vector<std::string>& paragraph, std::vector<std::string>& out) {
  // Whole word in any case: "authorised" or "authorized" drops the paragraph, while "unauthorised"
  // has no word boundary before the match and stays.
  static const RE2 permission(R"((?i)\bauthori[sz]ed\b)");
  static const RE2 read_first(R"(^(?i)read first\b)");
  if (paragraph.empty()) return;
  // The lines are joined with one blank, so "This adds a thing." and "It does Y." become one
  // paragraph.
  std::string text = core::JoinWords(paragraph, " ");
  paragraph.clear();
  // Bold markers go before blanks are collapsed, so "It **really**   works" ends as "It really
  // works".
  text = menu::detail::collapse(withoutBold(text));
  if (text.empty() || RE2::PartialMatch(text, permission) || RE2::PartialMatch(text, read_first)) return;
  out.push_back(std::move(text));
}

}  // namespace

Context NewContext(const board::Board& b, const std::vector<board::SessionPtr>& rows) {
  Context ctx;
  ctx.Finished = b.Finished;
  std::set<std::string> handled;
  for (const board::SessionPtr& row : rows) {
    if (!row || !row->RepoCfg || row->RepoCfg->AbsPath.empty()) continue;
    const std::string& folder = row->RepoCfg->AbsPath;
    // A folder enters `handled` before the clone test. Each folder is therefore fetched and
    // evaluated at most once however many rows share it, and a folder that is no clone is tested
    // only once.
    if (!handled.insert(folder).second || !benchfile::IsClone(folder)) continue;
    // A failed fetch does not stop the steps below; its outcome goes to the gate as this folder's
    // fetch result.
    const bool fetched = effects::GitFetchAll(folder);
    ctx.Main[folder] = detail::mainRef(folder);
    // The need has one entry, keyed by an empty name and holding this repo without a slug;
    // NoGitHub keeps the evaluation to git alone.
    const gate::Need need{{"", {gate::Repo{.Repo = row->RepoCfg->Repo, .Path = folder, .Slug = ""}}}};
    const gate::Fetches fetches{{folder, effects::FetchResult{.OK = fetched, .Error = ""}}};
    for (const std::string& name : gate::Evaluate(need, fetches, gate::NoGitHub()).Finished) ctx.Finished.insert(name);
  }
  return ctx;
}

void Row(const board::Board& b, const board::Session& row, const Needed& needed, int width, bool expanded,
         const Context& ctx) {
  // The number is right-aligned in four columns, so row 3 heads its page as "   3  250102_ab_fix".
  ui::Println(ui::Head(fmt::format("{:4d}  {}", row.Number, row.Name)));

  const state::Record* record = row.RecordPtr();
  // Room for every field up front: the page has at most 18, and g++ 12 at -O3
  // misreads the growth of an empty vector here as a write out of bounds.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(18);
  fields.emplace_back("repo", row.RepoCfg ? row.RepoCfg->Repo : !row.RepoToken.empty() ? row.RepoToken : "no repo");
  fields.emplace_back("summary", row.Summary);
  static const models::ModelNames kNoNames;
  // Only the resolution's refusal gets its own "model" field. As the test pages show, a field with
  // an empty value prints no line, so that field appears only when there is a refusal.
  const models::Resolution r = models::Resolve(row.ModelRaw, row.EffortRaw, row.Tool, "", true);
  fields.emplace_back("tool/model", row.Tool + " / " + models::Display(r, b.Bench ? b.Bench->Models : kNoNames));
  fields.emplace_back("model", r.Refusal);
  std::string state = row.Label;
  if (!row.Hint.empty()) state += " — " + row.Hint;
  if (!row.PRURL.empty()) state += "   " + row.PRURL;
  fields.emplace_back("state", state);
  // The Recovery value gates the whole block. When it is set, all six keys are listed under their
  // lower-cased names, so "LastActivity" shows as "lastactivity"; an Attempt without Recovery
  // shows nothing.
  if (record != nullptr && !record->Get(state::key::kRecovery).empty()) {
    for (std::string_view key : {state::key::kRecovery, state::key::kAttempt, state::key::kRuntime,
                                 state::key::kHistory, state::key::kCheckpoint, state::key::kLastActivity})
      fields.emplace_back(core::AsciiLower(key), record->Get(key));
  }
  // The hand-off time is Started, else Updated. A value that parses as a stamp is reformatted, any
  // other value is shown as written, and the recorded bench follows.
  if (record != nullptr && row.State == "attended") {
    std::string when = record->Get(state::key::kStarted);
    if (when.empty()) when = record->Get(state::key::kUpdated);
    if (const auto t = benchfile::ParseStamp(when)) when = benchfile::FormatWhen(*t);
    if (const std::string& on = record->Get(state::key::kBench); !on.empty()) when += " on " + on;
    // Trimming removes the leading blank left as " on mini" when neither time was recorded.
    fields.emplace_back("handed off", std::string(core::TrimSpace(when)));
  }
  fields.emplace_back("file", row.Path);
  fields.emplace_back("owns", row.Owns);
  fields.emplace_back("hands-off", row.HandsOff);
  fields.emplace_back("done when", row.DoneWhen);
  fields.emplace_back("after", row.AfterRaw);
  fields.emplace_back("attended", !row.AttendedRaw.empty() ? row.AttendedRaw : row.Attended ? "yes" : "no");
  for (const auto& [label, value] : fields) menu::Field(label, value, 6, width);
  if (!expanded) menu::Field("launcher", brief::LauncherText(row.Raw), 6, width);
  ui::Println();

  excerpt(b, row, 8, width);
  ui::Println("      " + ui::Head("Still needed?"));
  for (const std::string& line : needed.Lines)
    for (const std::string& folded : menu::Wrap(line, 8, width)) ui::Println(folded);
  ui::Println("        verdict: " + ui::Act(needed.Verdict));
  const std::string& s = row.State;
  // Only these states and flags get the transcript block; any other page ends after the verdict
  // and a blank line.
  if (s == "failed" || s == "stopped" || s == "attended" || s == "no-heartbeat" || row.Interrupted || row.PRNoResult)
    failedTail(b, row, 6, width, ctx);
  ui::Println();
}

std::vector<std::string> Excerpt(std::string_view raw) {
  // The body runs lazily from a "## Brief" line to the next level-one or level-two heading or to
  // the end of text. A "### " heading does not end it and only closes a paragraph further down.
  static const RE2 section(R"((?ms)^##[ \t]+Brief[ \t]*\r?$(.*?)(?:^#{1,2}[ \t]+\S|\z))");
  static const RE2 fence(R"(^\s*```)");
  static const RE2 heading_or_rule(R"(^\s*(#{1,6}\s|[-*_]{3,}\s*$))");
  static const RE2 key_line(R"(^\s*[A-Za-z][A-Za-z0-9 _-]{0,24}\s*:\s)");
  static const RE2 continuation(R"(^\s{2,}\S)");

  const std::string text = core::CrLfToLf(raw);
  std::string body;
  if (!RE2::PartialMatch(text, section, &body)) return {};

  std::vector<std::string> lines;
  for (std::string_view line : core::Split(body, '\n')) lines.emplace_back(line);
  size_t fences = 0, second = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], fence) && ++fences == 2) second = i;
  }
  size_t start = 0;
  bool header_rule = true;
  // With two or more fences, everything through the second fence is skipped and header skipping is
  // turned off: "before", a fenced block, then "after" yields only "after". With a single fence
  // the loop starts at the top, and that fence hides all that follows it.
  if (fences >= 2) {
    start = second + 1;
    header_rule = false;
  }

  std::vector<std::string> out, paragraph;
  bool in_fence = false, seen_key = false;
  for (size_t i = start; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (RE2::PartialMatch(line, fence)) {
      endParagraph(paragraph, out);
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    if (RE2::PartialMatch(line, heading_or_rule) || core::TrimSpace(line).empty()) {
      endParagraph(paragraph, out);
      continue;
    }
    // Until the first text line, "Key: value" lines are header lines and are skipped, together
    // with indented lines after one. Once text has been kept, "Note: mind the cache" is text.
    if (header_rule) {
      // Bold is stripped first, so "**Repo:** x" counts as a header line too; "Read first: docs"
      // also fits the pattern and is dropped here.
      if (RE2::PartialMatch(withoutBold(line), key_line)) {
        seen_key = true;
        continue;
      }
      if (seen_key && RE2::PartialMatch(line, continuation)) continue;
    }
    paragraph.emplace_back(core::TrimSpace(line));
    header_rule = false;
  }
  endParagraph(paragraph, out);
  return out;
}

std::vector<std::string> TranscriptLines(const std::string& path, size_t n) {
  // Only the last kTailBytes are read, so the first piece may be a cut line: 200000 "x" bytes plus
  // a short ending give a first line of 65536 minus the ending's bytes.
  const auto tail = core::ReadTail(path, kTailBytes);
  if (!tail) return {};
  std::vector<std::string> lines;
  for (std::string_view piece : core::Split(*tail, '\n')) {
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    // Carriage returns and trailing blanks are removed, and whitespace-only lines are skipped, so
    // "second  " shows as "second".
    piece = core::TrimRight(piece, " \t");
    if (core::TrimSpace(piece).empty()) continue;
    lines.emplace_back(piece);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

namespace detail {

std::optional<std::vector<std::string>> gitLines(const std::string& folder, const std::vector<std::string>& args) {
  if (folder.empty()) return std::nullopt;
  nativecall::Result run = nativecall::Git(folder, args);
  // A non-zero exit gives none, which sets failure apart from a command that succeeded with no
  // output.
  if (run.Code != 0) return std::nullopt;
  return std::move(run.Lines);
}

std::string mainRef(const std::string& folder) {
  // origin/main is tried first, so a clone with both refs reports it. With -q a missing ref fails
  // quietly, the next candidate is tried, and a folder that is no repository ends with "".
  for (const char* ref : {"origin/main", "main"}) {
    const auto lines = gitLines(folder, {"rev-parse", "--verify", "-q", ref});
    if (lines && !lines->empty()) return ref;
  }
  return "";
}

}  // namespace detail
}  // namespace trelvik::detail
