#pragma once
// The development link's files under the coding folder's `.bench` folder:
// the settings `development.md`, one journal per execution in
// `development/executions`, the last presence sequence in
// `development/presence.md`, and the execution's lease file. Every one of
// them is replaced durably (WriteDurable): folders 0700, files 0600, the
// file and its folder flushed to stable storage.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "devwork/contract.hpp"

namespace trelvik::devwork {

using Time = core::Time;

// The first line of the settings file.
inline constexpr std::string_view kConfigHeading =
    "# Quenlo development v1 for this bench - trelvik development setup writes it.";

// `.bench/development` of the coding folder.
std::string Dir(const std::string& dev_root);
// `.bench/development.md` of the coding folder.
std::string configPath(const std::string& dev_root);
// `.bench/development/executions`.
std::string journalDir(const std::string& dev_root);
// The execution's journal: the first 32 hex digits of the id's SHA-256, ".json".
std::string JournalPath(const std::string& dev_root, std::string_view execution_id);
// The execution's own folder, named like its journal without ".json".
std::string ExecutionDir(const std::string& dev_root, std::string_view execution_id);
// The execution's lease file, `lease.md` in its folder.
std::string LeasePath(const std::string& dev_root, std::string_view execution_id);

// The development settings.
struct Config {
  std::string Origin;
  std::string EnrollmentRef;
  std::string LinkPage;
  std::int64_t RegistrationEpoch = 0;
  std::string OwnerID;
  std::string OrganizationID;
  std::string MicrosoftClientID;
  std::string MicrosoftTenant;

  // An origin, an epoch above 0, an owner and an organisation.
  bool Registered() const;
  bool operator==(const Config&) const = default;
};

// The keys of a key-colon-value file, compared exactly; a later line wins,
// "#" lines are passed over. Empty when the file cannot be read.
std::map<std::string, std::string> readKeyFile(const std::string& path);

// The settings of the coding folder; empty when there are none. Never fails.
Config ReadConfig(const std::string& dev_root);
// Writes the settings file whole.
trelvik::Status WriteConfig(const std::string& dev_root, const Config& cfg);

// Replaces `path` with `bytes` durably (see above).
trelvik::Status WriteDurable(const std::string& path, std::string_view bytes);

// The record of one execution the bench started to claim.
struct Journal {
  std::string ExecutionID;
  std::string WorkDigest;
  devwork::Work Work;
  std::int64_t Fence = 0;
  std::string Phase;
  std::string Session;
  std::string RepoPath;
  std::string Base;
  std::string Worktree;
  std::string StatePath;
  std::int64_t DispatcherPid = 0;
  std::string DispatcherStart;
  std::int64_t ChildPid = 0;
  std::string ChildStart;
  std::int64_t Sequence = 0;
  std::optional<EventRequest> Pending;
  std::string ServerState;
  bool CancelRequested = false;
  std::string StopReason;
  std::optional<devwork::Evidence> evidence;
  Time Updated{};

  // Neither "done" nor "abandoned".
  bool Open() const;
  // Sets Updated to `now` (UTC) and writes the journal durably.
  trelvik::Status Save(const std::string& dev_root, Time now);
  // The journal's JSON text, indented by two spaces.
  std::string Text() const;
};

// The journal of an execution; none when missing, unreadable, not JSON or
// without an execution id. Unknown keys are passed over.
std::optional<Journal> LoadJournal(const std::string& dev_root, std::string_view execution_id);
// The journal in the file at `path`, read the same way.
std::optional<Journal> ReadJournal(const std::string& path);
// Every readable journal of the coding folder, oldest Updated first.
std::vector<Journal> Journals(const std::string& dev_root);

// The sequence for the next presence request of `epoch`, stored before it
// is used; the number comes back also when storing it failed.
std::pair<std::int64_t, trelvik::Status> nextPresenceSequence(const std::string& dev_root, std::int64_t epoch);

// The lease file's text.
std::string LeaseText(std::string_view execution_id, std::int64_t deadline);
// The deadline in the lease file; none when the file or its "Deadline"
// line is missing or the value is not a whole number above 0.
std::optional<Time> ReadLeaseDeadline(const std::string& path);

// Times of the journal and check files: RFC 3339 in UTC, as many fraction
// digits as needed, "Z".
std::string Rfc3339(Time t);
std::optional<Time> ParseRfc3339(std::string_view text);

}  // namespace trelvik::devwork
