/*
 * Maps the contract's records to and from JSON and checks their formats. ParseWire reads text into
 * a Wire tree, and each Decode walks that tree with ReadObject, using one Field per key that
 * writes into a record member. Each Encode builds a Node with its keys in a set order. Decoding
 * checks only JSON kinds and whole numbers; Work::Validate and Execution::Validate add identifier
 * formats, ranges, states and permissions on top. Regular expressions are compiled on first use
 * into a cache shared by all threads.
 */
#include "devwork/contract.hpp"

#include <re2/re2.h>

#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace trelvik::devwork {

using core::json::Node;

namespace {

// The cache is keyed by the pattern's pointer, not its text, so each constant gets one compiled
// RE2 that lives as long as the process. The mutex guards only the map. Map nodes never move, so
// the pointer stays valid after unlocking, and the match runs outside the lock on the shared const
// RE2.
bool FullMatch(std::string_view s, const char* pattern) {
  // Each pattern is compiled once, on its first use.
  static std::mutex mu;
  static std::map<const char*, std::unique_ptr<const re2::RE2>> compiled;
  const re2::RE2* re = nullptr;
  {
    std::lock_guard lock(mu);
    auto& slot = compiled[pattern];
    if (!slot) slot = std::make_unique<const re2::RE2>(pattern);
    re = slot.get();
  }
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *re);
}

// An identifier starts with a letter or digit and is 1 to 128 characters long.
constexpr const char* kIDPattern = R"(^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$)";
constexpr const char* kHex64Pattern = R"(^[0-9a-f]{64}$)";
constexpr const char* kCommitPattern = R"(^[0-9a-f]{40}$)";
// A JSON integer without a leading '+' or leading zeros: "0", "-0" and "-12" match, while "012",
// "+1" and "1.0" do not.
constexpr const char* kIntegerPattern = R"(^-?(0|[1-9][0-9]*)$)";
constexpr const char* kRepoPattern = R"(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)";
// The single capture is the session name between docs/briefs/ and .md.
constexpr const char* kBriefPathPattern = R"(^docs/briefs/([A-Za-z0-9_-]+)\.md$)";

// KnownState accepts exactly these thirteen states, and Terminal treats the last five as final.
constexpr std::string_view kStates[] = {"queued",    "delivered",        "claimed", "starting",  "running",
                                        "paused",    "cancel_requested", "unknown", "succeeded", "failed",
                                        "cancelled", "expired",          "revoked"};

}  // namespace

// Accepts 1 through kMaxSafe, so zero and negative values fail.
bool posInt(std::int64_t n) { return n >= 1 && n <= kMaxSafe; }
bool IsID(std::string_view s) { return FullMatch(s, kIDPattern); }
bool IsHex64(std::string_view s) { return FullMatch(s, kHex64Pattern); }
bool IsCommit(std::string_view s) { return FullMatch(s, kCommitPattern); }
bool IsInteger(std::string_view s) { return FullMatch(s, kIntegerPattern); }
bool IsRepo(std::string_view s) { return FullMatch(s, kRepoPattern); }

// Uses its own static RE2 because it needs the capture; the static local is initialized once, even
// when threads race to it.
std::optional<std::string> BriefSession(std::string_view path) {
  static const re2::RE2 re(kBriefPathPattern);
  std::string name;
  if (!re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re, &name)) return std::nullopt;
  return name;
}

bool KnownState(std::string_view state) {
  for (std::string_view s : kStates) {
    if (s == state) return true;
  }
  return false;
}

bool Terminal(std::string_view state) {
  return state == "succeeded" || state == "failed" || state == "cancelled" || state == "expired" ||
         state == "revoked";
}

// Empty when BriefPath does not have the docs/briefs/<name>.md form.
std::string Work::Session() const {
  auto name = BriefSession(BriefPath);
  return name ? *name : std::string();
}

