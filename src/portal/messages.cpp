/*
 * Carries out instructions the portal sends to a bench's sessions and reports their outcomes.
 * Loop::Messages polls /bench/messages, answers each new message with what Instruct did, and hands
 * each pending one to Settle. Instruct either queues the text on a running session's thread
 * through the tool's queue command ("now"), or restarts a stopped session with the text as its
 * first message ("resume"). Before sending, WriteMessageJournal creates a per-message journal only
 * if none exists, so at most one of two link processes sends a message. AnswerMessage posts the
 * outcome and drops the journal once the portal holds an outcome and the delivery is no longer
 * pending.
 */
#include "portal/messages.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"
#include "portal/agent.hpp"
#include "portal/ids.hpp"
#include "portal/outbox.hpp"
#include "portal/redact.hpp"
#include "portal/status.hpp"
#include "portal/tools.hpp"
#include "state/ending.hpp"
#include "state/keys.hpp"
#include "state/state.hpp"
#include "toolcfg/toolcfg.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kQueueLimit{60};
// After the portal answers 404 or 405 for the messages route, it is not asked again for this long.
constexpr std::chrono::hours kMessagesAbsent{1};
// Outcome details are clipped to this many runes after redaction, and the queue command's output
// to kQueueOutputCut.
constexpr size_t kMessageDetailCut = 500;
constexpr size_t kQueueOutputCut = 300;
// The longest rollout line read; a longer one is passed over.
constexpr size_t kLogLineLimit = 16 << 20;

// Adapter names, written into both the journal and the outcome. Settle follows only journals whose
// adapter is kQueue.
constexpr char kQueue[] = "codex-queue";
constexpr char kResume[] = "resume";
constexpr char kTwice[] = "this bench already tried it once and will not send it twice";

// The answer to a message whose journal could not be written: one written
// first by another link process means it was sent once already; any other
// failure sent nothing.
MessageOutcome NotJournalled(std::string_view adapter, const Error& e) {
  // EEXIST comes from the exclusive journal write. A queue journal is kept, because Settle follows
  // queue deliveries through it, and AnswerMessage would otherwise unlink it.
  if (e.code == EEXIST) {
    return {.State = "failed", .Adapter = std::string(adapter), .Detail = kTwice, .KeepJournal = adapter == kQueue};
  }
  return {.State = "failed", .Adapter = std::string(adapter), .Detail = "the journal could not be written: " + e.message};
}

// The journal is <MessageDir>/<id>.md, next to the <id>.txt copy of the sent text.
std::string Journal(const std::string& coding_folder, std::string_view id) {
  return core::Join(MessageDir(coding_folder), std::string(id) + ".md");
}

// Check looks for this text first in each raw log line, then in the joined user message.
std::string Marker(std::string_view id) { return "(message " + std::string(id) + ")"; }

// Only a CR directly before an LF is dropped, so "a\r\nb\r" becomes "a\nb\r".
std::string CrlfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Session states that count as at work: "now" needs one of them, and "resume" refuses them.
bool AtWork(std::string_view state) { return state == "running" || state == "stalled" || state == "queued"; }

}  // namespace

// An empty adapter or detail is left out of the object rather than sent as an empty string.
std::string MessageOutcome::JSON() const {
  core::json::Node out = core::json::Node::Object();
  out.Set("state", State);
  if (!Adapter.empty()) out.Set("adapter", Adapter);
  if (!Detail.empty()) out.Set("detail", Detail);
  return out.Dump();
}

std::string MessageDir(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "messages"); }

std::string MessageTextPath(const std::string& coding_folder, std::string_view id) {
  return core::Join(MessageDir(coding_folder), std::string(id) + ".txt");
}

