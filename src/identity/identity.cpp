/*
 * Signs a person in through the browser, keeps the sign-in in a Store and renews it. signIn opens
 * a loopback listener, makes a PKCE verifier and challenge, a state and a nonce, passes the
 * authorisation address to the caller's open function, then waits on a shared handover until the
 * listener's callback delivers the redirect's code. Token exchanges that code, or a stored refresh
 * token, at the token endpoint. accept runs verify on the returned ID token and builds a Session,
 * which save writes as JSON. Current reads that JSON back and checks it. Codes, verifiers and
 * tokens live in Wiped or cleansed buffers, so their bytes are overwritten when they are released.
 */
#include "identity/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <re2/re2.h>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/query.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "effects/download.hpp"
#include "identity/loopback.hpp"

namespace trelvik::identity {

namespace detail {
// The token endpoint's answer.
struct TokenAnswer {
  std::string id_token, refresh_token, error;
  TokenAnswer() = default;
  // Copying is deleted so the refresh token has a single owner, and that owner's destructor
  // overwrites the bytes before the string frees them.
  TokenAnswer(const TokenAnswer&) = delete;
  TokenAnswer& operator=(const TokenAnswer&) = delete;
  TokenAnswer(TokenAnswer&& o) noexcept = default;
  ~TokenAnswer() {
    if (!refresh_token.empty()) OPENSSL_cleanse(refresh_token.data(), refresh_token.size());
  }
};
}  // namespace detail

namespace {

// offline_access is what makes the endpoint return a refresh token; accept refuses an answer that
// has none.
constexpr std::string_view kScope = "openid profile offline_access";
// Caps each response body at 1 MiB (1048576 bytes). It is applied through Request to both the
// token and the key-set calls.
constexpr std::uint64_t kBodyCap = 1048576;
// Passed to the listener's Serve as the limit for reading a request's headers.
constexpr auto kHeaderLimit = std::chrono::seconds(10);
// Clock tolerance in seconds. verify accepts exp > now-300 and nbf <= now+300, so exp = now-299
// passes and exp = now-300 fails.
constexpr std::int64_t kSkew = 300;
// How the stored document writes its times: RFC 3339 with up to nine
// fraction digits, in the machine's zone.
constexpr std::string_view kStampLayout = "2006-01-02T15:04:05.999999999Z07:00";

// Pages the loopback listener returns to the browser; kFailedPage serves both stray requests and
// sign-ins that were refused.
constexpr std::string_view kSignedInPage =
    "<!doctype html><title>Trelvik</title><p>Signed in to Trelvik. You can close this window.</p>";
constexpr std::string_view kFailedPage =
    "<!doctype html><title>Trelvik</title><p>Trelvik sign-in did not finish. You can close this window.</p>";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The error's text is the kind's own name, so callers can tell it apart with Is and can show it as
// it stands.
Error KindError(const ErrorKind& kind) { return Error(kind, std::string(kind.name)); }

// Matches the 8-4-4-4-12 hex form in either case. It decides whether the configured tenant is
// fixed, and it checks the token's tid.
bool IsTenantID(std::string_view s) {
  static const RE2 kPattern("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return RE2::FullMatch(s, kPattern);
}

std::string AuthorityOf(const Config& c) {
  // Trailing slashes are dropped so that appending "/" + tenant never yields a double slash.
  std::string a(core::TrimRight(c.Authority, "/"));
  return a.empty() ? std::string(kDefaultAuthority) : a;
}

std::string TenantOf(const Config& c) {
  // A blank or all-space tenant becomes "organizations", which is not a tenant id, so verify
  // fetches keys from "common" and accepts any tenant.
  std::string t(core::TrimSpace(c.Tenant));
  return t.empty() ? std::string("organizations") : t;
}

core::Time NowOf(const Config& c) { return (c.Now ? *c.Now : context::SystemClock()).Now(); }

// Text that is wiped when its owner goes away: codes, verifiers, tokens.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  // Non-copyable for the same reason as TokenAnswer: only one object may wipe the text.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Returns the raw digest bytes, not hex, and an empty string if EVP_Digest fails. signIn
// base64urls the result to make the S256 code challenge.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), len);
}

using detail::TokenAnswer;

// Common settings for every call to the identity platform: the timeout and CA file from Config's
// HTTP, and the body cap.
effects::detail::Exchange Request(const Config& c, std::string method, std::string url) {
  effects::detail::Exchange ex;
  ex.method = std::move(method);
  ex.url = std::move(url);
  ex.timeout = c.HTTP.timeout;
  ex.ca_file = c.HTTP.ca_file;
  ex.body_cap = kBodyCap;
  return ex;
}

// One request to the token endpoint. The form's values (codes, verifiers,
// refresh tokens) are wiped once they are encoded.
Result<TokenAnswer> Token(const Config& c, std::vector<std::pair<std::string, std::string>> form) {
  // The tenant segment comes from TenantOf, so an unset tenant posts to /organizations/.
  auto ex = Request(c, "POST", AuthorityOf(c) + "/" + TenantOf(c) + "/oauth2/v2.0/token");
  ex.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  ex.body = core::FormEncode(form);
  // The plain form values are overwritten once encoded; the encoded copy in ex.body is overwritten
  // after the send at the next step.
  for (auto& field : form) OPENSSL_cleanse(field.second.data(), field.second.size());
  auto out = effects::detail::Send(ex);
  OPENSSL_cleanse(ex.body.data(), ex.body.size());
  // A transport failure returns before any body is parsed.
  if (out.failure) return Fail(std::move(*out.failure));
  TokenAnswer answer;
  // What does not decode stays empty.
  if (auto doc = core::json::Document::Parse(out.body); doc && doc->Root().IsObject()) {
    (void)doc->Root().Read("id_token", answer.id_token);
    (void)doc->Root().Read("refresh_token", answer.refresh_token);
    (void)doc->Root().Read("error", answer.error);
  }
  // The raw body holds the refresh token in the clear, so it is overwritten once the fields have
  // been copied out.
  if (!out.body.empty()) OPENSSL_cleanse(out.body.data(), out.body.size());
  if (out.code != 200) {
    // Only these two error codes become kRevoked, which makes Refresh delete the stored sign-in;
    // every other non-200 answer leaves the store alone.
    if (answer.error == "invalid_grant" || answer.error == "interaction_required") return Fail(KindError(kRevoked));
    // When the body carries no error field the text ends in a space, as in "the token endpoint
    // answered HTTP 500 ".
    return Fail("the token endpoint answered HTTP " + std::to_string(out.code) + " " + answer.error);
  }
  // A 200 answer with no ID token still fails, because accept has nothing to verify.
  if (answer.id_token.empty()) return Fail("the token endpoint returned no ID token");
  return answer;
}

// Written in the machine's local zone; Current parses the offset back, so the instant survives the
// round trip.
std::string Stamp(core::Time t) { return core::Format(t, kStampLayout, core::Zone::Local()); }

}  // namespace

namespace detail {

Result<std::string> randomURL(size_t n) {
  // The raw random bytes are wiped once encoded. 32 bytes give 43 characters and 24 bytes give 32,
  // since no "=" padding is added.
  Wiped raw(TRY(core::RandomBytes(n)));
  return base64url(raw.text);
}

Result<Claims> verify(const Provider& p, std::string_view id_token) {
  const auto parts = core::Split(id_token, '.');
  // A JWT is exactly header.payload.signature; "abc.def" fails here.
  if (parts.size() != 3) return Fail("the ID token is not a JWT");
  std::string decoded[3];
  for (int i = 0; i < 3; ++i) {
    auto d = fromBase64url(parts[i]);
    // Strict decoding also rejects a part that contains "=", even when the token has three parts.
    if (!d) return Fail("the ID token does not decode");
    decoded[i] = std::move(*d);
  }
  std::string alg, kid;
  auto header = core::json::Document::Parse(decoded[0]);
  // The header must name RS256 and a non-empty kid; an HS256 token stops here before any key is
  // fetched.
  if (!header || !header->Root().IsObject() || !header->Root().Read("alg", alg) || !header->Root().Read("kid", kid) ||
      alg != "RS256" || kid.empty()) {
    return Fail("the ID token is not RS256 with a key id");
  }
  const std::string tenant = TenantOf(p);
  // A fixed tenant id fetches that tenant's key set; a name such as "organizations" uses the
  // "common" key set.
  const bool fixed = IsTenantID(tenant);
  auto ex = Request(p, "GET", AuthorityOf(p) + "/" + (fixed ? tenant : std::string("common")) + "/discovery/v2.0/keys");
  auto fetched = effects::detail::Send(ex);
  if (fetched.failure) return Fail(std::move(*fetched.failure));
  const Jwk key = TRY(findKey(fetched.body, kid));
  // The signature covers the encoded header and payload exactly as they appear in the token,
  // joined by the dot, so the original substring is used rather than the decoded parts.
  const size_t signed_len = parts[0].size() + 1 + parts[1].size();
  if (!detail::verifyRS256(key, id_token.substr(0, signed_len), decoded[2])) {
    return Fail("the ID token's signature does not verify");
  }
  auto claims = readClaims(decoded[1]);
  if (!claims) return Fail("the ID token's claims do not decode");
  if (claims->aud != p.ClientID) return Fail("the ID token is for another application");
  // The expected issuer is built from the token's own tid, which lets any tenant pass when the
  // tenant is not fixed, while the issuer must still name that same tenant.
  if (!IsTenantID(claims->tid) || claims->iss != AuthorityOf(p) + "/" + claims->tid + "/v2.0") {
    return Fail("the ID token's issuer is not its tenant");
  }
  // The comparison ignores case, so a tenant configured in capitals accepts a token whose tid is
  // in small letters.
  if (fixed && !core::EqualFold(claims->tid, tenant))
    return Fail("the ID token is from another tenant than this bench's");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(NowOf(p).time_since_epoch()).count();
  // Strict <= means exp equal to now-300 is already expired.
  if (claims->exp <= now - kSkew) return Fail("the ID token has expired");
  if (claims->nbf && *claims->nbf > now + kSkew) return Fail("the ID token is not valid yet");
  // An object id is required because Refresh compares it to tell whether the renewed sign-in is
  // the same user.
  if (claims->oid.empty()) return Fail("the ID token names no user object");
  return claims;
}

std::string authorizeURL(const Provider& p, std::string_view redirect_uri, std::string_view challenge,
                         std::string_view state, std::string_view nonce) {
  // Parameters are listed in name order; the test checks this order and that scope is encoded with
  // "+".
  return AuthorityOf(p) + "/" + TenantOf(p) + "/oauth2/v2.0/authorize?" +
         core::FormEncode({
             {"client_id", p.ClientID},
             {"code_challenge", std::string(challenge)},
             {"code_challenge_method", "S256"},
             {"nonce", std::string(nonce)},
             {"prompt", "select_account"},
             {"redirect_uri", std::string(redirect_uri)},
             {"response_mode", "query"},
             {"response_type", "code"},
             {"scope", std::string(kScope)},
             {"state", std::string(state)},
         });
}

}  // namespace detail

namespace {

Status Ready(const Provider& p) {
  // The client id is checked before the store, so a blank id reports kNotSetUp even when no store
  // exists.
  if (core::TrimSpace(p.ClientID).empty()) return Fail(KindError(kNotSetUp));
  if (p.store == nullptr) return Fail("no OS-protected token storage on this platform");
  return {};
}

}  // namespace

Session::~Session() {
  if (!refresh_token_.empty()) OPENSSL_cleanse(refresh_token_.data(), refresh_token_.size());
}

Result<Session> Provider::accept(const TokenAnswer& answer, std::string_view nonce) const {
  const detail::Claims claims = TRY(detail::verify(*this, answer.id_token));
  // The nonce is checked only when one is given; Refresh passes "" because it has no sign-in nonce
  // to compare.
  if (!nonce.empty() && claims.nonce != nonce) return Fail("the ID token is not for this sign-in (nonce)");
  if (answer.refresh_token.empty()) return Fail("no refresh token: the client registration must allow offline_access");
  Session s;
  // Name falls back to preferred_username when the name claim is empty.
  s.Name = claims.name.empty() ? claims.preferred_username : claims.name;
  s.Username = claims.preferred_username;
  s.TenantID = claims.tid;
  s.ObjectID = claims.oid;
  // exp is seconds since the epoch.
  s.Expires = core::Time(std::chrono::seconds(claims.exp));
  s.Checked = NowOf(*this);
  s.refresh_token_ = answer.refresh_token;
  return s;
}

Status Provider::save(const Session& s) const {
  core::json::Node doc = core::json::Node::Object();
  doc.Set("name", s.Name);
  doc.Set("username", s.Username);
  doc.Set("tenant_id", s.TenantID);
  doc.Set("object_id", s.ObjectID);
  doc.Set("expires", Stamp(s.Expires));
  doc.Set("checked", Stamp(s.Checked));
  doc.Set("refresh_token", s.refresh_token_);
  // client_id is stored so that Current can treat a document written for another client as signed
  // out.
  doc.Set("client_id", ClientID);
  // The serialised document holds the refresh token, so it is wiped after Save has taken it.
  Wiped text(TRY(doc.DumpValid()));
  return store->Save(text.text);
}

Result<Session> Provider::Current() const {
  TRY(Ready(*this));
  auto loaded = store->Load();
  // A missing document and an empty one both read as not signed in rather than as a storage error.
  if (!loaded || loaded->empty()) return Fail(KindError(kNotSignedIn));
  Wiped text(std::move(*loaded));
  auto doc = core::json::Document::Parse(text.text);
  if (!doc || !doc->Root().IsObject()) return Fail(KindError(kNotSignedIn));
  const auto root = doc->Root();
  Session s;
  std::string expires, checked, client_id;
  // Every field must be present and be text; a name given as a number makes the whole document
  // unusable.
  if (!root.Read("name", s.Name) || !root.Read("username", s.Username) || !root.Read("tenant_id", s.TenantID) ||
      !root.Read("object_id", s.ObjectID) || !root.Read("expires", expires) || !root.Read("checked", checked) ||
      !root.Read("refresh_token", s.refresh_token_) || !root.Read("client_id", client_id)) {
    return Fail(KindError(kNotSignedIn));
  }
  // A time that is missing stays the zero time; one that does not read
  // makes the document unusable.
  for (auto [text_of, into] : {std::pair{&expires, &s.Expires}, std::pair{&checked, &s.Checked}}) {
    if (text_of->empty()) continue;
    // Parsed with the RFC 3339 layout, which reads the offset that Stamp wrote.
    auto t = core::Parse("2006-01-02T15:04:05Z07:00", *text_of);
    if (!t) return Fail(KindError(kNotSignedIn));
    *into = *t;
  }
  // A document from another client is refused but not deleted; a changed client id keeps the
  // stored sign-in.
  if (s.refresh_token_.empty() || client_id != ClientID) return Fail(KindError(kNotSignedIn));
  return s;
}

Outcome Provider::Refresh() const {
  Outcome out;
  auto stored = Current();
  if (!stored) {
    // When nothing usable is stored there is no session to return.
    out.status = Fail(std::move(stored).error());
    return out;
  }
  auto answer = Token(*this, {{"client_id", ClientID},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", stored->refresh_token_},
                              {"scope", std::string(kScope)}});
  if (!answer) {
    // Only a revoked grant deletes the store; the stored session is still returned so the caller
    // can show who was signed in.
    if (answer.error().Is(kRevoked)) (void)store->Delete();
    out.session = std::move(*stored);
    out.status = Fail(std::move(answer).error());
    return out;
  }
  auto renewed = accept(*answer, "");
  if (!renewed) {
    out.session = std::move(*stored);
    out.status = Fail(std::move(renewed).error());
    return out;
  }
  // Tenant and object ids must match; otherwise the store is deleted and no session is returned,
  // since the old one belongs to a different person.
  if (renewed->TenantID != stored->TenantID || renewed->ObjectID != stored->ObjectID) {
    (void)store->Delete();
    out.status = Fail("the refreshed sign-in is a different user; sign in again");
    return out;
  }
  // The renewed session is returned even when saving it fails, with the save's failure as the
  // status.
  out.status = save(*renewed);
  out.session = std::move(*renewed);
  return out;
}

Status Provider::SignOut() const {
  // Needs no client id and no Ready check; without a store there is nothing to forget.
  if (store == nullptr) return {};
  return store->Delete();
}

namespace detail {

Redirect readRedirect(std::string_view path, std::string_view query, std::string_view state) {
  // Any other path stays at the default kind, kElsewhere, and the listener answers it with 404.
  if (path != "/") return {};
  std::string got_state, error, code;
  if (auto parsed = core::ParseQuery(query)) {
    // The first value of each name counts.
    for (auto it = parsed->rbegin(); it != parsed->rend(); ++it) {
      if (it->first == "state") got_state = it->second;
      if (it->first == "error") error = it->second;
      if (it->first == "code") code = it->second;
    }
  }
  // A missing state reads as "", so a request with no state is foreign as well.
  if (got_state != state) return {.kind = Redirect::Kind::kForeign};
  // An error wins over a code that comes in the same query.
  if (!error.empty()) return {Redirect::Kind::kDecided, Fail("Microsoft refused the sign-in: " + error)};
  if (code.empty()) return {Redirect::Kind::kDecided, Fail("the sign-in answer had no code")};
  return {Redirect::Kind::kDecided, std::move(code)};
}

}  // namespace detail

Outcome Provider::Login(const OpenFn& open, std::chrono::milliseconds limit, std::stop_token stop) const {
  auto session = signIn(open, limit, std::move(stop));
  // A failure before the save returns no session, and the store is untouched.
  if (!session) return {.session = std::nullopt, .status = Fail(std::move(session).error())};
  // A sign-in that could not be kept still signed the person in.
  Status saved = save(*session);
  return {.session = std::move(*session), .status = std::move(saved)};
}

Result<Session> Provider::signIn(const OpenFn& open, std::chrono::milliseconds limit, std::stop_token stop) const {
  TRY(Ready(*this));
  auto listener = TRY(detail::Loopback::Listen());
  // The same address is sent again in the code exchange, which must match the one used to
  // authorise.
  const std::string redirect_uri = "http://localhost:" + std::to_string(listener->port()) + "/";
  const Wiped verifier(TRY(detail::randomURL(32)));
  const std::string state = TRY(detail::randomURL(24));
  const std::string nonce = TRY(detail::randomURL(24));
  // The S256 challenge is base64url(SHA-256(verifier)); the verifier itself goes only to the token
  // endpoint.
  const std::string challenge = detail::base64url(Sha256(verifier.text));
  const std::string url = detail::authorizeURL(*this, redirect_uri, challenge, state, nonce);

  // The one outcome the listener hands over: the code, or why not.
  struct Handover {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<std::string>> outcome;
    bool foreign = false;  // a request to "/" carried another state
  };
  // The callback captures its own shared_ptr copy, so the handover stays alive for as long as the
  // callback does, even after this function has returned.
  auto handover = std::make_shared<Handover>();
  listener->Serve(
      [handover, state](const detail::LoopbackRequest& req) -> detail::LoopbackReply {
        detail::Redirect redirect = detail::readRedirect(req.path, req.query, state);
        // Requests to other paths, such as a page icon, get 404 and leave the handover untouched.
        if (redirect.kind == detail::Redirect::Kind::kElsewhere) {
          return {404, "text/plain; charset=utf-8", "404 page not found", false};
        }
        std::lock_guard lock(handover->mu);
        if (redirect.kind == detail::Redirect::Kind::kForeign) {
          // Only the answer to this sign-in may settle it: anything else
          // that reaches the port gets the failure page and is ignored.
          handover->foreign = true;
          return {400, std::string(kHtml), std::string(kFailedPage), false};
        }
        // A decided request, whether a code or a failure, ends the wait. It is the only reply
        // whose last field is true.
        handover->outcome = std::move(redirect.outcome);
        handover->cv.notify_all();
        const bool signed_in = handover->outcome->has_value();
        return {200, std::string(kHtml), std::string(signed_in ? kSignedInPage : kFailedPage), true};
      },
      kHeaderLimit);

  // The listener is already serving when the browser opens, so a fast redirect cannot arrive
  // before anyone is listening.
  if (auto opened = open(url); !opened) return Fail(opened.error().Wrapped("could not open the browser"));

  std::unique_lock lock(handover->mu);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // wait_until returns false on the deadline, and also on a stop request made before an outcome
  // exists. Both cases share the messages below, and foreign traffic picks which one.
  if (!handover->cv.wait_until(lock, stop, deadline, [&] { return handover->outcome.has_value(); })) {
    if (handover->foreign) return Fail("the sign-in answer did not carry this sign-in's state");
    return Fail("the sign-in was not finished in time");
  }
  // The outcome is moved out under the lock, and the lock is released before the network exchange.
  auto outcome = std::move(*handover->outcome);
  lock.unlock();
  if (!outcome) return Fail(std::move(outcome).error());
  const Wiped code(std::move(*outcome));

  // The verifier is sent here so the endpoint can check it against the challenge sent with the
  // authorisation address.
  const TokenAnswer answer = TRY(Token(*this, {{"client_id", ClientID},
                                               {"grant_type", "authorization_code"},
                                               {"code", code.text},
                                               {"redirect_uri", redirect_uri},
                                               {"code_verifier", verifier.text},
                                               {"scope", std::string(kScope)}}));
  return accept(answer, nonce);
}

}  // namespace trelvik::identity
