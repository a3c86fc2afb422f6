#pragma once
// The event outbox: every stored state record that shows a new session
// moment becomes one small file in the bench's outbox, which the link
// process sends later. Queuing never slows or breaks the writer, and works
// while the portal is unreachable or no link process runs.
//
// The hook inside every record write only appends the record's moment to
// the outbox's journal; reading the outbox takes the journal's moments, one
// for each that differs from its session's last queued one, in the order
// the records were written. The sender sends them from memory; what no
// reader removed becomes event files when the reader is done.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/folder.hpp"
#include "state/state.hpp"

namespace trelvik::portal {

// The most events the outbox keeps: reading it removes the oldest beyond.
inline constexpr size_t kOutboxLimit = 2000;

// One session moment for the portal.
struct Event {
  std::string ID;
  std::string Session;
  std::string Project;      // filled by the sender
  std::string ProjectName;  // filled by the sender
  std::string Repo;
  std::string State;
  std::string At;
  std::string Started;
  std::string Ended;
  std::string PR;
  std::string Reason;
  std::string Tool;
  std::string Model;
  std::string Summary;  // filled by the sender
  std::string Attempt;
  std::string Path;  // the state record's path; not sent

  // The event's JSON object, members in the order above; "statePath" last
  // when `with_path` (outbox files), left out otherwise (what is sent).
  std::string JSON(bool with_path) const;
};

// The bench's portal folder: "portal" in the coding folder's .bench.
std::string Dir(const std::string& coding_folder);
// The outbox in it: one file per waiting event.
std::string OutboxDir(const std::string& coding_folder);

// Makes `bench_path` the bench whose outbox this process fills; the target
// is worked out again at the next stored record.
void Use(const std::string& bench_path);

// The hook: offered every stored record by state::Write (the program's
// context carries it as its record observer). Never fails.
void Noted(const std::string& path, const state::Record& record);

// The queued events of the coding folder's outbox, oldest first, with Path
// set: its event files and its journal's moments, which are event files too
// by the time it returns. The oldest beyond kOutboxLimit are removed, files
// that do not decode are removed, unreadable ones stay. None while another
// reader has the outbox (the link process sending them): it does not wait.
std::vector<Event> Pending(const std::string& coding_folder);

// Removes the event `id` from the outbox; a failure is ignored.
void RemoveEvent(const std::string& coding_folder, std::string_view id);

// The outbox of one coding folder, held by one reader at a time (the
// sender, Pending, a writer whose journal grew too long): its files are
// read and removed inside the open folder, not through their full paths
// one by one, and the moments of its journal are held in memory instead of
// going through event files of their own. When the Outbox goes, every
// journalled moment it did not remove becomes an event file.
class Outbox {
 public:
  explicit Outbox(std::string coding_folder);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // What the function Pending returns, without waiting for another reader.
  std::vector<Event> Pending();

  // Pending in two steps, for a reader that goes through the events a few
  // at a time. Waiting, called once, gives the ids of the queued events,
  // oldest first, once the oldest beyond kOutboxLimit were removed; when
  // another reader has the outbox it waits for it when `wait`, else gives
  // none. Read gives the event of one of them, once: none when its file
  // cannot be read or does not decode (then the file is removed).
  std::vector<std::string> Waiting(bool wait);
  std::optional<Event> Read(const std::string& id);

  // Removes the event `id`; a failure is ignored. May run on another thread
  // beside Read of other ids.
  void Remove(std::string_view id);

 private:
  struct Journalled;  // the moments of the journals taken
  std::string coding_folder_;
  std::optional<core::Folder> folder_;  // opened and locked by Waiting
  std::unique_ptr<Journalled> journalled_;
};

namespace detail {

// An outbox file's content; an error when it does not decode or has no id.
Result<Event> ParseEvent(std::string_view text);

// A new event id: nanoseconds since the epoch, "-", 6 hex digits. Numbers
// strictly increase within the process.
std::string NewEventID();

// The file name of a session's last-moment file.
std::string LastName(std::string_view session);

}  // namespace detail
}  // namespace trelvik::portal
