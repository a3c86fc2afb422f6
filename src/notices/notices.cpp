/*
 * Keeps notices as one JSON file each in the bench layout's notices folder and delivers each one
 * to a list of channels, retrying failures on a fixed back-off. Raise redacts a notice's texts;
 * for a key already stored it only retries the stored copy, and for a new one it stamps the time,
 * marks each present channel pending, writes the file, then makes the first attempts. retry sends
 * to each channel whose delivery is due, counts the attempt, records the outcome and rewrites the
 * file when anything was tried. Retry does that for every stored file, and List reads them newest
 * first; files that fail to read are skipped.
 */
#include "notices/notices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/terminal.hpp"
#include "portal/redact.hpp"

namespace trelvik::notices {

namespace json = core::json;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDesktopName = "desktop";
constexpr std::string_view kQuenloChatName = "quenlo-chat";
// The detail stored when the chat channel has no transport.
constexpr std::string_view kNoTransport =
    "Quenlo personal chat: no transport is configured on this bench";

// How long a failed delivery waits after its first, second and third
// attempt; the fourth failure gives up.
constexpr std::array<std::chrono::seconds, 3> kBackoff = {60s, 300s, 1800s};

// Times are RFC 3339 in UTC with as many fraction digits as needed; the
// zero time is written as the first instant of year 1.
constexpr std::string_view kWriteLayout = "2006-01-02T15:04:05.999999999Z07:00";
// The zero-time text fits this layout but does not parse into a Time; parseTime handles it by
// fields.
constexpr std::string_view kReadLayout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Month-day and hour:minute, used for Line in local time.
constexpr std::string_view kLineLayout = "01-02 15:04";

// ---- delivery states ------------------------------------------------------

bool due(const Delivery& d, Time now) {
  // Pending is always due and failed only once now reaches Next; every other status is never sent
  // again.
  return d.Status == kPending || (d.Status == kFailed && now >= d.Next);
}

// Records the outcome of one send in the delivery whose attempt was just
// counted. Texts that come back from a channel are redacted, except the
// not-configured ones, which this program writes itself.
void record(Delivery& d, const SendResult& sent, Time now) {
  // Cleared first so that only a failure that will be retried carries a next time.
  d.Next = Time{};
  if (sent) {
    d.Status = kDelivered;
    d.Detail.clear();
    return;
  }
  const SendError& error = sent.error();
  // A channel's answer sets whatever status it names, so it is retried only when that status is
  // pending or failed.
  if (const auto* answer = std::get_if<Answer>(&error)) {
    d.Status = answer->Status;
    d.Detail = portal::Redact(answer->Detail);
    return;
  }
  // Not configured is final, and its detail stays as written.
  if (const auto* off = std::get_if<detail::notConfigured>(&error)) {
    d.Status = kNotDelivered;
    d.Detail = off->text;
    return;
  }
  d.Detail = portal::Redact(Text(error));
  // With three steps, failures on attempts 1, 2 and 3 wait 60 s, 300 s and 1800 s; a fourth
  // failure gives up. max(…, 1) keeps an attempt count of 0 from indexing before the array.
  if (d.Attempts <= static_cast<int>(kBackoff.size())) {
    d.Status = kFailed;
    d.Next = now + kBackoff[std::max(d.Attempts, 1) - 1];
  } else {
    d.Status = kGaveUp;
  }
}

// ---- JSON -----------------------------------------------------------------

std::string timeText(Time t) {
  // The zero time bypasses the formatter and writes as the fixed first instant of year 1.
  if (t == Time{}) return std::string(kZeroTimeText);
  return core::Format(t, kWriteLayout, core::Zone::Utc());
}

Result<Time> parseTime(const std::string& text) {
  if (auto t = core::Parse(kReadLayout, text)) return *t;
  // The zero time (year 1) lies outside what a Time holds.
  if (auto fields = core::ParseFields(kReadLayout, text)) {
    const core::Civil& c = fields->civil;
    const bool first_instant = c.year == 1 && c.month == 1 && c.day == 1 && c.hour == 0 &&
                               c.minute == 0 && c.second == 0 && c.nanosecond == 0;
    // Only every field at the first instant, with no offset or offset 0, maps back to Time{}, so
    // the text timeText writes for the zero time reads back as the zero time.
    if (first_instant && fields->offset.value_or(0) == 0) return Time{};
  }
  return Fail("notice: bad time " + core::Quote(text));
}

// Every text goes through core::ToValidUtf8 before it enters the JSON.
std::string valid(const std::string& s) { return core::ToValidUtf8(s); }

json::Node encodeDelivery(const Delivery& d) {
  json::Node j = json::Node::Object();
  j.Set("status", valid(d.Status));
  // An empty detail is left out; decoding then leaves it empty, so it reads back the same.
  if (!d.Detail.empty()) j.Set("detail", valid(d.Detail));
  j.Set("attempts", d.Attempts).Set("last", timeText(d.Last)).Set("next", timeText(d.Next));
  return j;
}

// Decoding reads what it knows and ignores the rest; a known key with a
// value of the wrong type makes the file unreadable, and null leaves the
// field as it is.
Wrap inNotice() { return Wrap("notice"); }

// A missing or null key leaves out unchanged; a string that does not parse fails the read.
Status readTime(const json::Value& obj, std::string_view key, Time& out) {
  std::optional<std::string> text;
  TRY(obj.Read(key, text) | inNotice());
  if (text) out = TRY(parseTime(*text));
  return {};
}

Result<Delivery> decodeDelivery(const json::Value& j) {
  Delivery d;
  // A null delivery reads as a default Delivery.
  if (j.IsNull()) return d;
  if (!j.IsObject()) return Fail("notice: a delivery is not an object");
  TRY(j.Read("status", d.Status) | inNotice());
  TRY(j.Read("detail", d.Detail) | inNotice());
  TRY(j.Read("attempts", d.Attempts) | inNotice());
  TRY(readTime(j, "last", d.Last));
  TRY(readTime(j, "next", d.Next));
  return d;
}

}  // namespace

