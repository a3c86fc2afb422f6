/*
 * Turns portal answer bodies into values: an error body into an APIError, the requests poll into a
 * RequestList and the "missing" list into project ids. Any id that could end up in a file name or
 * an address must pass ValidID; ids that fail are dropped silently instead of failing the read.
 * ParseRequests reports a malformed shape as an error. ParseMissing never fails and returns what
 * it could read.
 */
#include "portal/answers.hpp"

#include <cstdint>

#include "core/json.hpp"
#include "core/text.hpp"
#include "portal/ids.hpp"

namespace trelvik::portal {

// For example, status 401 with message "revoked" gives "revoked (HTTP 401)".
std::string APIError::Text() const {
  if (!Message.empty()) return Message + " (HTTP " + std::to_string(Status) + ")";
  return "HTTP " + std::to_string(Status);
}

namespace detail {

// A body that does not parse, or that is not an object, yields just the status with an empty Code
// and Message.
APIError ReadAPIError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  if (auto doc = core::json::Document::Parse(body); doc && doc->Root().IsObject()) {
    std::string code, message;
    // A member of another type leaves the field empty, as if missing.
    if (doc->Root().Read("error", code)) e.Code = code;
    if (doc->Root().Read("message", message)) e.Message = message;
  }
  return e;
}

Result<RequestList> ParseRequests(std::string_view body) {
  RequestList out;
  // A body that is empty or only whitespace gives no requests and a PollSeconds of 0.
  if (core::TrimSpace(body).empty()) return out;
  auto doc = core::json::Document::Parse(body);
  if (!doc) return Fail(doc.error().Wrapped("the portal's requests do not read"));
  const core::json::Value root = doc->Root();
  if (!root.IsObject()) return Fail("the portal's requests are not a JSON object");
  if (auto poll = root.Find("pollSeconds"); poll && !poll->IsNull()) {
    auto n = poll->Whole();
    if (!n) return Fail("the portal's pollSeconds is not a whole number");
    // The value is clamped into int range: -5 becomes 0, and anything above INT32_MAX becomes
    // INT32_MAX.
    out.PollSeconds = *n > INT32_MAX ? INT32_MAX : *n < 0 ? 0 : static_cast<int>(*n);
  }
  auto list = root.List("requests");
  if (!list) return Fail(list.error().Wrapped("the portal's requests do not read"));
  // A body with no "requests" member still returns the pollSeconds it read.
  if (!*list) return out;
  for (const core::json::Value& item : (*list)->Items()) {
    Request r;
    if (!item.IsObject()) return Fail("a request of the portal is not a JSON object");
    // A member of the wrong type in any of these fields, such as a numeric id, fails the whole
    // list.
    const std::pair<const char*, std::string*> fields[] = {
        {"id", &r.ID}, {"kind", &r.Kind}, {"session", &r.Session}, {"createdAt", &r.CreatedAt}, {"by", &r.By}};
    for (const auto& [key, into] : fields) {
      if (auto read = item.Read(key, *into); !read) return Fail(read.error().Wrapped("a request of the portal"));
    }
    // An id goes into the answer's address: anything else is not ours to use.
    if (!ValidID(r.ID)) continue;
    out.Requests.push_back(std::move(r));
  }
  return out;
}

// No input is an error here. An unreadable body or a wrong shape gives an empty list, and items
// that are not text are skipped.
std::vector<std::string> ParseMissing(std::string_view body) {
  std::vector<std::string> out;
  auto doc = core::json::Document::Parse(body);
  if (!doc || !doc->Root().IsObject()) return out;
  auto list = doc->Root().List("missing");
  if (!list || !*list) return out;
  for (const core::json::Value& item : (*list)->Items()) {
    auto id = item.Text();
    // The id names a marker file: only plain ids are taken.
    if (id && ValidID(*id)) out.push_back(*id);
  }
  return out;
}

}  // namespace detail
}  // namespace trelvik::portal
