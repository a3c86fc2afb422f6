#pragma once
// Notices tell the person that a session needs them: it is blocked, stalled,
// waiting on a usage limit, or waiting too long for the heavy-check lease.
//
// Each notice is one small JSON file in ".bench/notices" of the coding
// folder, named after its key, so raising the same key again finds the
// stored notice instead of making a second one. A notice is delivered through
// channels (a desktop notification, a message to the person's Quenlo chat);
// the file keeps one delivery state per channel, and a failed delivery is
// tried again after 60 s, 300 s and 1800 s before it is given up.
//
// No lock is taken: each file is replaced whole, so a reader sees the old or
// the new notice; two processes retrying one notice at once may both send
// it, and the later write wins.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::notices {

using core::Time;

// Delivery statuses. A channel's counterpart may answer with a status word
// of its own (the chat transport answers "queued" or "unknown").
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kGaveUp = "gave-up";
inline constexpr std::string_view kNotDelivered = "not-delivered";

// One channel's delivery state. Only "pending" deliveries and "failed" ones
// whose Next has come are ever sent again.
struct Delivery {
  std::string Status;
  std::string Detail;  // the answer's or the error's text
  int Attempts = 0;    // sends tried
  Time Last{};         // when the last send was tried
  Time Next{};         // when a "failed" delivery is due again; zero otherwise

  bool operator==(const Delivery&) const = default;
};

struct Notice {
  std::string Key;      // chosen by the caller (see notices::Key); names the file
  std::string Session;  // the session concerned
  std::string Bench;    // the bench's name; may be empty
  std::string Kind;     // the kind of need, such as "heavy-overdue"
  std::string Purpose;  // what the session is for; may be empty
  std::string Blocker;  // what holds the session up
  std::string Action;   // what the person is asked to do
  Time Created{};       // when the notice was first raised
  std::map<std::string, Delivery> Sent;  // by channel name

  // The display line: "<MM-DD hh:mm local>  <session>: <blocker> — <action>
  // [<channel> <status> (<detail>); ...]".
  std::string Line() const;

  bool operator==(const Notice&) const = default;
};

// A channel's counterpart took the notice but answered with a status of its
// own. Its text is the status, ": " and the detail.
struct Answer {
  std::string Status;
  std::string Detail;
  std::string Text() const;
};

namespace detail {
// A channel that is not set up on this bench; final, never tried again.
struct notConfigured {
  std::string text;
};
}  // namespace detail

// The bare not-configured error, "not configured on this bench".
detail::notConfigured ErrNotConfigured();
// A not-configured error with its own text (the chat transport uses it).
detail::notConfigured NotConfigured(std::string text);

// How a send went wrong: an ordinary failure (tried again on the schedule),
// an answer with its own status, or a channel that is not configured.
using SendError = std::variant<Error, Answer, detail::notConfigured>;
using SendResult = std::expected<void, SendError>;

bool IsNotConfigured(const SendError& error);
// The error's text.
std::string Text(const SendError& error);

// A way of delivering a notice to the person.
class Channel {
 public:
  virtual ~Channel() = default;
  // The key of this channel's delivery state in a notice.
  virtual std::string Name() const = 0;
  virtual SendResult Send(const Notice& notice) = 0;
};
using ChannelList = std::vector<std::shared_ptr<Channel>>;

// A desktop notification titled "Bench <Bench>". With Off set it is not
// configured; otherwise it counts as delivered whatever the notification's
// outcome.
struct Desktop final : Channel {
  std::string Bench;
  bool Off = false;

  Desktop() = default;
  Desktop(std::string bench, bool off) : Bench(std::move(bench)), Off(off) {}
  std::string Name() const override;
  SendResult Send(const Notice& notice) override;
};

// What the chat transport receives.
struct QuenloMessage {
  std::string ID;  // the notice's key
  std::string Kind;
  std::string Bench;
  std::string Session;
  std::string Purpose;
  std::string Blocker;
  std::string Action;
};

// Carries a notice to the person's Quenlo chat (the remote-work client
// provides it).
class QuenloTransport {
 public:
  virtual ~QuenloTransport() = default;
  virtual SendResult Send(const QuenloMessage& message) = 0;
};

// A message to the person's Quenlo chat through Transport; not configured
// while there is none.
struct QuenloChat final : Channel {
  std::shared_ptr<QuenloTransport> Transport;

  QuenloChat() = default;
  explicit QuenloChat(std::shared_ptr<QuenloTransport> transport) : Transport(std::move(transport)) {}
  std::string Name() const override;
  SendResult Send(const Notice& notice) override;
};

// Records the notice, unless one with its key is stored already, and tries
// its due deliveries through `channels`. Session, Purpose, Blocker and
// Action are stored redacted. A stored notice stays exactly as it is (first
// texts, time and channels) and only its due deliveries are tried; the
// result is then false. A new notice gets Created = now and one "pending"
// delivery per channel (whatever Created and Sent the caller filled in);
// the result is true. The error is a failure to store a new notice, in which
// case nothing is sent. How the sends went is in the file, not the result.
Result<bool> Raise(const std::string& coding_folder, Notice notice, const ChannelList& channels,
                   Time now);

// Tries again every due delivery of every notice of the coding folder.
void Retry(const std::string& coding_folder, const ChannelList& channels, Time now);

// Every readable notice of the coding folder, newest Created first.
std::vector<Notice> List(const std::string& coding_folder);

// The notice key: session, "|", kind, "|", scope. The scope tells repeated
// occurrences apart (an hour gives one notice per session and hour).
std::string Key(std::string_view session, std::string_view kind, std::string_view scope);

// The desktop channel (with `bench` and `off`), then the chat channel over
// `chat` (not configured while that is null).
ChannelList Channels(const std::string& bench, bool off, std::shared_ptr<QuenloTransport> chat);

// The folder of the notice files: ".bench/notices" in the coding folder.
std::string Dir(const std::string& coding_folder);

namespace detail {

// The file of a key: the first 12 bytes of the key's SHA-256 in hex, ".json".
std::string pathFor(const std::string& coding_folder, std::string_view key);

// Sends the notice's due deliveries through the channels that have one,
// records each outcome, and stores the notice again when anything was tried
// (a failed store is ignored: the next retry sees the older state).
void retry(const std::string& path, Notice& notice, const ChannelList& channels, Time now);

// The notice files (regular, "*.json") in name order, as full paths; none
// when the folder is missing or unreadable.
std::vector<std::string> files(const std::string& coding_folder);

Result<Notice> read(const std::string& path);
// Creates the folder when missing and replaces the file whole.
Status write(const std::string& path, const Notice& notice);

// The file's content: JSON indented by two spaces, no final line feed.
std::string encode(const Notice& notice);
Result<Notice> decode(std::string_view text);

}  // namespace detail
}  // namespace trelvik::notices