// Checks run in a fixed order and the first failure is returned, with the work descriptor prefix.
trelvik::Status Work::Validate() const {
  auto bad = [](std::string_view reason) { return Fail("work descriptor: " + std::string(reason)); };
  if (Version != 1) return bad("version is not 1");
  for (const std::string* id : {&WorkspaceID, &OrganizationID, &AppID, &OwnerID, &WorkID}) {
    if (!IsID(*id)) return bad("an identifier is malformed");
  }
  // All four must be in 1..kMaxSafe, so a zero expiry or epoch is refused.
  for (std::int64_t n : {AppRevision, OwnerEpoch, Revision, ExpiresAt}) {
    if (!posInt(n)) return bad("a revision, epoch or expiry is out of range");
  }
  if (!IsHex64(BenchID) || !IsHex64(BriefSHA256)) return bad("bench_id or brief_sha256 is not 64 lower-case hex");
  // The 201-byte cap is added to the pattern, which by itself allows any length.
  if (!IsRepo(Repository) || Repository.size() > 201) return bad("repository is not owner/name");
  if (!IsCommit(SourceRevision)) return bad("source_revision is not a full commit");
  if (!BriefSession(BriefPath) || BriefPath.size() > 240) return bad("brief_path is not docs/briefs/<name>.md");
  if (!IsID(ticket.InstanceID) || !IsID(ticket.OrganizationID) || !posInt(ticket.TicketID)) {
    return bad("ticket is malformed");
  }
  // The ticket must name the same organization as the work.
  if (ticket.OrganizationID != OrganizationID) return bad("ticket organization is not the work's organization");
  const Permissions& p = permissions;
  // Editing and running tests are required; deploy, access grants and secret management must all
  // be false. MergeSource is not checked here.
  if (!p.EditSource || !p.RunTests || p.Deploy || p.GrantAccess || p.ManageSecrets) {
    return bad("permissions are not source work (deploy, access grants and secrets are never permitted)");
  }
  // The limit is 43200 seconds, which is twelve hours.
  if (p.MaxRuntimeSeconds < 1 || p.MaxRuntimeSeconds > 43200) return bad("max_runtime_seconds is outside 1-43200");
  return {};
}

// Fence and Sequence may be 0, but WorkRevision and ServerTime must be positive. The state must
// appear in kStates with the same case, so "Claimed" fails.
trelvik::Status Execution::Validate() const {
  if (!IsID(ExecutionID) || !IsID(WorkID) || !IsHex64(WorkDigest) || !IsHex64(BenchID)) {
    return Fail("execution record: an identifier is malformed");
  }
  if (!posInt(WorkRevision) || Fence < 0 || Sequence < 0 || !posInt(ServerTime)) {
    return Fail("execution record: a number is out of range");
  }
  if (!KnownState(State)) return Fail("execution record: unknown state " + core::Quote(State));
  return {};
}

std::string Error::Text() const {
  // With no message the text is "code (HTTP n)"; otherwise it is "code: message (HTTP n)".
  if (Message.empty()) return Code + " (HTTP " + std::to_string(Status) + ")";
  return Code + ": " + Message + " (HTTP " + std::to_string(Status) + ")";
}

// The copy keeps any API error. An empty context leaves the message unchanged; otherwise the
// context and ": " go in front of it.
Failure Failure::Wrapped(std::string_view context) const {
  Failure f = *this;
  if (!context.empty()) f.message = std::string(context) + ": " + message;
  return f;
}

// Empty for failures that carry no API error, such as transport, size and decode failures.
std::string CodeOf(const Failure& f) { return f.api ? f.api->Code : std::string(); }

// ---- The generic reader ----