// A result with a timestamp is returned as it stands without reading again, and an empty thread
// reads nothing. The cheap marker search on the raw line comes before any parse. A match needs a
// response_item with a timestamp whose payload is a user message carrying the marker. All holds
// only when the trimmed sent text, CRLF turned to LF, appears in the joined content, so an empty
// copy never counts as all of it.
CodexRead CodexMessageWatch::Check(std::string_view thread, std::string_view id, std::string_view sent) {
  if (!found_.At.empty() || thread.empty()) return found_;
  const std::string marker = Marker(id);
  const std::string wanted(core::TrimSpace(CrlfToLf(sent)));
  const auto read = [&](std::string_view line) {
    if (!found_.At.empty() || line.find(marker) == std::string_view::npos) return;
    auto doc = core::json::Document::Parse(line);
    if (!doc || !doc->Root().IsObject()) return;
    const core::json::Value root = doc->Root();
    std::string type, timestamp, kind, role;
    if (!root.Read("type", type) || type != "response_item") return;
    if (!root.Read("timestamp", timestamp)) return;
    auto payload = root.Find("payload");
    if (!payload || !payload->IsObject()) return;
    if (!payload->Read("type", kind) || kind != "message" || !payload->Read("role", role) || role != "user") return;
    std::string joined;
    if (auto content = payload->Find("content")) {
      // The text parts are joined in order, and a part that is not an object or has no text adds
      // nothing.
      for (const core::json::Value& part : content->Items()) {
        std::string text;
        if (part.IsObject() && part.Read("text", text)) joined += text;
      }
    }
    joined = CrlfToLf(joined);
    if (joined.find(marker) == std::string::npos) return;
    found_ = {.At = timestamp, .All = !wanted.empty() && joined.find(wanted) != std::string::npos};
  };
  const std::vector<std::string> paths = detail::CodexRollouts(thread);
  // A log no longer listed is let go; one seen before goes on from where
  // the last check stopped.
  std::erase_if(logs_,
                [&](const auto& log) { return std::find(paths.begin(), paths.end(), log.first) == paths.end(); });
  for (const std::string& path : paths) {
    // try_emplace builds a reader with the line limit only for a path not seen yet, so a known
    // path keeps its reader. The loop stops at the first log that yields the message.
    logs_.try_emplace(path, kLogLineLimit).first->second.Read(path, read);
    if (!found_.At.empty()) break;
  }
  return found_;
}

