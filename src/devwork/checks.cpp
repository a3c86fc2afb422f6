// Brief checks: the platform asks whether the brief at a commit is
// acceptable on this bench before an owner approves work. Each answer is
// stored in a check record before it is sent, and sent again until the
// server has taken it or the check's deadline passed.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "devwork/canonical.hpp"
#include "devwork/dispatcher.hpp"
#include "portal/redact.hpp"

namespace trelvik::devwork {

using core::json::Node;

namespace {

// How long listing waits after the server refuses it with an error code.
constexpr std::chrono::seconds kListBackoff{60};
// Seconds before expiry within which a check that cannot be made is answered as refused instead of
// being tried again.
constexpr std::int64_t kLastMinute = 60;
// Check records are deleted once they are this far past their deadline.
constexpr std::chrono::hours kKeptAfterDeadline{24};

// Control characters (U+0000-U+001F, U+007F-U+009F) as spaces; an invalid
// byte stays as it is.
std::string SpaceControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // One character at a time; an invalid byte comes through on its own and is kept.
    const std::string_view rune = core::FirstRunes(s, 1);
    const auto c = static_cast<unsigned char>(rune[0]);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F; C2 A0 (no-break space) is above that range
    // and is kept.
    const bool c1 = rune.size() == 2 && c == 0xC2 && static_cast<unsigned char>(rune[1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      out += ' ';
    } else {
      out += rune;
    }
    s.remove_prefix(rune.size());
  }
  return out;
}

}  // namespace

// Control characters become spaces and the ends are trimmed, then characters are counted, not
// bytes. Over the limit, limit - 3 characters are kept, trailing space is trimmed and "..." is
// added, so 200 characters at limit 128 give 125 plus "...". A limit under 3 keeps only the dots.
std::string Clip(std::string_view text, size_t limit) {
  const std::string spaced = SpaceControls(text);
  const std::string_view trimmed = core::TrimSpace(spaced);
  if (core::RuneCount(trimmed) <= limit) return std::string(trimmed);
  const size_t keep = limit >= 3 ? limit - 3 : 0;
  return std::string(core::TrimSpace(core::FirstRunes(trimmed, keep))) + "...";
}

