#include "portal/status.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "benchfile/stamp.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "nativecall/nativecall.hpp"
#include "portal/conversation.hpp"
#include "portal/redact.hpp"
#include "state/keys.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::portal {
namespace {

constexpr size_t kTranscriptBytes = 65536;
constexpr size_t kLogBytes = 524288;
// How far before its window the report looks for the last key marker: more
// than any private key's block, even written out in JSON.
constexpr size_t kKeyBlockReach = 65536;
constexpr size_t kOutputLines = 40;
constexpr size_t kActivities = 10;

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : core::Split(text, '\n')) out.emplace_back(line);
  return out;
}

// The lines of a text, each made plain: a transcript's texts, and a log
// text's lines, as the report redacts them.
std::vector<std::string> PlainLines(std::string_view text) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) line = Plain(line, kNoClip);
  return lines;
}

std::string ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return benchfile::Stamp(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
}

std::string StampOf(std::string_view text) {
  auto t = benchfile::ParseStamp(text);
  return t ? benchfile::Stamp(*t) : std::string();
}

std::string UpToLineFeed(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// "name: detail" of a tool call, the detail from the first known key of its
// input object that holds a text.
std::string Label(std::string_view name, const std::optional<core::json::Value>& input) {
  std::string out(name);
  if (!input || !input->IsObject()) return out;
  for (const char* key : {"command", "file_path", "path", "pattern", "url", "description", "prompt"}) {
    auto v = input->Find(key);
    if (!v || !v->IsString()) continue;
    const std::string text = v->Text().value_or("");
    if (text.empty()) continue;
    return out + ": " + UpToLineFeed(text);
  }
  return out;
}

// The end of a log as the report reads it: its window, at most its last
// `bytes` from the first whole line on (a line cut at the window's edge can
// begin inside a marker or a token), and the stretch before it
// (kKeyBlockReach), which its reader reads as it reads the window to learn
// whether the window starts inside a key block: a key's head printed before
// the window leaves its body inside it. The stretch is the whole lines
// before the window and, before them, what the stretch holds of the line
// its start cuts: a line or record longer than the stretch can hold a key's
// head just before the window.
struct LogTail {
  std::string cut;  // the end of the line the stretch's start cuts, without its line feed
  std::string before;
  std::string window;
};

// Where the first whole line at or after `at` begins.
size_t WholeLineFrom(std::string_view data, size_t at) {
  if (at == 0 || data[at - 1] == '\n') return at;
  const size_t feed = data.find('\n', at);
  return feed == std::string_view::npos ? data.size() : feed + 1;
}

std::optional<LogTail> ReadLogTail(const std::string& path, size_t bytes) {
  // One byte more than the two stretches tells whether the first of them
  // begins a line.
  auto data = core::ReadTail(path, bytes + kKeyBlockReach + 1);
  if (!data) return std::nullopt;
  const std::string_view all(*data);
  const size_t window = WholeLineFrom(all, all.size() > bytes ? all.size() - bytes : 0);
  const size_t reach = all.size() > bytes + kKeyBlockReach ? all.size() - bytes - kKeyBlockReach : 0;
  const size_t before = WholeLineFrom(all, reach);
  std::string_view cut = all.substr(reach, before - reach);
  if (cut.ends_with('\n')) cut.remove_suffix(1);
  return LogTail{std::string(cut), std::string(all.substr(before, window - before)), std::string(all.substr(window))};
}

// The texts before a log's window as StartAfter reads them: what the
// stretch holds of the line it cuts, made plain as a transcript's lines
// are, then `whole`, the texts of the whole lines after it. A cut record no
// longer reads as a record, so every marker in what is left of it counts,
// also one in a part its reader would not show.
std::vector<std::string> LookBack(const LogTail& tail, const std::vector<std::string>& whole) {
  std::vector<std::string> texts = PlainLines(tail.cut);
  texts.insert(texts.end(), whole.begin(), whole.end());
  return texts;
}

// A limit on the lines of one text of the output that cuts none.
constexpr size_t kAllLines = static_cast<size_t>(-1);

// The output of one log, gathered a text at a time in the log's order (a
// message, a block, a tool call's label or result). The texts are made
// plain and redacted together before any is cut, so that a key block
// printed over several of them, or over more lines than one may keep,
// leaves none of its body behind; a tool call's label shows as its text
// came out of that.
class LogOutput {
 public:
  // Adds `text` trimmed, to be cut to at most `limit` lines (then a line
  // "…"), each line with `prefix`; returns the text's number in Redacted.
  size_t Add(std::string_view text, size_t limit, std::string_view prefix) {
    texts_.push_back({std::string(text), limit, std::string(prefix)});
    return texts_.size() - 1;
  }

  // The texts added, each trimmed and made plain a line at a time, uncut.
  std::vector<std::string> PlainTexts() const {
    std::vector<std::string> plain;
    plain.reserve(texts_.size());
    for (const Text& t : texts_) plain.push_back(core::JoinWords(PlainLines(core::TrimSpace(t.text)), "\n"));
    return plain;
  }

  // The texts made plain and redacted together, beginning where `start`
  // says, and the output's lines.
  struct Redacted {
    std::vector<std::string> texts;  // one for each text added, uncut
    std::vector<std::string> lines;  // the texts cut, each line at most 1000 characters
  };
  Redacted Redact(Start start) const {
    Redacted out{RedactPieces(PlainTexts(), start), {}};
    for (size_t i = 0; i < texts_.size(); ++i) {
      std::vector<std::string> lines = SplitLines(out.texts[i]);
      if (lines.size() > texts_[i].limit) {
        lines.resize(texts_[i].limit);
        lines.emplace_back("\u2026");
      }
      for (const std::string& line : lines) out.lines.push_back(Plain(texts_[i].prefix + line, 1000));
    }
    return out;
  }

 private:
  struct Text {
    std::string text;
    size_t limit;
    std::string prefix;
  };
  std::vector<Text> texts_;
};

// A tool call of a log: when it was made, and its label's text in LogOutput.
struct Call {
  std::string at;
  size_t label;
};

// What a log says, from its output and its tool calls: the step (the last
// call's label), the last kActivities calls and the last output lines.
detail::LogRead ReadOf(const LogOutput& output, const std::vector<Call>& calls, Start start) {
  const LogOutput::Redacted redacted = output.Redact(start);
  detail::LogRead out;
  const size_t first = calls.size() > kActivities ? calls.size() - kActivities : 0;
  for (size_t i = first; i < calls.size(); ++i) out.Activities.push_back({calls[i].at, redacted.texts[calls[i].label]});
  if (!calls.empty()) out.Step = redacted.texts[calls.back().label];
  out.Output = LastLines(redacted.lines, kOutputLines);
  return out;
}

// Adds what the report takes from one record (line) of a Claude Code
// conversation: an assistant's texts, tool calls' labels and tool results.
void ClaudeRecord(std::string_view record, LogOutput& lines, std::vector<Call>& calls) {
  auto doc = core::json::Document::Parse(record);
  if (!doc || !doc->Root().IsObject()) return;
  std::string type, timestamp;
  if (!doc->Root().Read("type", type) || !doc->Root().Read("timestamp", timestamp)) return;
  if (type != "assistant" && type != "user") return;
  auto message = doc->Root().Find("message");
  if (!message || !message->IsObject()) return;
  auto content = message->Find("content");
  if (!content) return;
  if (content->IsString()) {
    if (type == "assistant") lines.Add(content->Text().value_or(""), 12, "");
    return;
  }
  if (!content->IsArray()) return;
  for (const core::json::Value& block : content->Items()) {
    std::string kind;
    if (!block.IsObject() || !block.Read("type", kind)) continue;
    if (kind == "text") {
      std::string text;
      (void)block.Read("text", text);
      if (type == "assistant") lines.Add(text, 12, "");
    } else if (kind == "tool_use") {
      std::string name;
      (void)block.Read("name", name);
      calls.push_back({StampOf(timestamp), lines.Add(Label(name, block.Find("input")), 3, "> ")});
    } else if (kind == "tool_result") {
      auto result = block.Find("content");
      if (!result) continue;
      std::string text;
      if (result->IsString()) {
        text = result->Text().value_or("");
      } else {
        for (const core::json::Value& part : result->Items()) {
          std::string t;
          if (part.IsObject() && part.Read("text", t) && !t.empty()) text += (text.empty() ? "" : "\n") + t;
        }
      }
      if (!text.empty()) lines.Add(text, 6, "  ");
    }
  }
}

// Adds what the report takes from one record (line) of a Codex rollout: an
// assistant's messages and tool calls' labels. The line is read whole: a
// rollout line is one JSON object, often longer than a line of plain output
// may be.
void CodexRolloutRecord(std::string_view record, LogOutput& lines, std::vector<Call>& calls) {
  auto doc = core::json::Document::Parse(core::TrimSpace(record));
  if (!doc || !doc->Root().IsObject()) return;
  std::string type, timestamp;
  if (!doc->Root().Read("type", type) || type != "response_item") return;
  (void)doc->Root().Read("timestamp", timestamp);
  auto payload = doc->Root().Find("payload");
  if (!payload || !payload->IsObject()) return;
  std::string kind, role, name, arguments;
  (void)payload->Read("type", kind);
  (void)payload->Read("role", role);
  if (kind == "message" && role == "assistant") {
    if (auto content = payload->Find("content")) {
      for (const core::json::Value& part : content->Items()) {
        std::string text;
        if (part.IsObject() && part.Read("text", text)) lines.Add(text, kAllLines, "");
      }
    }
  } else if (kind == "function_call" || kind == "custom_tool_call" || kind == "local_shell_call") {
    (void)payload->Read("name", name);
    (void)payload->Read("arguments", arguments);
    auto args = core::json::Document::Parse(arguments);
    const std::string label = args ? Label(name, args->Root()) : Label(name, std::optional<core::json::Value>());
    calls.push_back({StampOf(timestamp), lines.Add(label, kAllLines, "> ")});
  }
}

// Reads a conversation or a rollout a record at a time with `read`, which
// adds the texts the report takes from one record to a LogOutput and its
// tool calls to `calls`. The whole records before the window are read
// first by the same `read`, their texts only to learn where the window's
// texts begin (StartAfter): a marker counts before the window exactly when
// it would count inside it.
using RecordReader = void (*)(std::string_view record, LogOutput& lines, std::vector<Call>& calls);
detail::LogRead ReadLog(const std::string& path, RecordReader read) {
  const std::optional<LogTail> tail = ReadLogTail(path, kLogBytes);
  if (!tail) return {};
  LogOutput before, lines;
  std::vector<Call> calls_before, calls;
  for (std::string_view record : core::Split(tail->before, '\n')) read(record, before, calls_before);
  for (std::string_view record : core::Split(tail->window, '\n')) read(record, lines, calls);
  return ReadOf(lines, calls, StartAfter(LookBack(*tail, before.PlainTexts())));
}

std::vector<std::string> GitLines(const std::string& worktree, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", worktree});
  const nativecall::Result got = nativecall::Run("", {}, "git", args);
  if (got.Code != 0) return {};
  return NonEmpty(SplitLines(got.Stdout));
}

}  // namespace