namespace {

// The top value has depth 0 and each container level adds one, so a value at depth 257 is refused
// before it is read.
constexpr int kMaxDepth = 256;

// A recursive-descent reader over a view of the text. pos_ is its only state, and error messages
// report it as a byte offset.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // An empty or all-whitespace input gets its own message, which has no offset; anything left
  // after the one value is trailing data.
  trelvik::Result<Wire> Document() {
    skipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    Wire v;
    TRY(value(v, 0));
    skipSpace();
    if (pos_ != s_.size()) return Fail("trailing data after the JSON value");
    return v;
  }

 private:
  trelvik::Status fail(std::string_view what) const {
    return Fail("invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what));
  }

  // Only JSON's four whitespace bytes are skipped; any other byte stops the scan.
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // substr clamps at the end of the text, so a truncated word such as "tru" simply fails to match.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Dispatches on the first byte; the literals are tried in turn, and anything else, a bare "nul"
  // included, is an unexpected character.
  trelvik::Status value(Wire& v, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    const char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = Wire::Kind::kString;
      return string(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (literal("true")) {
      v.kind = Wire::Kind::kBool;
      v.boolean = true;
      return {};
    }
    if (literal("false")) {
      v.kind = Wire::Kind::kBool;
      return {};
    }
    if (literal("null")) {
      v.kind = Wire::Kind::kNull;
      return {};
    }
    return fail("unexpected character");
  }

  // Members are kept in arrival order, duplicates included. The readers then see every copy, so a
  // later non-null value overwrites an earlier one.
  trelvik::Status object(Wire& v, int depth) {
    v.kind = Wire::Kind::kObject;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      // A trailing comma lands here, because '}' is not a key: {"a":1,} fails.
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
      std::string key;
      TRY(string(key));
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      Wire member;
      TRY(value(member, depth + 1));
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return fail("expected ',' or '}'");
    }
  }

  // An empty array closes at once; otherwise a value must come before each ',' or the closing ']',
  // so [1,] fails on the missing value.
  trelvik::Status array(Wire& v, int depth) {
    v.kind = Wire::Kind::kArray;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      Wire item;
      TRY(value(item, depth + 1));
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return fail("expected ',' or ']'");
    }
  }

  // JSON's number grammar; the text is kept as written.
  trelvik::Status number(Wire& v) {
    // Keeping the text lets WholeOf apply its own integer rule and range check later. A leading
    // zero ends the integer part, so in "012" the number is "0" and the following "12" is then
    // rejected by whichever caller reads next.
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    // value() enters here only on '-' or a digit, so this byte exists; "-" alone or "-x" then has
    // no digits and fails.
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("malformed number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("malformed number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("malformed number");
    }
    v.kind = Wire::Kind::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  // Reads exactly four hex digits, in either case, and advances only on success.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    return true;
  }

  // A string; invalid UTF-8 and lone surrogates become U+FFFD.
  trelvik::Status string(std::string& out) {
    // Plain bytes are copied raw and escapes are decoded into the same buffer, so the UTF-8 check
    // at the end covers both. Raw bytes below 0x20 are refused.
    ++pos_;
    std::string raw;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        raw += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': raw += '"'; break;
        case '\\': raw += '\\'; break;
        case '/': raw += '/'; break;
        case 'b': raw += '\b'; break;
        case 'f': raw += '\f'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        case 't': raw += '\t'; break;
        case 'u': {
          std::uint32_t r = 0;
          if (!hex4(r)) return fail("malformed \\u escape");
          if (r >= 0xD800 && r <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            std::uint32_t low = 0;
            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;
              r = 0xFFFD;
            }
          } else if (r >= 0xD800 && r <= 0xDFFF) {
            r = 0xFFFD;
          }
          core::AppendRune(raw, r);
          break;
        }
        default:
          return fail("malformed escape");
      }
    }
    // Valid text is moved in as it is; ToValidUtf8 runs only when the check fails.
    out = core::ValidUtf8(raw) ? std::move(raw) : core::ToValidUtf8(raw);
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- Binding record fields ----

