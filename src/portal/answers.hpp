#pragma once
// Readers of what the portal answers, kept apart from the exchanges so that
// they can be fed anything: every id or name the portal hands over is
// checked here before it may go into a file name or an address.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::portal {

// A portal answer whose status is not 2xx.
struct APIError {
  int Status = 0;
  std::string Code;     // the answer's "error" member
  std::string Message;  // the answer's "message" member
  // "<message> (HTTP <status>)", or "HTTP <status>" without a message.
  std::string Text() const;
};

// One request of the person, as the portal lists it.
struct Request {
  std::string ID;
  std::string Kind;
  std::string Session;
  std::string CreatedAt;
  std::string By;
};

namespace detail {

// Reads an error answer's body into an APIError with `status`.
APIError ReadAPIError(int status, std::string_view body);

// The answer of GET /bench/requests. Requests whose id does not pass
// ValidID are left out.
struct RequestList {
  std::vector<Request> Requests;
  int PollSeconds = 0;
};
Result<RequestList> ParseRequests(std::string_view body);

// The project ids of the answer's "missing" that pass ValidID.
std::vector<std::string> ParseMissing(std::string_view body);

}  // namespace detail
}  // namespace trelvik::portal