std::vector<std::string> LastLines(const std::vector<std::string>& lines, size_t n) {
  size_t end = lines.size();
  while (end > 0 && core::TrimSpace(lines[end - 1]).empty()) --end;
  const size_t from = end > n ? end - n : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                  lines.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string FirstLine(std::string_view text) { return UpToLineFeed(core::TrimSpace(text)); }

std::string LastLine(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : core::Split(text, '\n')) lines.emplace_back(line);
  const std::vector<std::string> kept = NonEmpty(lines);
  return kept.empty() ? "" : std::string(core::TrimSpace(kept.back()));
}

std::vector<std::string> NonEmpty(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (core::TrimSpace(line).empty()) continue;
    std::string kept = line;
    while (kept.ends_with('\r')) kept.pop_back();
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string> Tail(const std::string& path, size_t bytes) {
  const std::optional<LogTail> tail = ReadLogTail(path, bytes);
  if (!tail) return {};
  return RedactAll(PlainLines(tail->window), StartAfter(LookBack(*tail, PlainLines(tail->before))));
}

namespace detail {

std::pair<std::string, std::string> PhaseOf(const state::Record& r) {
  const std::string st = core::AsciiLower(core::TrimSpace(r.Get(state::key::kState)));
  const std::string& limit = r.Get(state::key::kLimit);
  if (!limit.empty() && (st == "running" || st == "stalled" || st == "queued")) {
    return {"waiting for a usage limit to reset", limit};
  }
  if (st == "queued") {
    const std::string& waiting = r.Get(state::key::kWaiting);
    return {"queued", "waiting for " + (waiting.empty() ? std::string("its prerequisite or a free slot") : waiting)};
  }
  if (st == "running") return {"running", ""};
  if (st == "stalled") return {"stalled: nothing has moved for a while; nothing is killed", r.Get(state::key::kReason)};
  if (st == "pr-open") return {"its Result waits for review at its pull request", ""};
  if (st == "attended") return {"handed to a person", r.Get(state::key::kReason)};
  if (st == "failed" || st == "stopped") return {st, r.Get(state::key::kReason)};
  return {st, ""};
}

std::string TranscriptStep(const std::vector<std::string>& lines) {
  const size_t from = lines.size() > 400 ? lines.size() - 400 : 0;
  for (size_t i = lines.size(); i > from; --i) {
    const std::string_view line = core::TrimSpace(lines[i - 1]);
    if (!line.starts_with('{')) continue;
    auto doc = core::json::Document::Parse(line);
    if (!doc || !doc->Root().IsObject()) continue;
    std::string type;
    if (!doc->Root().Read("type", type) || !type.starts_with("item.")) continue;
    auto item = doc->Root().Find("item");
    if (!item || !item->IsObject()) continue;
    std::string kind, text, command, tool;
    (void)item->Read("type", kind);
    (void)item->Read("text", text);
    (void)item->Read("command", command);
    (void)item->Read("tool", tool);
    if (kind == "reasoning" || kind == "agent_message") return FirstLine(text);
    if (kind == "mcp_tool_call") return "calling " + tool;
    if (kind == "command_execution") return "running " + command;
    if (kind == "file_change") {
      std::string paths;
      if (auto changes = item->Find("changes")) {
        for (const core::json::Value& c : changes->Items()) {
          std::string p;
          (void)c.Read("path", p);
          paths += (paths.empty() ? "" : ", ") + p;
        }
      }
      return "editing " + paths;
    }
  }
  for (size_t i = lines.size(); i > 0; --i) {
    if (!core::TrimSpace(lines[i - 1]).empty()) return std::string(core::TrimSpace(lines[i - 1]));
  }
  return "";
}

std::string ConversationFile(std::string_view session, std::string_view worktree) {
  if (const std::string note = ConversationNote(session); !note.empty()) {
    if (auto text = core::ReadFileLimited(note, 65536)) {
      const std::string path(core::TrimSpace(*text));
      if (!path.empty() && core::Exists(path)) return path;
    }
  }
  if (worktree.empty()) return "";
  std::string folder_name(worktree);
  for (char& c : folder_name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
  }
  const std::string folder = core::Join(toolcfg::ClaudeDir(), "projects", folder_name);
  return core::NewestFile(folder, [](std::string_view name) { return name.ends_with(".jsonl"); });
}

std::vector<std::string> CodexRollouts(std::string_view thread) {
  std::vector<std::string> out;
  // A thread id is 8 to 64 hex digits and dashes; anything else, a short
  // tail that would end many names among them, names no rollout.
  if (thread.size() < 8 || thread.size() > 64) return out;
  for (char c : thread) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return out;
  }
  // The thread is matched against the names found, never written into the
  // pattern, so no character of it can widen the search.
  const std::string pattern = core::Join(toolcfg::CodexHome(), "sessions", "*", "*", "*", "*.jsonl");
  const std::string tail = std::string(thread) + ".jsonl";
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view path = g.gl_pathv[i];
      if (path.ends_with(tail) && core::IsRegular(std::string(path))) out.emplace_back(path);
    }
  }
  ::globfree(&g);
  return out;
}