using FieldReader = std::function<trelvik::Status(const Wire&)>;
// The reader closure holds a reference to a member of the record being decoded, so a Field must
// not outlive that record.
struct Field {
  std::string_view key;
  FieldReader read;
};

std::string_view KindName(Wire::Kind k) {
  switch (k) {
    case Wire::Kind::kNull: return "null";
    case Wire::Kind::kBool: return "a boolean";
    case Wire::Kind::kNumber: return "a number";
    case Wire::Kind::kString: return "a string";
    case Wire::Kind::kArray: return "an array";
    case Wire::Kind::kObject: return "an object";
  }
  return "a value";
}

// For example, "json: cannot read a string as a whole number".
trelvik::Status Mismatch(const Wire& v, std::string_view want) {
  return Fail("json: cannot read " + std::string(KindName(v.kind)) + " as " + std::string(want));
}

// Null stands for an absent object and leaves the record as it was. Each member is found by a
// linear search over the fields. An unknown key fails when strict and is skipped otherwise, a null
// member leaves its field untouched, and a reader's error is wrapped with the key.
trelvik::Status ReadObject(const Wire& v, bool strict, std::initializer_list<Field> fields) {
  if (v.kind == Wire::Kind::kNull) return {};
  if (v.kind != Wire::Kind::kObject) return Mismatch(v, "an object");
  for (const auto& [key, member] : v.members) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      if (strict) return Fail("json: unknown field " + core::Quote(key));
      continue;
    }
    if (member.kind == Wire::Kind::kNull) continue;
    TRY(field->read(member) | Wrap("json: field " + core::Quote(key)));
  }
  return {};
}

Field Text(std::string_view key, std::string& out) {
  return {key, [&out](const Wire& v) -> trelvik::Status {
            if (v.kind != Wire::Kind::kString) return Mismatch(v, "a string");
            out = v.text;
            return {};
          }};
}

// Because ReadObject skips null members, an optional is set only when a non-null value is present;
// absent and null both leave it as it was.
Field Text(std::string_view key, std::optional<std::string>& out) {
  return {key, [&out](const Wire& v) -> trelvik::Status {
            if (v.kind != Wire::Kind::kString) return Mismatch(v, "a string");
            out = v.text;
            return {};
          }};
}

// Only whole numbers that fit in 64 bits are taken, so 1.0 and 1e3 fail.
Field Int(std::string_view key, std::int64_t& out) {
  return {key, [&out](const Wire& v) -> trelvik::Status {
            out = TRY(WholeOf(v));
            return {};
          }};
}

Field Int(std::string_view key, std::optional<std::int64_t>& out) {
  return {key, [&out](const Wire& v) -> trelvik::Status {
            out = TRY(WholeOf(v));
            return {};
          }};
}

Field Bool(std::string_view key, bool& out) {
  return {key, [&out](const Wire& v) -> trelvik::Status {
            if (v.kind != Wire::Kind::kBool) return Mismatch(v, "a boolean");
            out = v.boolean;
            return {};
          }};
}

// Null items become empty strings instead of failing. The list is cleared first, so it holds only
// the items just read.
Field Texts(std::string_view key, std::vector<std::string>& out) {
  return {key, [&out](const Wire& v) -> trelvik::Status {
            if (v.kind != Wire::Kind::kArray) return Mismatch(v, "an array");
            out.clear();
            for (const Wire& item : v.items) {
              std::string s;
              if (item.kind == Wire::Kind::kString) {
                s = item.text;
              } else if (item.kind != Wire::Kind::kNull) {
                return Mismatch(item, "a string");
              }
              out.push_back(std::move(s));
            }
            return {};
          }};
}

// A nested record is read with the same strictness as its parent.
template <class T>
Field Record(std::string_view key, T& out, bool strict) {
  return {key, [&out, strict](const Wire& v) { return Decode(v, out, strict); }};
}

