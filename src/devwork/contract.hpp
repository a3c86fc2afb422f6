#pragma once
// The records the bench and the Quenlo development interface (version 1)
// exchange, the rules that bind their values, the error of a failed
// operation, and the strict reading every record from the server goes
// through: an unknown key at any depth, a value of the wrong type or
// anything after the one JSON value is a fault.
//
// Records are written with every key, in the order declared here; a
// nullable field is a std::optional and is written as null when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace trelvik::devwork {

// 2^53 - 1, the largest whole number every double holds exactly.
inline constexpr std::int64_t kMaxSafe = 9007199254740991;

// Whether n lies in 1 to kMaxSafe.
bool posInt(std::int64_t n);

// Whole-text matches of the package's patterns.
bool IsID(std::string_view s);        // ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$
bool IsHex64(std::string_view s);     // ^[0-9a-f]{64}$
bool IsCommit(std::string_view s);    // ^[0-9a-f]{40}$
bool IsInteger(std::string_view s);   // ^-?(0|[1-9][0-9]*)$
bool IsRepo(std::string_view s);      // ^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$
// The session name of a brief path (docs/briefs/<name>.md), or none.
std::optional<std::string> BriefSession(std::string_view path);

// Whether `state` is one of the thirteen execution states.
bool KnownState(std::string_view state);
// Whether `state` is final: succeeded, failed, cancelled, expired, revoked.
bool Terminal(std::string_view state);

struct Ticket {
  std::string InstanceID;
  std::string OrganizationID;
  std::int64_t TicketID = 0;
  bool operator==(const Ticket&) const = default;
};

struct Permissions {
  bool EditSource = false;
  bool RunTests = false;
  bool MergeSource = false;
  bool Deploy = false;
  bool GrantAccess = false;
  bool ManageSecrets = false;
  std::int64_t MaxRuntimeSeconds = 0;
  bool operator==(const Permissions&) const = default;
};

// The work descriptor an owner approved.
struct Work {
  std::int64_t Version = 0;
  std::string WorkspaceID;
  std::string OrganizationID;
  std::string AppID;
  std::int64_t AppRevision = 0;
  std::string OwnerID;
  std::int64_t OwnerEpoch = 0;
  std::string BenchID;
  std::string Repository;
  Ticket ticket;
  std::string WorkID;
  std::int64_t Revision = 0;
  std::string SourceRevision;
  std::string BriefPath;
  std::string BriefSHA256;
  Permissions permissions;
  std::int64_t ExpiresAt = 0;

  // Nothing when the descriptor holds, else "work descriptor: <reason>".
  trelvik::Status Validate() const;
  // The session its brief path names; empty when the path does not match.
  std::string Session() const;
  bool operator==(const Work&) const = default;
};

// What a bench reports of an execution's result.
struct Evidence {
  std::optional<std::string> SourceCommit;
  std::optional<std::int64_t> MergedPR;
  std::string Tests;
  std::optional<std::string> ResultRef;
  std::string Artifact;
  std::string Deployment;
  std::string Outcome;
  bool operator==(const Evidence&) const = default;
};

// One execution of a work on one bench.
struct Execution {
  std::string ExecutionID;
  std::string WorkID;
  std::int64_t WorkRevision = 0;
  std::string WorkDigest;
  std::string BenchID;
  std::string State;
  std::optional<std::string> Reason;
  std::int64_t Fence = 0;
  std::int64_t Sequence = 0;
  std::int64_t ServerTime = 0;
  std::optional<std::int64_t> LeaseExpiresAt;
  std::optional<Evidence> evidence;

  trelvik::Status Validate() const;
};

struct Dispatch {
  Execution execution;
  Work work;
};

struct Bench {
  std::string BenchID;
  std::int64_t RegistrationEpoch = 0;
  std::string OwnerID;
  std::string OrganizationID;
  std::vector<std::string> Capabilities;
  std::string Presence;
  std::int64_t PresenceSequence = 0;
  std::int64_t LastSeenAt = 0;
  std::int64_t ServerTime = 0;
};

struct PollResult {
  std::optional<Dispatch> dispatch;
  std::int64_t ServerTime = 0;
};

struct BriefCheck {
  std::string CheckID;
  std::string Repository;
  std::string SourceRevision;
  std::string BriefPath;
  std::int64_t ExpiresAt = 0;
};

struct BriefChecksResult {
  std::vector<BriefCheck> Checks;
  std::int64_t ServerTime = 0;
};

struct BriefCheckResult {
  std::string CheckID;
  std::string State;
};

struct NoticeResult {
  std::string NoticeID;
  std::optional<std::string> NotificationID;
  std::string State;
};

struct RegisterRequest {
  std::string BenchID;
  std::string EnrollmentRef;
  std::string LinkID;
  std::string Name;
  std::vector<std::string> Capabilities;
  std::string IdempotencyKey;
};

struct PresenceRequest {
  std::int64_t RegistrationEpoch = 0;
  std::int64_t Sequence = 0;
  std::string Presence;
};

struct PollRequest {
  std::int64_t RegistrationEpoch = 0;
};

struct ClaimRequest {
  std::string ExecutionID;
  std::string WorkDigest;
  std::string IdempotencyKey;
};

struct BeginRequest {
  std::string ExecutionID;
  std::int64_t Fence = 0;
  std::string WorkDigest;
  std::string IdempotencyKey;
};