// ---- errors ---------------------------------------------------------------

detail::notConfigured NotConfigured(std::string text) { return {std::move(text)}; }

detail::notConfigured ErrNotConfigured() { return NotConfigured("not configured on this bench"); }

// Joins as "status: detail".
std::string Answer::Text() const { return Status + ": " + Detail; }

bool IsNotConfigured(const SendError& error) {
  return std::holds_alternative<detail::notConfigured>(error);
}

std::string Text(const SendError& error) {
  struct Visit {
    std::string operator()(const Error& e) const { return e.message; }
    std::string operator()(const Answer& a) const { return a.Text(); }
    std::string operator()(const detail::notConfigured& n) const { return n.text; }
  };
  return std::visit(Visit{}, error);
}

// ---- channels -------------------------------------------------------------

std::string Desktop::Name() const { return std::string(kDesktopName); }

SendResult Desktop::Send(const Notice& notice) {
  // A switched-off desktop channel reports not configured with the generic text.
  if (Off) return std::unexpected(ErrNotConfigured());
  // Whether the machine showed it is not knowable in a useful way; the
  // notification was handed over, and that is the delivery.
  effects::Notify("Bench " + Bench,
                  notice.Session + " \u2014 " + notice.Blocker + " \u2014 " + notice.Action);
  return {};
}

std::string QuenloChat::Name() const { return std::string(kQuenloChatName); }

SendResult QuenloChat::Send(const Notice& notice) {
  // Without a transport the fixed text is the error; with one, the transport's result is passed
  // through as it comes, with the notice key as the message ID.
  if (!Transport) return std::unexpected(NotConfigured(std::string(kNoTransport)));
  return Transport->Send(QuenloMessage{
      .ID = notice.Key,
      .Kind = notice.Kind,
      .Bench = notice.Bench,
      .Session = notice.Session,
      .Purpose = notice.Purpose,
      .Blocker = notice.Blocker,
      .Action = notice.Action,
  });
}

ChannelList Channels(const std::string& bench, bool off, std::shared_ptr<QuenloTransport> chat) {
  // Desktop comes first and chat second, the order in which retry sends.
  return {std::make_shared<Desktop>(bench, off), std::make_shared<QuenloChat>(std::move(chat))};
}

// ---- notices --------------------------------------------------------------

std::string Notice::Line() const {
  std::vector<std::string> parts;
  for (const auto& [name, d] : Sent) {
    std::string part = name + " " + d.Status;
    // Detail is shown only for deliveries not yet made, e.g. "desktop delivered; quenlo-chat
    // failed (detail)".
    if (!d.Detail.empty() && d.Status != kDelivered) part += " (" + d.Detail + ")";
    parts.push_back(std::move(part));
  }
  return fmt::format("{}  {}: {} \u2014 {} [{}]", core::Format(Created, kLineLayout, core::Zone::Local()),
                     Session, Blocker, Action, core::JoinWords(parts, "; "));
}

// Joins the three parts with "|": Key("s", "k", "x") is "s|k|x".
std::string Key(std::string_view session, std::string_view kind, std::string_view scope) {
  return fmt::format("{}|{}|{}", session, kind, scope);
}

std::string Dir(const std::string& coding_folder) {
  return benchfile::Layout(coding_folder).Notices();
}

Result<bool> Raise(const std::string& coding_folder, Notice notice, const ChannelList& channels,
                   Time now) {
  // The texts are redacted before anything is sent or written; the key is not, since only its hash
  // reaches the file name.
  notice.Session = portal::Redact(notice.Session);
  notice.Purpose = portal::Redact(notice.Purpose);
  notice.Blocker = portal::Redact(notice.Blocker);
  notice.Action = portal::Redact(notice.Action);
  const std::string path = detail::pathFor(coding_folder, notice.Key);

  // A stored notice wins: the new texts are dropped and the stored copy retried. A file that fails
  // to read counts as absent and is written over.
  if (auto stored = detail::read(path)) {
    detail::retry(path, *stored, channels, now);
    return false;
  }

  notice.Created = now;
  notice.Sent.clear();
  for (const auto& channel : channels) {
    // Null channels get no entry, and channels sharing a name share one.
    if (channel) notice.Sent[channel->Name()] = Delivery{.Status = std::string(kPending)};
  }
  // Written before any send, so a stop mid-send leaves pending deliveries for Retry to pick up.
  TRY(detail::write(path, notice));
  detail::retry(path, notice, channels, now);
  return true;
}