// Decodes into a fresh T and stores it only on success, so a failed nested read leaves the
// optional as it was.
template <class T>
Field Record(std::string_view key, std::optional<T>& out, bool strict) {
  return {key, [&out, strict](const Wire& v) -> trelvik::Status {
            T value;
            TRY(Decode(v, value, strict));
            out = std::move(value);
            return {};
          }};
}

// Any failing item fails the whole list, but the items decoded before it stay in out.
template <class T>
Field Records(std::string_view key, std::vector<T>& out, bool strict) {
  return {key, [&out, strict](const Wire& v) -> trelvik::Status {
            if (v.kind != Wire::Kind::kArray) return Mismatch(v, "an array");
            out.clear();
            for (const Wire& item : v.items) {
              T value;
              TRY(Decode(item, value, strict));
              out.push_back(std::move(value));
            }
            return {};
          }};
}

// An empty optional writes a default-constructed Node under its key, so the key is never omitted.
Node Opt(const std::optional<std::string>& v) { return v ? Node(*v) : Node(); }
Node Opt(const std::optional<std::int64_t>& v) { return v ? Node(*v) : Node(); }
template <class T>
Node OptRecord(const std::optional<T>& v) {
  return v ? Encode(*v) : Node();
}
Node List(const std::vector<std::string>& v) {
  Node out = Node::Array();
  for (const std::string& s : v) out.Push(s);
  return out;
}

}  // namespace

// The parser only views the text, which stays alive until Document returns.
trelvik::Result<Wire> ParseWire(std::string_view text) { return Parser(text).Document(); }

// The integer pattern runs before from_chars, so "1.5" and "1e3" fail as not whole. A value that
// matches but does not fit, such as 9223372036854775808, fails the range check instead.
trelvik::Result<std::int64_t> WholeOf(const Wire& v) {
  if (v.kind != Wire::Kind::kNumber) return std::unexpected(Mismatch(v, "a whole number").error());
  if (!IsInteger(v.text)) return Fail("json: " + v.text + " is not a whole number");
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) {
    return Fail("json: " + v.text + " is out of range for a 64-bit integer");
  }
  return n;
}

// ---- Writers, keys in the contract's order ----

Node Encode(const Ticket& v) {
  Node n = Node::Object();
  n.Set("instance_id", v.InstanceID).Set("organization_id", v.OrganizationID).Set("ticket_id", v.TicketID);
  return n;
}

Node Encode(const Permissions& v) {
  Node n = Node::Object();
  n.Set("edit_source", v.EditSource)
      .Set("run_tests", v.RunTests)
      .Set("merge_source", v.MergeSource)
      .Set("deploy", v.Deploy)
      .Set("grant_access", v.GrantAccess)
      .Set("manage_secrets", v.ManageSecrets)
      .Set("max_runtime_seconds", v.MaxRuntimeSeconds);
  return n;
}

Node Encode(const Work& v) {
  Node n = Node::Object();
  n.Set("version", v.Version)
      .Set("workspace_id", v.WorkspaceID)
      .Set("organization_id", v.OrganizationID)
      .Set("app_id", v.AppID)
      .Set("app_revision", v.AppRevision)
      .Set("owner_id", v.OwnerID)
      .Set("owner_epoch", v.OwnerEpoch)
      .Set("bench_id", v.BenchID)
      .Set("repository", v.Repository)
      .Set("ticket", Encode(v.ticket))
      .Set("work_id", v.WorkID)
      .Set("revision", v.Revision)
      .Set("source_revision", v.SourceRevision)
      .Set("brief_path", v.BriefPath)
      .Set("brief_sha256", v.BriefSHA256)
      .Set("permissions", Encode(v.permissions))
      .Set("expires_at", v.ExpiresAt);
  return n;
}

Node Encode(const Evidence& v) {
  Node n = Node::Object();
  n.Set("source_commit", Opt(v.SourceCommit))
      .Set("merged_pr", Opt(v.MergedPR))
      .Set("tests", v.Tests)
      .Set("result_ref", Opt(v.ResultRef))
      .Set("artifact", v.Artifact)
      .Set("deployment", v.Deployment)
      .Set("outcome", v.Outcome);
  return n;
}

