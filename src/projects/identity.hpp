#pragma once
// The GitHub identity of the person signed in to gh on this machine:
// "github:" followed by the numeric account id. The login name comes from
// gh's hosts.yml (read only); the last verified account is cached for a
// week in `identity.md` of the bench's `.bench` folder; otherwise GitHub is
// asked through gh.

#include <optional>
#include <string>

#include "context/context.hpp"
#include "core/error.hpp"
#include "nativecall/nativecall.hpp"

namespace trelvik::projects {

// The prefix of every identity text.
inline constexpr std::string_view kIdentityPrefix = "github:";

// The login under GitHub's host in gh's hosts.yml, or "".
std::string GhLogin();

// The cached account id (as stored) while the cache in `codingFolder` is
// valid for the current gh login at the clock's time, else "".
std::string CachedIdentity(const std::string& codingFolder, const context::Clock& clock);

// Records `accountId` as verified at the clock's time for the current gh
// login. Does nothing without a login, coding folder or id; failures are
// ignored.
void RememberIdentity(const std::string& codingFolder, const std::string& accountId, const context::Clock& clock);

// What IdentityCall found: exactly one of the two is set.
struct IdentityStart {
  std::string Known;                         // "github:<id>" from a valid cache
  std::optional<nativecall::Call> Pending;   // the gh question, running in the background
};

// The cached identity when valid at the clock's time; otherwise starts
// asking gh in the background.
IdentityStart IdentityCall(const std::string& codingFolder, const context::Clock& clock);

// "github:<id>" from the background call's answer, or from asking gh now
// when there is no call; fails when gh cannot answer with an account id.
Result<std::string> VerifiedIdentity(const std::optional<nativecall::Call>& call);

namespace detail {
// The identity cache file of a coding folder.
std::string identityFile(const std::string& codingFolder);
}  // namespace detail

}  // namespace trelvik::projects