struct EventRequest {
  std::string ExecutionID;
  std::int64_t Fence = 0;
  std::int64_t Sequence = 0;
  std::string State;
  std::optional<Evidence> evidence;
  bool operator==(const EventRequest&) const = default;
};

struct ReconcileRequest {
  std::string ExecutionID;
  std::int64_t Fence = 0;
  std::string Observation;
  std::int64_t JournalSequence = 0;
  std::optional<Evidence> evidence;
  std::string IdempotencyKey;
};

struct BriefChecksRequest {
  std::int64_t RegistrationEpoch = 0;
};

struct BriefCheckRequest {
  std::string CheckID;
  std::string Outcome;
  std::optional<std::string> BriefSHA256;
  std::optional<std::string> Reason;
  std::string IdempotencyKey;
};

struct NoticeRequest {
  std::string NoticeID;
  std::string Kind;
  std::string Session;
  std::optional<std::string> Purpose;
  std::string Blocker;
  std::string Action;
};

// The error of a failed operation: the HTTP status, the error envelope's
// code, message and request id, and the Retry-After seconds.
struct Error {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
  std::int64_t RetryAfter = 0;

  // "<code>: <message> (HTTP <status>)", or "<code> (HTTP <status>)" when
  // the message is empty.
  std::string Text() const;
};

// A failed development operation: its text and, when an answer arrived
// that the client turned into one, the Error it carries.
struct Failure {
  std::string message;
  std::optional<Error> api;

  Failure() = default;
  explicit Failure(std::string text) : message(std::move(text)) {}
  explicit Failure(Error e) : message(e.Text()), api(std::move(e)) {}
  Failure(const trelvik::Error& e) : message(e.message) {}  // NOLINT: a plain failure
  const std::string& what() const { return message; }
  // "<context>: <message>", keeping the Error inside.
  Failure Wrapped(std::string_view context) const;
};

template <class T>
using Reply = std::expected<T, Failure>;

// The code of the Error inside `f`; "" when no answer arrived.
std::string CodeOf(const Failure& f);

// ---- Generic JSON with exact numbers ----

struct WireMember;

// One JSON value as read, numbers kept as their text.
struct Wire {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's text, or a string's characters
  std::vector<Wire> items;
  std::vector<WireMember> members;
};

// One member of an object: its key and its value.
struct WireMember {
  std::string first;
  Wire second;
};

// Exactly one JSON value; white space may follow it, anything else fails
// with "trailing data after the JSON value".
trelvik::Result<Wire> ParseWire(std::string_view text);
// A number written as a whole number (no fraction, no exponent) that fits
// 64 bits; anything else fails.
trelvik::Result<std::int64_t> WholeOf(const Wire& v);

// ---- Writing and reading records ----

core::json::Node Encode(const Ticket& v);
core::json::Node Encode(const Permissions& v);
core::json::Node Encode(const Work& v);
core::json::Node Encode(const Evidence& v);
core::json::Node Encode(const Execution& v);
core::json::Node Encode(const Dispatch& v);
core::json::Node Encode(const Bench& v);
core::json::Node Encode(const PollResult& v);
core::json::Node Encode(const BriefCheck& v);
core::json::Node Encode(const BriefChecksResult& v);
core::json::Node Encode(const BriefCheckResult& v);
core::json::Node Encode(const NoticeResult& v);
core::json::Node Encode(const RegisterRequest& v);
core::json::Node Encode(const PresenceRequest& v);
core::json::Node Encode(const PollRequest& v);
core::json::Node Encode(const ClaimRequest& v);
core::json::Node Encode(const BeginRequest& v);
core::json::Node Encode(const EventRequest& v);
core::json::Node Encode(const ReconcileRequest& v);
core::json::Node Encode(const BriefChecksRequest& v);
core::json::Node Encode(const BriefCheckRequest& v);
core::json::Node Encode(const NoticeRequest& v);

// Fill a record from a value. Strict: an unknown key fails; otherwise
// unknown keys are passed over (the bench's own files). Null, for any
// field, leaves it as it is.
trelvik::Status Decode(const Wire& v, Ticket& out, bool strict);
trelvik::Status Decode(const Wire& v, Permissions& out, bool strict);
trelvik::Status Decode(const Wire& v, Work& out, bool strict);
trelvik::Status Decode(const Wire& v, Evidence& out, bool strict);
trelvik::Status Decode(const Wire& v, Execution& out, bool strict);
trelvik::Status Decode(const Wire& v, Dispatch& out, bool strict);
trelvik::Status Decode(const Wire& v, Bench& out, bool strict);
trelvik::Status Decode(const Wire& v, PollResult& out, bool strict);
trelvik::Status Decode(const Wire& v, BriefCheck& out, bool strict);
trelvik::Status Decode(const Wire& v, BriefChecksResult& out, bool strict);
trelvik::Status Decode(const Wire& v, BriefCheckResult& out, bool strict);
trelvik::Status Decode(const Wire& v, NoticeResult& out, bool strict);
trelvik::Status Decode(const Wire& v, EventRequest& out, bool strict);
trelvik::Status Decode(const Wire& v, BriefCheckRequest& out, bool strict);

// Reads exactly one JSON value from `bytes` into `out`, strictly.
template <class T>
trelvik::Status decodeStrict(std::string_view bytes, T& out) {
  auto v = ParseWire(bytes);
  if (!v) return std::unexpected(std::move(v).error());
  return Decode(*v, out, true);
}

}  // namespace trelvik::devwork