Node Encode(const Execution& v) {
  Node n = Node::Object();
  // Reason, lease_expires_at and evidence are written even when empty, so every dump has all
  // twelve keys and reads back under a strict Decode.
  n.Set("execution_id", v.ExecutionID)
      .Set("work_id", v.WorkID)
      .Set("work_revision", v.WorkRevision)
      .Set("work_digest", v.WorkDigest)
      .Set("bench_id", v.BenchID)
      .Set("state", v.State)
      .Set("reason", Opt(v.Reason))
      .Set("fence", v.Fence)
      .Set("sequence", v.Sequence)
      .Set("server_time", v.ServerTime)
      .Set("lease_expires_at", Opt(v.LeaseExpiresAt))
      .Set("evidence", OptRecord(v.evidence));
  return n;
}

Node Encode(const Dispatch& v) {
  Node n = Node::Object();
  n.Set("execution", Encode(v.execution)).Set("work", Encode(v.work));
  return n;
}

Node Encode(const Bench& v) {
  Node n = Node::Object();
  n.Set("bench_id", v.BenchID)
      .Set("registration_epoch", v.RegistrationEpoch)
      .Set("owner_id", v.OwnerID)
      .Set("organization_id", v.OrganizationID)
      .Set("capabilities", List(v.Capabilities))
      .Set("presence", v.Presence)
      .Set("presence_sequence", v.PresenceSequence)
      .Set("last_seen_at", v.LastSeenAt)
      .Set("server_time", v.ServerTime);
  return n;
}

Node Encode(const PollResult& v) {
  Node n = Node::Object();
  n.Set("dispatch", OptRecord(v.dispatch)).Set("server_time", v.ServerTime);
  return n;
}

Node Encode(const BriefCheck& v) {
  Node n = Node::Object();
  n.Set("check_id", v.CheckID)
      .Set("repository", v.Repository)
      .Set("source_revision", v.SourceRevision)
      .Set("brief_path", v.BriefPath)
      .Set("expires_at", v.ExpiresAt);
  return n;
}

// checks is built first and moved in, so no checks gives an empty array rather than a missing key.
Node Encode(const BriefChecksResult& v) {
  Node checks = Node::Array();
  for (const BriefCheck& c : v.Checks) checks.Push(Encode(c));
  Node n = Node::Object();
  n.Set("checks", std::move(checks)).Set("server_time", v.ServerTime);
  return n;
}

Node Encode(const BriefCheckResult& v) {
  Node n = Node::Object();
  n.Set("check_id", v.CheckID).Set("state", v.State);
  return n;
}

Node Encode(const NoticeResult& v) {
  Node n = Node::Object();
  n.Set("notice_id", v.NoticeID).Set("notification_id", Opt(v.NotificationID)).Set("state", v.State);
  return n;
}

Node Encode(const RegisterRequest& v) {
  Node n = Node::Object();
  n.Set("bench_id", v.BenchID)
      .Set("enrollment_ref", v.EnrollmentRef)
      .Set("link_id", v.LinkID)
      .Set("name", v.Name)
      .Set("capabilities", List(v.Capabilities))
      .Set("idempotency_key", v.IdempotencyKey);
  return n;
}

Node Encode(const PresenceRequest& v) {
  Node n = Node::Object();
  n.Set("registration_epoch", v.RegistrationEpoch).Set("sequence", v.Sequence).Set("presence", v.Presence);
  return n;
}

Node Encode(const PollRequest& v) {
  Node n = Node::Object();
  n.Set("registration_epoch", v.RegistrationEpoch);
  return n;
}

Node Encode(const ClaimRequest& v) {
  Node n = Node::Object();
  n.Set("execution_id", v.ExecutionID).Set("work_digest", v.WorkDigest).Set("idempotency_key", v.IdempotencyKey);
  return n;
}

