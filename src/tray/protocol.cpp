/*
 * Writes menu messages as JSON lines, decodes the app's lines into Inbound, and splits a
 * descriptor's bytes into lines within a limit. LineReader::Next first tries take on the buffer.
 * After the end it hands back any unterminated remainder, and otherwise it waits on poll when
 * given a wake descriptor, then reads a capped chunk and tries again.
 */
#include "tray/protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.hpp"

namespace trelvik::tray {

std::string EncodeMenu(const MenuMessage& menu) {
  using core::json::Node;
  Node items = Node::Array();
  for (const Item& it : menu.Items) {
    Node row = Node::Object();
    row.Set("id", it.ID).Set("label", it.Label).Set("checked", it.Checked).Set("disabled", it.Disabled);
    row.Set("separator", it.Separator);
    items.Push(std::move(row));
  }
  Node msg = Node::Object();
  msg.Set("type", menu.Type).Set("tooltip", menu.Tooltip).Set("items", std::move(items));
  return msg.Dump() + "\n";
}

std::optional<Inbound> Decode(std::string_view line) {
  Result<core::json::Document> doc = core::json::Document::Parse(line);
  if (!doc) return std::nullopt;
  const core::json::Value root = doc->Root();
  if (!root.IsObject()) return std::nullopt;
  Inbound in;
  bool any = false;
  if (std::optional<core::json::Value> act = root.Find("act"); act && !act->IsNull()) {
    Result<std::int64_t> id = act->Whole();
    if (!id) return std::nullopt;
    in.Act = *id;
    any = true;
  }
  if (std::optional<core::json::Value> sd = root.Find("shutdown"); sd && !sd->IsNull()) {
    Result<std::string> text = sd->Text();
    if (!text) return std::nullopt;
    in.Shutdown = std::move(*text);
    // An empty shutdown text does not count as a key, so {"shutdown":""} alone is skipped.
    any = any || !in.Shutdown.empty();
  }
  if (!any) return std::nullopt;
  return in;
}

std::optional<LineReader::Got> LineReader::take(std::string& line) {
  // The search resumes at scanned_, so bytes already known to hold no line feed are not scanned
  // again.
  const std::size_t lf = buf_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buf_.size();
    // A line without its line feed that already holds more than the limit
    // can never become a line that is read.
    if (buf_.size() > limit_) return Got::kTooLong;
    return std::nullopt;
  }
  // lf is the line length including any '\r', so the limit is checked before the carriage return
  // is dropped.
  if (lf > limit_) return Got::kTooLong;
  line.assign(buf_, 0, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  buf_.erase(0, lf + 1);
  scanned_ = 0;
  return Got::kLine;
}

LineReader::Got LineReader::Next(std::string& line, int wake) {
  for (;;) {
    if (std::optional<Got> got = take(line)) {
      // The buffer is left as it is, so later calls return kTooLong again.
      if (*got == Got::kTooLong) ended_ = true;
      return *got;
    }
    // The remainder is at most limit bytes, since take returns kTooLong for anything longer.
    if (ended_) {
      if (buf_.empty()) return Got::kEnd;
      line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Got::kLine;
    }
    if (wake >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        continue;
      }
      // Wake readiness ends the wait even when fd_ also has data.
      if (fds[1].revents != 0) return Got::kEnd;
    }
    char chunk[16384];
    // Never hold more than one line past the limit.
    const std::size_t room = std::min(sizeof chunk, limit_ + 2 - std::min(buf_.size(), limit_ + 1));
    const ssize_t n = ::read(fd_, chunk, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace trelvik::tray