std::string PublicReason(std::string_view text, std::vector<std::string> local_paths) {
  static const re2::RE2 drive(R"re((?i)\b[a-z]:[\\/][^\s"'<>|]*)re");
  static const re2::RE2 unc(R"re(\\\\[^\s"'<>|]+)re");
  static const re2::RE2 unix_path(R"re((^|[\s(\["'])/[^\s"'()\[\]]+)re");
  static const re2::RE2 space(R"re(\s+)re");
  std::string x(text);
  // Longest paths go first, so a clone path under the dev root is replaced before the dev root
  // itself can break it apart.
  std::stable_sort(local_paths.begin(), local_paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& path : local_paths) {
    if (path.empty()) continue;
    const std::string name = core::Base(path);
    // The search resumes after the inserted base name, so a name that contains the path cannot be
    // matched again without end.
    for (size_t at = x.find(path); at != std::string::npos; at = x.find(path, at + name.size())) {
      x.replace(at, path.size(), name);
    }
  }
  // Drive-letter paths, UNC paths and absolute Unix paths become "a local path"; the Unix pattern
  // captures the start, space, bracket or quote before the slash and puts it back through \1.
  re2::RE2::GlobalReplace(&x, drive, "a local path");
  re2::RE2::GlobalReplace(&x, unc, "a local path");
  re2::RE2::GlobalReplace(&x, unix_path, "\\1a local path");
  x = portal::Redact(x);
  x = SpaceControls(x);
  // Runs of white space, including spaces left by control characters, become a single space.
  re2::RE2::GlobalReplace(&x, space, " ");
  x = std::string(core::TrimSpace(x));
  // An empty reason gets a fallback. Every reason ends with a full stop and is clipped to 240
  // characters.
  if (x.empty()) x = "this bench refused the check";
  if (!x.ends_with(".")) x += ".";
  return Clip(x, 240);
}

// ---- Check records ----

bool CheckRecord::Dropped() const { return !State.empty() && State != "verified" && State != "refused"; }

// Pretty-printed with two-space indent and RFC 3339 times; loadCheck reads back exactly these
// keys.
std::string CheckRecord::Text() const {
  Node n = Node::Object();
  n.Set("check_id", CheckID)
      .Set("repository", Repository)
      .Set("source_revision", SourceRevision)
      .Set("brief_path", BriefPath)
      .Set("deadline", Rfc3339(Deadline))
      .Set("request", Encode(Request))
      .Set("sent", Sent)
      .Set("state", State)
      .Set("updated", Rfc3339(Updated));
  return n.Dump(2);
}

trelvik::Status CheckRecord::save(const std::string& dev_root, Time now) {
  // Updated is stamped before writing, so CheckRecords orders records by their last save.
  Updated = now;
  return WriteDurable(checkPath(dev_root, CheckID), Text());
}

std::string checksDir(const std::string& dev_root) { return core::Join(Dir(dev_root), "checks"); }

std::string checkPath(const std::string& dev_root, std::string_view check_id) {
  // The file name is the first 32 hex characters of the id's SHA-256, so any id maps to a
  // fixed-length name.
  return core::Join(checksDir(dev_root), hexSHA256(check_id).substr(0, 32) + ".json");
}

// Null members keep their defaults and unknown keys are ignored. A member of the wrong type, an
// unreadable time or request, or a missing check id rejects the whole file, and CheckRecords then
// skips it.
std::optional<CheckRecord> loadCheck(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = ParseWire(*text);
  if (!v || v->kind != Wire::Kind::kObject) return std::nullopt;
  CheckRecord r;
  for (const auto& [key, m] : v->members) {
    if (m.kind == Wire::Kind::kNull) continue;
    const bool is_text = m.kind == Wire::Kind::kString;
    auto time_of = [&](Time& out) {
      auto t = is_text ? ParseRfc3339(m.text) : std::nullopt;
      if (t) out = *t;
      return t.has_value();
    };
    bool ok = true;
    // The comma operator sets ok from the type check and assigns the text either way.
    if (key == "check_id") ok = is_text, r.CheckID = m.text;
    else if (key == "repository") ok = is_text, r.Repository = m.text;
    else if (key == "source_revision") ok = is_text, r.SourceRevision = m.text;
    else if (key == "brief_path") ok = is_text, r.BriefPath = m.text;
    else if (key == "state") ok = is_text, r.State = m.text;
    else if (key == "deadline") ok = time_of(r.Deadline);
    else if (key == "updated") ok = time_of(r.Updated);
    else if (key == "request") ok = Decode(m, r.Request, false).has_value();
    else if (key == "sent") {
      auto n = WholeOf(m);
      ok = n.has_value();
      if (n) r.Sent = *n;
    }
    if (!ok) return std::nullopt;
  }
  if (r.CheckID.empty()) return std::nullopt;
  return r;
}

// A checks folder that cannot be opened gives an empty list; the records come back oldest update
// first.
std::vector<CheckRecord> CheckRecords(const std::string& dev_root) {
  std::vector<CheckRecord> out;
  auto folder = core::Folder::Open(checksDir(dev_root));
  if (!folder) return out;
  for (const auto& e : folder->Entries()) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    if (auto r = loadCheck(core::Join(folder->path(), e.name))) out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CheckRecord& a, const CheckRecord& b) { return a.Updated < b.Updated; });
  return out;
}

// ---- The dispatcher's pass of brief checks ----

std::vector<std::string> Dispatcher::localPaths() const {
  // The dev root and, when Local is a devwork::Local with a bench, each repository's clone path;
  // PublicReason strips these from refusal reasons.
  std::vector<std::string> paths{DevRoot};
  if (const auto* local = dynamic_cast<const devwork::Local*>(Local.get()); local && local->Bench) {
    for (const auto& row : local->Bench->Repos) {
      if (row) paths.push_back(row->AbsPath);
    }
  }
  return paths;
}

void Dispatcher::attestFail(const std::string& message) {
  // Logs each distinct message once; an empty message clears the last one, so the same error is
  // logged again after a success.
  if (!message.empty() && message != attestErr_) logf(message);
  attestErr_ = message;
}

