#pragma once
// The person's requests carried out at the bench: drop, retry and queue go
// to a one-shot launcher child with that reply, exactly as if typed at the
// bench; stop ends the session's tool and runner and records it stopped;
// status answers with the session's status report.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "portal/status.hpp"

namespace trelvik::portal {

// The answer to one request.
struct Answer {
  bool OK = false;
  std::string Message;          // what happened, or why nothing did
  std::optional<Status> Report;  // only for "status"

  // {"ok":..,"message":..,"status":..}; message and status left out when
  // empty or absent.
  std::string JSON() const;
};

// How long a launcher child may take.
inline constexpr std::chrono::seconds kReplyLimit{180};

namespace detail {

// Whether `name` may be handed to the launcher as a session: four to six
// digits, "_", a letter or digit, then letters, digits, "_", "." or "-".
bool ReplyNameOK(std::string_view name);

// The answer text of a launcher child's output: its last 30 lines that
// are not trailing blanks, each plain and at most 300 characters, trimmed,
// redacted, and at most the last 4000 characters after a leading "…".
std::string ReplyText(std::string_view output);

// A duration as minutes and seconds: "3m0s", "45s".
std::string Duration(std::chrono::seconds d);

}  // namespace detail
}  // namespace trelvik::portal
