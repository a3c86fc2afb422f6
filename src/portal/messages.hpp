#pragma once
// The person's messages to the bench's sessions: "now" hands the text to a
// running Codex session through Codex's own queue; "resume" resumes a
// session that has stopped with the text as its first message. Every
// message gets one outcome, posted back to the portal.
//
// A journal per message in the portal folder's "messages" (the id with
// ".md", and a copy of the text with ".txt") is created before anything is
// sent, exclusively: whoever finds it already there, another link process
// included, sends nothing. A message queued to Codex stays "pending" until
// its session's log shows that it read it, or the session ended first.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/follow.hpp"

namespace trelvik::portal {

// One message as the portal lists it.
struct Message {
  std::string ID;
  std::string Session;
  std::string Attempt;  // the session's attempt it was written for; may be empty
  std::string Mode;     // "now" or "resume"
  std::string Text;
  std::string By;
  std::string CreatedAt;
};

// A message this bench answered "pending" whose delivery the portal still
// waits to hear about.
struct PendingMessage {
  std::string ID;
  std::string Session;
  std::string Attempt;
};

// The outcome of one message.
struct MessageOutcome {
  std::string State;    // "delivered", "pending", "failed" or "unavailable"
  std::string Adapter;  // "codex-queue", "resume" or empty
  std::string Detail;
  // The journal of a message queued by an earlier pass or another link
  // process: it stays after this answer, as settling that message reads it.
  bool KeepJournal = false;

  // {"state":..,"adapter":..,"detail":..}; adapter and detail left out when
  // empty.
  std::string JSON() const;
  bool operator==(const MessageOutcome&) const = default;
};

// The journal folder of the bench in `coding_folder`.
std::string MessageDir(const std::string& coding_folder);
// The text copy of message `id` (an id that passed ValidID).
std::string MessageTextPath(const std::string& coding_folder, std::string_view id);

// When a Codex thread's session read a message, from its session logs:
// `At` is the log line's timestamp (empty when it has not read it), `All`
// whether the whole of what was sent arrived.
struct CodexRead {
  std::string At;
  bool All = false;
};

// The reading of a Codex thread's session logs ("rollout" files) for one
// message that waits to be read. Each check reads only what the logs gained
// since the check before, so a check costs what the session wrote since,
// not the length of its log.
class CodexMessageWatch {
 public:
  // When the session of `thread` read message `id`, `sent` being its text
  // as sent; empty while no complete line of its logs shows it. Once found,
  // the read is kept and answered again without reading.
  CodexRead Check(std::string_view thread, std::string_view id, std::string_view sent);

 private:
  std::map<std::string, core::LineFollower> logs_;  // by the rollout's path
  CodexRead found_;
};

namespace detail {

// The answer of GET /bench/messages. Every message is kept, whatever its
// id: one the bench will not use is answered failed without touching a file.
struct MessageList {
  std::vector<Message> Messages;
  std::vector<PendingMessage> Pending;
};
Result<MessageList> ParseMessages(std::string_view body);

// The instruction handed to a resumed session: the text in a new private
// file "trelvik-instruction-*.txt" in the temporary folder, written, flushed
// to disk and closed, each step checked. Removed when the owner goes.
Result<core::TempFile> InstructionFile(std::string_view text);

}  // namespace detail
}  // namespace trelvik::portal