// Runs only when Local also implements Attester, and not before the listing backoff has passed.
// Each listed check is answered against the server's time. Then stored records are swept: those a
// day past their deadline are deleted, and unlisted ones are resent if they have no state yet,
// were sent before and are still in time.
void Dispatcher::attest(const Config& cfg) {
  auto* attester = dynamic_cast<Attester*>(Local.get());
  if (attester == nullptr) return;
  if (now() < attestAfter_) return;
  auto list = API->BriefChecks(cfg.RegistrationEpoch);
  if (!list) {
    // Only an error carrying a code starts the backoff; an error without a code lets the next step
    // list again.
    if (!CodeOf(list.error()).empty()) attestAfter_ = now() + kListBackoff;
    attestFail("brief checks: " + list.error().message);
    return;
  }
  attestFail("");
  std::set<std::string> listed;
  for (const BriefCheck& c : list->Checks) {
    listed.insert(c.CheckID);
    answer(*attester, c, list->ServerTime);
  }
  const Time t = now();
  for (CheckRecord& r : CheckRecords(DevRoot)) {
    if (t > r.Deadline + kKeptAfterDeadline) {
      std::remove(checkPath(DevRoot, r.CheckID).c_str());
      continue;
    }
    // Listed checks were already resent by answer, so they are skipped here to avoid sending twice
    // in one pass.
    if (!listed.contains(r.CheckID) && r.State.empty() && r.Sent > 0 && t < r.Deadline) sendCheck(r);
  }
}

void Dispatcher::answer(Attester& attester, const BriefCheck& c, std::int64_t server_time) {
  if (!IsID(c.CheckID)) return;
  // A stored record means the brief was already proved: its answer is resent unless the server
  // dropped it, and it is never proved again.
  if (auto stored = loadCheck(checkPath(DevRoot, c.CheckID))) {
    if (!stored->Dropped()) sendCheck(*stored);
    return;
  }
  if (c.ExpiresAt <= server_time) return;
  CheckRecord r;
  r.CheckID = c.CheckID;
  r.Repository = c.Repository;
  r.SourceRevision = c.SourceRevision;
  r.BriefPath = c.BriefPath;
  // The remaining time is measured on the server's clock and added to the local one, so clock skew
  // does not shift the deadline. An expiry 600 seconds past the server time gives now + 600 s.
  r.Deadline = now() + std::chrono::seconds(c.ExpiresAt - server_time);
  r.Request.CheckID = c.CheckID;
  r.Request.IdempotencyKey = IdempotencyKey("brief-check", c.CheckID);
  auto verified = checkOne(attester, c);
  if (verified) {
    r.Request.Outcome = "verified";
    r.Request.BriefSHA256 = verified->SHA256;
  } else if (IsRefusal(verified.error())) {
    r.Request.Outcome = "refused";
    r.Request.Reason = PublicReason(verified.error().message, localPaths());
  } else if (c.ExpiresAt - server_time > kLastMinute) {
    attestFail("brief check " + c.CheckID + ": " + verified.error().message);
    return;
  } else {
    r.Request.Outcome = "refused";
    r.Request.Reason =
        PublicReason("this bench could not make the check: " + verified.error().message, localPaths());
  }
  // The answer is stored before it is sent so that it can be sent again later; if storing fails,
  // nothing is sent.
  if (auto saved = r.save(DevRoot, now()); !saved) {
    attestFail(saved.error().message);
    return;
  }
  logf("brief check " + c.CheckID + ": " + r.Request.Outcome);
  sendCheck(r);
}

trelvik::Result<Brief> Dispatcher::checkOne(Attester& attester, const BriefCheck& c) {
  // Repository, revision and brief path are checked here, and a bad one becomes a refusal without
  // reaching the attester.
  if (!IsRepo(c.Repository) || c.Repository.size() > 201) {
    return std::unexpected(devwork::refuse("the check does not name a repository as owner/name"));
  }
  if (!IsCommit(c.SourceRevision)) return std::unexpected(devwork::refuse("the check's source revision is not a full commit"));
  if (!BriefSession(c.BriefPath) || c.BriefPath.size() > 240) {
    return std::unexpected(devwork::refuse("the check's brief path is not docs/briefs/<name>.md"));
  }
  return attester.CheckBrief(c.Repository, c.SourceRevision, c.BriefPath, "");
}

void Dispatcher::sendCheck(CheckRecord& r) {
  auto answer = API->BriefCheck(r.Request);
  // Every attempt is counted, whether or not the server took it.
  ++r.Sent;
  if (answer) {
    // An answer for another check leaves State empty, so the record is sent again.
    if (answer->CheckID != r.CheckID) {
      attestFail("brief check " + r.CheckID + ": the answer names another check");
    } else {
      r.State = answer->State;
    }
  } else {
    const std::string code = CodeOf(answer.error());
    // These codes, and errors without a code, leave State empty so attest resends; any other code
    // is stored as the state, which makes Dropped true and stops resending.
    if (code.empty() || code == "rate_limited" || code == "unavailable" || code == "verification_required") {
      attestFail("brief check " + r.CheckID + ": " + answer.error().message);
    } else {
      r.State = code;
    }
  }
  (void)r.save(DevRoot, now());
}

}  // namespace trelvik::devwork