namespace detail {

// The file is written, flushed to disk and its descriptor closed before it is returned, so a
// process reading it by path sees all of the text.
Result<core::TempFile> InstructionFile(std::string_view text) {
  core::TempFile file = TRY(core::TempFile::Create(core::Join(effects::TempRoot(), "trelvik-instruction-"), ".txt"));
  TRY(core::WriteAll(file.fd(), text) | Wrap("write " + file.path()));
  if (::fsync(file.fd()) != 0) return Fail(Error::Errno("flush " + file.path()));
  TRY(file.descriptor().Close());
  return file;
}

// A missing "messages" or "pending" list counts as empty. A list that does not read, an item that
// is not an object or a field that fails to read fails the whole answer, so no part of a bad list
// is acted on.
Result<MessageList> ParseMessages(std::string_view body) {
  MessageList out;
  auto doc = core::json::Document::Parse(body);
  if (!doc) return Fail(doc.error().Wrapped("the portal's messages do not read"));
  const core::json::Value root = doc->Root();
  if (!root.IsObject()) return Fail("the portal's messages are not a JSON object");
  auto messages = root.List("messages");
  if (!messages) return Fail(messages.error().Wrapped("the portal's messages do not read"));
  if (*messages) {
    for (const core::json::Value& item : (*messages)->Items()) {
      if (!item.IsObject()) return Fail("a message of the portal is not a JSON object");
      Message m;
      const std::pair<const char*, std::string*> fields[] = {
          {"id", &m.ID},     {"session", &m.Session}, {"attempt", &m.Attempt},     {"mode", &m.Mode},
          {"text", &m.Text}, {"by", &m.By},           {"createdAt", &m.CreatedAt},
      };
      for (const auto& [key, into] : fields) {
        if (auto read = item.Read(key, *into); !read) return Fail(read.error().Wrapped("a message of the portal"));
      }
      out.Messages.push_back(std::move(m));
    }
  }
  auto pending = root.List("pending");
  if (!pending) return Fail(pending.error().Wrapped("the portal's pending messages do not read"));
  if (*pending) {
    for (const core::json::Value& item : (*pending)->Items()) {
      if (!item.IsObject()) return Fail("a pending message of the portal is not a JSON object");
      PendingMessage p;
      const std::pair<const char*, std::string*> fields[] = {
          {"id", &p.ID}, {"session", &p.Session}, {"attempt", &p.Attempt}};
      for (const auto& [key, into] : fields) {
        if (auto read = item.Read(key, *into); !read) {
          return Fail(read.error().Wrapped("a pending message of the portal"));
        }
      }
      out.Pending.push_back(std::move(p));
    }
  }
  return out;
}

// Any failure other than 404 or 405 is tried again at the next call. A body that does not parse is
// dropped silently, and nothing is answered for it.
void Loop::Messages() {
  if (clock_.Now() < messagesAfter) return;
  auto answer = link.Do("GET", "/bench/messages", std::nullopt);
  if (!answer) {
    if (const APIError* api = AsAPI(answer.error()); api != nullptr && (api->Status == 404 || api->Status == 405)) {
      messagesAfter = clock_.Now() + kMessagesAbsent;
    }
    return;
  }
  auto list = ParseMessages(*answer);
  if (!list) return;
  for (const Message& m : list->Messages) AnswerMessage(m.ID, Instruct(m));
  for (const PendingMessage& p : list->Pending) Settle(p);
  // The reading of a message the portal no longer waits for is let go.
  std::erase_if(codexWatches_, [&](const auto& watch) {
    return std::none_of(list->Pending.begin(), list->Pending.end(),
                        [&](const PendingMessage& p) { return p.ID == watch.first; });
  });
}

// Checks run in a fixed order: the id's shape, the session name, the record, and the attempt it
// was written for, which matters only when both sides name one. Next comes an existing journal,
// which means the message was tried once already, and only then the mode.
MessageOutcome Loop::Instruct(const Message& m) {
  print_("portal: instruction " + m.ID + " for " + m.Session + ", from " + m.By);
  // The id names the journal files: any other shape is refused before a
  // file is looked at.
  if (!ValidID(m.ID)) return {.State = "failed", .Detail = "not a message id: " + m.ID};
  if (!ReplyNameOK(m.Session)) return {.State = "failed", .Detail = "not a session name: " + m.Session};
  auto record = RecordOf(m.Session);
  if (!record) return {.State = "failed", .Detail = record.error()};
  const std::string& attempt = record->Get(state::key::kAttempt);
  if (!m.Attempt.empty() && !attempt.empty() && m.Attempt != attempt) {
    return {.State = "failed",
            .Detail = "the session moved to another attempt (" + attempt +
                      ") since the message was written; nothing was sent"};
  }
  // A message listed again after its journal was written (its outcome never
  // reached the portal) was tried once already, whatever the session does
  // now: a resume it started leaves the session running.
  if (auto journal = state::ReadKeyFile(Journal(link.DevRoot, m.ID)); journal.has_value()) {
    const std::string adapter = (*journal)["Adapter"];
    return {.State = "failed", .Adapter = adapter, .Detail = kTwice, .KeepJournal = adapter == kQueue};
  }
  const std::string st = record->State();
  const bool running = AtWork(st);
  if (m.Mode == "now") {
    if (!running) {
      return {.State = "unavailable",
              .Detail = "it is " + st + ": nothing is running to send to; resume it with the instruction instead"};
    }
    // An attempt shaped "codex:<thread>" gives the thread after its six-character prefix. The
    // journal is written before the command runs, so a second listing of the message finds it and
    // sends nothing.
    if (attempt.starts_with("codex:") && CodexQueueOK()) {
      if (auto journal = WriteMessageJournal(kQueue, m); !journal) return NotJournalled(kQueue, journal.error());
      const ToolRun run = RunTool(kQueueLimit, record->Get(state::key::kWorktree), "codex",
                                  {"queue", "--thread", attempt.substr(6), "--message", m.Text});
      if (run.OK()) {
        // "pending" rather than "delivered": Settle reports later, once the session's log shows
        // what was read.
        return {.State = "pending",
                .Adapter = kQueue,
                .Detail = "queued on the session's Codex thread; it reads it at its next turn"};
      }
      // The output is redacted whole before its first line is taken and
      // clipped.
      return {.State = "failed",
              .Adapter = kQueue,
              .Detail = "codex queue failed: " + Plain(FirstLine(PlainRedacted(run.Output, kNoClip)), kQueueOutputCut)};
    }
    if (record->Get(state::key::kTool) == "codex") {
      return {.State = "unavailable",
              .Detail = "this Codex session has no thread this bench can queue on (or this Codex has no `queue`); "
                        "nothing was sent"};
    }
    return {.State = "unavailable",
            .Detail = "Claude Code takes no message into a running session from outside it; nothing was typed into "
                      "its terminal. Stop it, then resume it with this instruction"};
  }
  if (m.Mode == "resume") {
    if (running) {
      return {.State = "unavailable",
              .Adapter = kResume,
              .Detail = "it is " + st + ": it is resumed only once it has stopped, so the running conversation is not "
                                        "interrupted"};
    }
    // The journal comes before the resume for the same reason as the queue path: a second listing
    // finds it and resumes nothing.
    if (auto journal = WriteMessageJournal(kResume, m); !journal) return NotJournalled(kResume, journal.error());
    // Removed when the delivery ends, whatever its outcome.
    auto file = InstructionFile(m.Text);
    if (!file) {
      return {.State = "failed", .Adapter = kResume, .Detail = "the instruction could not be written: " + file.error().message};
    }
    // The session is retried with the instruction file. After forget() the record is read again,
    // and success needs both an OK answer and a session now running or queued.
    const Answer answer = ReplyWith("retry " + m.Session, file->path());
    forget();
    auto again = RecordOf(m.Session);
    const std::string now = again ? again->State() : "";
    if (again && answer.OK && (now == "running" || now == "queued")) {
      return {.State = "delivered", .Adapter = kResume, .Detail = "resumed with it as the first message (" + now + ")"};
    }
    return {.State = "failed", .Adapter = kResume, .Detail = "the resume did not start: " + LastLine(answer.Message)};
  }
  // A mode other than "now" or "resume" fails and writes no journal.
  return {.State = "failed", .Detail = "this trelvik does not know the mode " + m.Mode};
}

void Loop::AnswerMessage(const std::string& id, MessageOutcome outcome) {
  // An id that cannot be one path segment names no message to answer.
  if (id.empty() || id == "." || id == "..") return;
  // Redaction comes before the clip, so clipping cannot split a value and leave part of it
  // unredacted.
  outcome.Detail = std::string(core::FirstRunes(Redact(outcome.Detail), kMessageDetailCut));
  auto posted = link.DoRaw("POST", "/bench/messages/" + PathSegment(id), outcome.JSON());
  // On a transport failure or another API error the journal stays, so a later listing of the
  // message is answered "failed" and not sent again.
  if (!posted) {
    const APIError* api = AsAPI(posted.error());
    // 409: the portal already holds an outcome, as good as taken.
    if (api == nullptr || api->Status != 409) return;
  }
  // Only a taken, final outcome removes the files. ValidID is checked again because the id builds
  // both paths.
  if (outcome.State == "pending" || outcome.KeepJournal || !ValidID(id)) return;
  (void)::unlink(Journal(link.DevRoot, id).c_str());
  (void)::unlink(MessageTextPath(link.DevRoot, id).c_str());
}

// The text copy (mode 0600) comes first, so a journal never exists without it. The journal then
// fails with EEXIST when it is already there, which NotJournalled reads as sent once already.
trelvik::Status Loop::WriteMessageJournal(std::string_view adapter, const Message& m) {
  if (!ValidID(m.ID)) return Fail("not a message id: " + m.ID);
  TRY(core::MakeDirs(MessageDir(link.DevRoot), 0755));
  TRY(core::ReplaceFile(MessageTextPath(link.DevRoot, m.ID), m.Text, {.mode = 0600}));
  const std::string text = "Id: " + m.ID + "\nSession: " + m.Session + "\nAttempt: " + m.Attempt +
                           "\nAdapter: " + std::string(adapter) + "\nSent: " + state::Stamp(clock_) + "\n";
  // Linked in whole under its name, never over an existing one: of two link
  // processes handed the same message, one sends it.
  auto made = core::ReplaceFile(Journal(link.DevRoot, m.ID), text, {.mode = 0644, .exclusive = true});
  if (!made && made.error().code == EEXIST) return Fail("already sent once", EEXIST);
  return made;
}

// Only messages journalled with the queue adapter are followed here. The thread is the attempt
// without its "codex:" prefix, and the stored text copy is what Check compares against.
void Loop::Settle(const PendingMessage& p) {
  if (!ValidID(p.ID)) return;
  auto journal = state::ReadKeyFile(Journal(link.DevRoot, p.ID));
  if (!journal || (*journal)["Adapter"] != kQueue) return;
  std::string_view thread = p.Attempt;
  if (thread.starts_with("codex:")) thread.remove_prefix(6);
  auto copy = core::ReadFile(MessageTextPath(link.DevRoot, p.ID));
  const CodexRead read = codexWatches_[p.ID].Check(thread, p.ID, copy ? *copy : "");
  MessageOutcome outcome{.State = "failed", .Adapter = kQueue};
  // Even when the session read the message, the outcome is "delivered" only if the copy exists and
  // all of it arrived.
  if (!read.At.empty()) {
    if (!copy) {
      outcome.Detail = "the session read a message at " + read.At +
                       ", but this bench kept no copy of what was sent, so it cannot say all of it arrived";
    } else if (read.All) {
      outcome = {.State = "delivered", .Adapter = kQueue, .Detail = "read by the session at " + read.At + ", all of it"};
    } else {
      outcome.Detail = "the session received only part of the message at " + read.At + "; the rest never arrived";
    }
  } else {
    auto record = RecordOf(p.Session);
    if (!record) return;
    const std::string st = record->State();
    // A message not yet read while the session still works gets no answer now, and it is checked
    // again at the next poll.
    if (st != "finished" && st != "failed" && st != "stopped") return;
    outcome.Detail = "the session ended (" + st + ") before it read the message";
  }
  AnswerMessage(p.ID, std::move(outcome));
}

}  // namespace detail
}  // namespace trelvik::portal