Node Encode(const BeginRequest& v) {
  Node n = Node::Object();
  n.Set("execution_id", v.ExecutionID)
      .Set("fence", v.Fence)
      .Set("work_digest", v.WorkDigest)
      .Set("idempotency_key", v.IdempotencyKey);
  return n;
}

Node Encode(const EventRequest& v) {
  Node n = Node::Object();
  n.Set("execution_id", v.ExecutionID)
      .Set("fence", v.Fence)
      .Set("sequence", v.Sequence)
      .Set("state", v.State)
      .Set("evidence", OptRecord(v.evidence));
  return n;
}

Node Encode(const ReconcileRequest& v) {
  Node n = Node::Object();
  n.Set("execution_id", v.ExecutionID)
      .Set("fence", v.Fence)
      .Set("observation", v.Observation)
      .Set("journal_sequence", v.JournalSequence)
      .Set("evidence", OptRecord(v.evidence))
      .Set("idempotency_key", v.IdempotencyKey);
  return n;
}

Node Encode(const BriefChecksRequest& v) {
  Node n = Node::Object();
  n.Set("registration_epoch", v.RegistrationEpoch);
  return n;
}

Node Encode(const BriefCheckRequest& v) {
  Node n = Node::Object();
  n.Set("check_id", v.CheckID)
      .Set("outcome", v.Outcome)
      .Set("brief_sha256", Opt(v.BriefSHA256))
      .Set("reason", Opt(v.Reason))
      .Set("idempotency_key", v.IdempotencyKey);
  return n;
}

Node Encode(const NoticeRequest& v) {
  Node n = Node::Object();
  n.Set("notice_id", v.NoticeID)
      .Set("kind", v.Kind)
      .Set("session", v.Session)
      .Set("purpose", Opt(v.Purpose))
      .Set("blocker", v.Blocker)
      .Set("action", v.Action);
  return n;
}

// ---- Readers ----

trelvik::Status Decode(const Wire& v, Ticket& out, bool strict) {
  // Each Decode lists exactly the keys its Encode writes, so a strict read of an encoded record
  // finds no unknown field.
  return ReadObject(v, strict,
                    {Text("instance_id", out.InstanceID), Text("organization_id", out.OrganizationID),
                     Int("ticket_id", out.TicketID)});
}

trelvik::Status Decode(const Wire& v, Permissions& out, bool strict) {
  return ReadObject(v, strict,
                    {Bool("edit_source", out.EditSource), Bool("run_tests", out.RunTests),
                     Bool("merge_source", out.MergeSource), Bool("deploy", out.Deploy),
                     Bool("grant_access", out.GrantAccess), Bool("manage_secrets", out.ManageSecrets),
                     Int("max_runtime_seconds", out.MaxRuntimeSeconds)});
}

// The nested ticket and permissions are read with the same strictness. Decode never calls
// Validate; the caller must.
trelvik::Status Decode(const Wire& v, Work& out, bool strict) {
  return ReadObject(v, strict,
                    {Int("version", out.Version), Text("workspace_id", out.WorkspaceID),
                     Text("organization_id", out.OrganizationID), Text("app_id", out.AppID),
                     Int("app_revision", out.AppRevision), Text("owner_id", out.OwnerID),
                     Int("owner_epoch", out.OwnerEpoch), Text("bench_id", out.BenchID),
                     Text("repository", out.Repository), Record("ticket", out.ticket, strict),
                     Text("work_id", out.WorkID), Int("revision", out.Revision),
                     Text("source_revision", out.SourceRevision), Text("brief_path", out.BriefPath),
                     Text("brief_sha256", out.BriefSHA256), Record("permissions", out.permissions, strict),
                     Int("expires_at", out.ExpiresAt)});
}

