#pragma once
// Remote work through the portal: the person approves one of the bench's
// sessions in the portal, which lists it as a work item for this bench; the
// link process checks it may run here, claims it, starts it through the
// launcher and reports each step until the session has ended.
//
// The bench remembers each item in a work journal, `work/<id>.md` in the
// portal folder, so that a restarted link process carries on from the
// item's step. The pause marker `paused` in the portal folder holds back
// every item not yet claimed (`trelvik portal --pause` / `--unpause`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "core/error.hpp"

namespace trelvik::portal {

// One open item of the portal's work list.
struct WorkItem {
  std::string ID;  // names the journal and the step's address
  std::int64_t Fence = 0;
  std::string Session;
  std::string Project;
  std::string BriefSHA256;  // lower-case hex SHA-256 of the approved session file
  std::string State;
  bool Claimed = false;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::string By;  // who asked
};

// An item the portal has closed.
struct ClosedWork {
  std::string ID;
  std::int64_t Fence = 0;
  std::string Session;
  std::string State;
  std::string Reason;
};

// The answer of GET /bench/work.
struct WorkList {
  std::vector<WorkItem> Work;
  std::vector<ClosedWork> Closed;
};

// The bench's memory of one item: eight "Key: value" lines.
struct WorkJournal {
  std::string Path;
  std::string Id;
  std::int64_t Fence = 0;
  std::string Session;
  std::string Brief;
  std::string Step;      // "" for a new item
  std::string Intent;    // the stamp taken just before the launcher ran
  std::string Reported;  // "step|reason|outcome" of the last accepted step
  std::string Updated;
  // Whether the file was there when read, or has been saved since. The
  // first save of a journal never replaces a file: another link process
  // that made it first keeps it.
  bool OnDisk = false;

  // Sets Step and Updated and replaces the file (folder 0755, file 0644).
  trelvik::Status Save(std::string_view step, const context::Clock& clock);
  // Removes the file; a failure is ignored.
  void Delete() const;
  // The file's text.
  std::string Text() const;
};

// The folder of the journals in the coding folder.
std::string WorkDir(const std::string& coding_folder);
// The journal of `id`; none when the id is not a valid one (ValidID), or the
// file is missing or unreadable.
std::optional<WorkJournal> ReadJournal(const std::string& coding_folder, std::string_view id);
// A journal of the item in memory only. The item's id must be a plain id.
WorkJournal NewJournal(const std::string& coding_folder, const WorkItem& item);

// The pause marker's path.
std::string PausedFile(const std::string& coding_folder);
// Whether remote work from the portal is paused.
bool Paused(const std::string& coding_folder);
// Writes the marker ("Paused: <stamp>") or removes it; a missing marker is
// no failure when resuming.
trelvik::Status SetPaused(const std::string& coding_folder, bool pause, const context::Clock& clock);
// `trelvik portal --pause` or `--unpause` for the bench at `bench_path`
// (empty: found the usual way): prints one line, returns the exit status.
int Pause(const context::Context& ctx, const std::string& bench_path, bool pause);

namespace detail {

// The portal's work list. Items are kept whatever their ids, so that the
// bench can refuse one it cannot use.
Result<WorkList> ParseWork(std::string_view body);

// The "state" of a step's answer; "" when there is none.
std::string StepState(std::string_view body);

// The idempotency key of a step: step-id-fence, and "-" with the first 8
// hex digits of the SHA-256 of `detail` when there is one.
std::string KeyFor(std::string_view step, std::string_view detail, const WorkItem& item);

// A step's body: fence, step, key, and the reason (redacted, then cut to
// 300 characters) and outcome when given.
std::string StepBody(std::string_view step, std::string_view key, std::string_view reason, std::string_view outcome,
                     const WorkItem& item);

}  // namespace detail
}  // namespace trelvik::portal