std::string CodexRollout(std::string_view thread) {
  std::string best;
  for (std::string& path : CodexRollouts(thread)) best = std::max(best, std::move(path));
  return best;
}

LogRead ClaudeConversation(const std::string& path) { return ReadLog(path, ClaudeRecord); }

LogRead CodexRecord(const std::string& path) { return ReadLog(path, CodexRolloutRecord); }

}  // namespace detail

Status StatusOf(const state::Record& r) {
  Status s;
  s.State = core::AsciiLower(core::TrimSpace(r.Get(state::key::kState)));
  const std::string& worktree = r.Get(state::key::kWorktree);
  if (!worktree.empty() && core::IsDir(worktree)) {
    s.Commits = GitLines(worktree, {"log", "--format=%h %s", "-n", "50", "origin/main..HEAD"});
    std::set<std::string> files;
    for (const std::string& f : GitLines(worktree, {"diff", "--name-only", "origin/main...HEAD"})) files.insert(f);
    for (const std::string& line : GitLines(worktree, {"status", "--porcelain", "--untracked-files=all"})) {
      if (line.size() <= 3) continue;
      std::string path(core::TrimSpace(std::string_view(line).substr(3)));
      if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
      path = std::string(core::Trim(path, "\""));
      files.insert(path);
    }
    for (const std::string& f : files) {
      if (s.Files.size() == 200) break;
      s.Files.push_back(f);
    }
  }
  s.ReadAt = state::Stamp(context::SystemClock());
  s.Attempt = r.Get(state::key::kAttempt);
  std::tie(s.Phase, s.Blocker) = detail::PhaseOf(r);

  const std::string& transcript = r.Get(state::key::kTranscript);
  std::string codex_file;
  std::string claude_file;
  if (transcript.empty()) {
    claude_file = detail::ConversationFile(r.Get(state::key::kSession), worktree);
    if (claude_file.empty() && s.Attempt.starts_with("codex:")) codex_file = detail::CodexRollout(s.Attempt.substr(6));
  }
  if (!transcript.empty()) {
    s.Source = "transcript";
    // The step is read from the whole lines: an event line is often longer
    // than a line of plain output may be. They are made plain and redacted
    // as one text first, as the output is: the last line may lie inside a
    // key block, whose begin marker a colour code would hide.
    const std::vector<std::string> lines = Tail(transcript, kTranscriptBytes);
    s.Step = detail::TranscriptStep(lines);
    s.Output = LastLines(lines, kOutputLines);
    for (std::string& line : s.Output) line = Plain(line, 1000);
    s.OutputAt = ModTime(transcript);
  } else if (!claude_file.empty()) {
    detail::LogRead read = detail::ClaudeConversation(claude_file);
    s.Source = "claude-conversation";
    s.Step = std::move(read.Step);
    s.Output = std::move(read.Output);
    s.Activities = std::move(read.Activities);
    s.OutputAt = ModTime(claude_file);
  } else if (!codex_file.empty()) {
    detail::LogRead read = detail::CodexRecord(codex_file);
    s.Source = "codex-rollout";
    s.Step = std::move(read.Step);
    s.Output = std::move(read.Output);
    s.Activities = std::move(read.Activities);
    s.OutputAt = ModTime(codex_file);
  } else {
    s.Source = "record";
  }

  for (Activity& a : s.Activities) a.Text = PlainRedacted(a.Text, 300);
  s.Phase = PlainRedacted(s.Phase, 200);
  s.Blocker = PlainRedacted(s.Blocker, 300);
  s.Step = PlainRedacted(s.Step, 300);
  s.Commits = RedactAll(s.Commits);
  s.Files = RedactAll(s.Files);
  s.Output = RedactAll(s.Output);
  return s;
}

std::string Status::JSON() const {
  auto o = core::json::Node::Object();
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) o.Set(key, value);
  };
  auto list = [](const std::vector<std::string>& items) {
    auto a = core::json::Node::Array();
    for (const std::string& item : items) a.Push(item);
    return a;
  };
  optional("state", State);
  optional("step", Step);
  o.Set("commits", list(Commits));
  o.Set("files", list(Files));
  o.Set("output", list(Output));
  optional("phase", Phase);
  optional("blocker", Blocker);
  if (!Activities.empty()) {
    auto a = core::json::Node::Array();
    for (const Activity& act : Activities) {
      auto item = core::json::Node::Object();
      if (!act.At.empty()) item.Set("at", act.At);
      item.Set("text", act.Text);
      a.Push(item);
    }
    o.Set("activity", a);
  }
  optional("source", Source);
  optional("readAt", ReadAt);
  optional("outputAt", OutputAt);
  optional("attempt", Attempt);
  return o.Dump();
}

}  // namespace trelvik::portal