trelvik::Status Decode(const Wire& v, Evidence& out, bool strict) {
  return ReadObject(v, strict,
                    {Text("source_commit", out.SourceCommit), Int("merged_pr", out.MergedPR),
                     Text("tests", out.Tests), Text("result_ref", out.ResultRef), Text("artifact", out.Artifact),
                     Text("deployment", out.Deployment), Text("outcome", out.Outcome)});
}

// Only JSON kinds are checked here; the client applies Execution::Validate afterwards to
// operations that return a record.
trelvik::Status Decode(const Wire& v, Execution& out, bool strict) {
  return ReadObject(v, strict,
                    {Text("execution_id", out.ExecutionID), Text("work_id", out.WorkID),
                     Int("work_revision", out.WorkRevision), Text("work_digest", out.WorkDigest),
                     Text("bench_id", out.BenchID), Text("state", out.State), Text("reason", out.Reason),
                     Int("fence", out.Fence), Int("sequence", out.Sequence), Int("server_time", out.ServerTime),
                     Int("lease_expires_at", out.LeaseExpiresAt), Record("evidence", out.evidence, strict)});
}

trelvik::Status Decode(const Wire& v, Dispatch& out, bool strict) {
  return ReadObject(v, strict, {Record("execution", out.execution, strict), Record("work", out.work, strict)});
}

trelvik::Status Decode(const Wire& v, Bench& out, bool strict) {
  return ReadObject(v, strict,
                    {Text("bench_id", out.BenchID), Int("registration_epoch", out.RegistrationEpoch),
                     Text("owner_id", out.OwnerID), Text("organization_id", out.OrganizationID),
                     Texts("capabilities", out.Capabilities), Text("presence", out.Presence),
                     Int("presence_sequence", out.PresenceSequence), Int("last_seen_at", out.LastSeenAt),
                     Int("server_time", out.ServerTime)});
}

// A null or missing dispatch leaves it unset, which is how a poll with no work reads.
trelvik::Status Decode(const Wire& v, PollResult& out, bool strict) {
  return ReadObject(v, strict, {Record("dispatch", out.dispatch, strict), Int("server_time", out.ServerTime)});
}

trelvik::Status Decode(const Wire& v, BriefCheck& out, bool strict) {
  return ReadObject(v, strict,
                    {Text("check_id", out.CheckID), Text("repository", out.Repository),
                     Text("source_revision", out.SourceRevision), Text("brief_path", out.BriefPath),
                     Int("expires_at", out.ExpiresAt)});
}

trelvik::Status Decode(const Wire& v, BriefChecksResult& out, bool strict) {
  return ReadObject(v, strict, {Records("checks", out.Checks, strict), Int("server_time", out.ServerTime)});
}

trelvik::Status Decode(const Wire& v, BriefCheckResult& out, bool strict) {
  return ReadObject(v, strict, {Text("check_id", out.CheckID), Text("state", out.State)});
}

trelvik::Status Decode(const Wire& v, NoticeResult& out, bool strict) {
  return ReadObject(v, strict,
                    {Text("notice_id", out.NoticeID), Text("notification_id", out.NotificationID),
                     Text("state", out.State)});
}

// The optional evidence is read as a nested record with the same strictness, and left unset when
// null or absent.
trelvik::Status Decode(const Wire& v, EventRequest& out, bool strict) {
  return ReadObject(v, strict,
                    {Text("execution_id", out.ExecutionID), Int("fence", out.Fence), Int("sequence", out.Sequence),
                     Text("state", out.State), Record("evidence", out.evidence, strict)});
}

trelvik::Status Decode(const Wire& v, BriefCheckRequest& out, bool strict) {
  return ReadObject(v, strict,
                    {Text("check_id", out.CheckID), Text("outcome", out.Outcome),
                     Text("brief_sha256", out.BriefSHA256), Text("reason", out.Reason),
                     Text("idempotency_key", out.IdempotencyKey)});
}

}  // namespace trelvik::devwork
