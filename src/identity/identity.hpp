#pragma once
// The person's Microsoft sign-in (identity platform v2.0): the authorisation
// code flow with PKCE in the browser and a redirect to a one-shot listener on
// 127.0.0.1, the ID token checked here against the tenant's published keys,
// the result kept sealed through a Store, renewed with the refresh token.
//
// The refresh token, the code and the PKCE verifier are secrets: they go to
// the token endpoint and into the sealed store and nowhere else; no error
// or log line carries them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "core/error.hpp"
#include "identity/store.hpp"

namespace trelvik::identity {

// The sign-in failures callers tell apart.
inline constexpr ErrorKind kNotSetUp{
    "Microsoft sign-in is not set up on this bench: register a native client and run trelvik development setup "
    "--microsoft-client-id <id>"};
inline constexpr ErrorKind kRevoked{"the Microsoft sign-in was revoked or has expired - sign in again"};
inline constexpr ErrorKind kNotSignedIn{"not signed in"};

// The public sign-in origin of Microsoft's identity platform.
inline constexpr std::string_view kDefaultAuthority = "https://login.microsoftonline.com";

// How the requests to the identity platform travel.
struct HttpClient {
  std::string ca_file;                       // trust this file instead of the system's roots (tests)
  std::chrono::milliseconds timeout{30000};  // each request, whole
};

struct Config {
  std::string Authority;  // trailing "/" dropped; empty: kDefaultAuthority
  std::string Tenant;     // trimmed; empty: "organizations"
  std::string ClientID;   // the native client registration's id
  HttpClient HTTP;
  const context::Clock* Now = nullptr;  // none: the system clock
};

// The signed-in person.
struct Session {
  std::string Name;
  std::string Username;
  std::string TenantID;
  std::string ObjectID;
  core::Time Expires;  // the ID token's expiry
  core::Time Checked;  // when this sign-in was last obtained or renewed

  // Wipes the refresh token.
  ~Session();
  Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

 private:
  friend class Provider;
  std::string refresh_token_;
};

namespace detail {
struct TokenAnswer;
}

// A sign-in and how keeping it went: `session` can be set although `status`
// failed (the new sign-in could not be saved; a renewal failed after the
// stored sign-in was read).
struct Outcome {
  std::optional<Session> session;
  Status status;
};

// Shows the authorisation address to the person (opens the browser).
using OpenFn = std::function<Status(const std::string& url)>;

class Provider : public Config {
 public:
  Store* store = nullptr;  // not owned; none: no protected storage here

  // Signs in through the browser: `open` gets the authorisation address;
  // the wait for the redirect ends after `limit` or when `stop` is asked.
  // The new sign-in is saved and returned; when saving it fails, it comes
  // back with the save's failure. A failure before it leaves the stored one
  // as it was, and no session.
  Outcome Login(const OpenFn& open, std::chrono::milliseconds limit, std::stop_token stop = {}) const;

  // The stored sign-in, without any network use or expiry check.
  Result<Session> Current() const;

  // The stored sign-in renewed with its refresh token. `session` is the
  // stored one when the failure came after it was read (except when the
  // renewed sign-in is another user's), the renewed one when only its save
  // failed.
  Outcome Refresh() const;

  // Forgets the stored sign-in; no store is no error.
  Status SignOut() const;

 private:
  // Login up to the new session, before it is saved.
  Result<Session> signIn(const OpenFn& open, std::chrono::milliseconds limit, std::stop_token stop) const;
  Result<Session> accept(const detail::TokenAnswer& answer, std::string_view nonce) const;
  Status save(const Session& s) const;
};

namespace detail {

// `n` bytes from the secure random source, base64url without "=".
Result<std::string> randomURL(size_t n);
// base64url without "=" (RFC 4648's URL-safe alphabet).
std::string base64url(std::string_view bytes);
// Strict base64url without "=": no fill, no other alphabet, no stray bits.
Result<std::string> fromBase64url(std::string_view text);

// The claims of an ID token that this package reads.
struct Claims {
  std::string iss, aud, tid, oid, nonce, name, preferred_username;
  std::int64_t exp = 0;
  std::optional<std::int64_t> nbf;
};
// The payload of an ID token as claims; fails when it does not decode.
Result<Claims> readClaims(std::string_view payload);

// An RSA public key of a published key set.
struct Jwk {
  std::string n, e;  // big-endian bytes
};
// The key with `kid` in a key set document (the "keys" list): the first
// RSA key with that id. Fails with the key-set or missing-key text.
Result<Jwk> findKey(std::string_view document, std::string_view kid);
// Whether `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `text`
// by `key`.
bool verifyRS256(const Jwk& key, std::string_view text, std::string_view signature);

// Checks an ID token against the provider's settings and the key set
// fetched from its authority; the claims when it passes.
Result<Claims> verify(const Provider& p, std::string_view id_token);

// What a request that reached the sign-in's loopback listener says about the
// sign-in whose state is `state`.
struct Redirect {
  enum class Kind {
    kElsewhere,  // not to "/": answered "not found"
    kForeign,    // no answer to this sign-in (another state): ignored
    kDecided,    // this sign-in's answer: `outcome` is the code or why none
  };
  Kind kind = Kind::kElsewhere;
  Result<std::string> outcome;
};
Redirect readRedirect(std::string_view path, std::string_view query, std::string_view state);

// The authorisation address for one sign-in.
std::string authorizeURL(const Provider& p, std::string_view redirect_uri, std::string_view challenge,
                         std::string_view state, std::string_view nonce);

}  // namespace detail
}  // namespace trelvik::identity