void Retry(const std::string& coding_folder, const ChannelList& channels, Time now) {
  // Files that fail to read are skipped here and in List.
  for (const std::string& path : detail::files(coding_folder)) {
    if (auto notice = detail::read(path)) detail::retry(path, *notice, channels, now);
  }
}

std::vector<Notice> List(const std::string& coding_folder) {
  std::vector<Notice> out;
  for (const std::string& path : detail::files(coding_folder)) {
    if (auto notice = detail::read(path)) out.push_back(std::move(*notice));
  }
  // Newest Created first; stable_sort keeps equal times in file-name order, which follows the
  // hash.
  std::stable_sort(out.begin(), out.end(),
                   [](const Notice& a, const Notice& b) { return a.Created > b.Created; });
  return out;
}

namespace detail {

std::string pathFor(const std::string& coding_folder, std::string_view key) {
  // Names the file by a hash of the key, so the key's characters never reach the path.
  return core::Join(Dir(coding_folder), core::Sha256Hex(key, 12) + ".json");
}

void retry(const std::string& path, Notice& notice, const ChannelList& channels, Time now) {
  bool tried = false;
  for (const auto& channel : channels) {
    if (!channel) continue;
    const auto it = notice.Sent.find(channel->Name());
    // A channel with no entry in Sent, such as one added after Raise, is never sent to.
    if (it == notice.Sent.end() || !due(it->second, now)) continue;
    tried = true;
    const SendResult sent = channel->Send(notice);
    Delivery& d = it->second;
    // The attempt is counted before record, which reads Attempts to pick the back-off.
    d.Attempts++;
    d.Last = now;
    record(d, sent, now);
  }
  // A failed write is ignored; the file then keeps its earlier state, so a later Retry may send
  // again.
  if (tried) (void)write(path, notice);
}

std::vector<std::string> files(const std::string& coding_folder) {
  auto folder = core::Folder::Open(Dir(coding_folder));
  if (!folder) return {};
  std::vector<std::string> names;
  for (const auto& entry : folder->Entries()) {
    // Only plain files ending in ".json" count, so leftovers with the ".tmp" suffix write uses are
    // skipped.
    if (!entry.is_dir && entry.name.ends_with(".json")) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(core::Join(folder->path(), name));
  return paths;
}

Result<Notice> read(const std::string& path) {
  const std::string text = TRY(core::ReadFile(path));
  auto notice = decode(text);
  // The error names the file it came from.
  if (!notice) return Fail(path + ": " + notice.error().message);
  return notice;
}

Status write(const std::string& path, const Notice& notice) {
  // Creates the notices folder on the first write; the file goes through ReplaceFile with a ".tmp"
  // temporary suffix and mode 0644.
  TRY(core::MakeDirs(core::Dir(path), 0755));
  core::ReplaceOptions options;
  options.temp_suffix = ".tmp";
  options.mode = 0644;
  return core::ReplaceFile(path, encode(notice), options);
}

// bench and purpose are left out when empty; Dump(2) indents by two.
std::string encode(const Notice& n) {
  json::Node j = json::Node::Object();
  j.Set("key", valid(n.Key)).Set("session", valid(n.Session));
  if (!n.Bench.empty()) j.Set("bench", valid(n.Bench));
  j.Set("kind", valid(n.Kind));
  if (!n.Purpose.empty()) j.Set("purpose", valid(n.Purpose));
  j.Set("blocker", valid(n.Blocker)).Set("action", valid(n.Action)).Set("created", timeText(n.Created));
  json::Node deliveries = json::Node::Object();
  for (const auto& [name, d] : n.Sent) deliveries.Set(valid(name), encodeDelivery(d));
  j.Set("deliveries", std::move(deliveries));
  return j.Dump(2);
}

Result<Notice> decode(std::string_view text) {
  const auto doc = json::Document::Parse(text);
  if (!doc) return Fail("notice: not JSON");
  const json::Value j = doc->Root();
  if (!j.IsObject()) return Fail("notice: not a JSON object");
  Notice n;
  TRY(j.Read("key", n.Key) | inNotice());
  TRY(j.Read("session", n.Session) | inNotice());
  TRY(j.Read("bench", n.Bench) | inNotice());
  TRY(j.Read("kind", n.Kind) | inNotice());
  TRY(j.Read("purpose", n.Purpose) | inNotice());
  TRY(j.Read("blocker", n.Blocker) | inNotice());
  TRY(j.Read("action", n.Action) | inNotice());
  TRY(readTime(j, "created", n.Created));
  // A missing deliveries object leaves Sent empty; one delivery that fails to decode fails the
  // whole file.
  const auto deliveries = TRY(j.Object("deliveries") | inNotice());
  if (deliveries) {
    for (const auto& [name, value] : deliveries->Members()) n.Sent[name] = TRY(decodeDelivery(value));
  }
  return n;
}

}  // namespace detail
}  // namespace trelvik::notices
