/*
 * Tests Provider's browser sign-in, ID-token checks, storage, renewal and sign-out against a
 * FakeAuthority that issues codes, tokens and key sets, together with an in-memory store and a
 * fixed test clock. The SignIn fixture builds the provider; Browser plays the browser by reading
 * the authorisation address, making optional stray requests to the loopback port and then making
 * the redirect. Renewal signs in once and moves both clocks on two hours, so Refresh is tested on
 * a real stored document. Base64url and key-set lookup are tested on their own.
 */
#include "identity/identity.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "core/query.hpp"
#include "identity/fake_authority.hpp"
#include "identity/fake_keychain.hpp"
#include "testing/clock.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::identity {
namespace {

using testing::FakeAuthority;
using testing::kClientID;
using testing::kTenantID;
using testing::TokenClaims;

// The fixed time the test clock and the fake authority both start from, in seconds since the
// epoch.
constexpr std::int64_t kNow = 1'800'000'000;

// Keeps the document in memory and counts what was asked of it.
class MemoryStore : public Store {
 public:
  std::optional<std::string> doc;
  int saves = 0, deletes = 0;
  Result<std::string> Load() override {
    // An empty store fails with ENOENT; Current turns that into kNotSignedIn.
    if (!doc) return Fail(Error::FromErrno("identity.bin", ENOENT));
    return *doc;
  }
  Status Save(std::string_view d) override {
    ++saves;
    // A refused save is still counted but leaves doc as it was.
    if (refuse_saves) return Fail(Error::FromErrno("identity.bin", EROFS));
    doc = std::string(d);
    return {};
  }
  bool refuse_saves = false;
  Status Delete() override {
    ++deletes;
    doc.reset();
    return {};
  }
};

// What the browser saw of the listener.
struct Visit {
  int status = 0;
  std::string body, content_type, cache_control;
};

// emplace keeps the first value of a repeated name.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  if (auto pairs = core::ParseQuery(url.substr(q + 1))) {
    for (auto& [k, v] : *pairs) out.emplace(k, v);
  }
  return out;
}

int PortOf(const std::string& redirect_uri) {
  const size_t colon = redirect_uri.rfind(':');
  // The text after the last colon is, for example, "5000/"; stoi stops at the "/" and gives 5000.
  return std::stoi(redirect_uri.substr(colon + 1));
}

// A response that never arrives, for example because the listener is closed, leaves status at 0.
Visit Get(int port, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(5));
  Visit v;
  if (auto res = c.Get(target)) {
    v.status = res->status;
    v.body = res->body;
    v.content_type = res->get_header_value("Content-Type");
    v.cache_control = res->get_header_value("Cache-Control");
  }
  return v;
}

class SignIn : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    authority_.emplace(Path("authority"));
    // The authority's time must match clock_ so tokens it mints are valid at the provider's now.
    authority_->now = kNow;
    provider_ = authority_->MakeProvider(&store_, &clock_);
  }

  // A browser that brings the authorisation address's state back with a
  // code, after `before` (each a target of its own) reached the listener.
  OpenFn Browser(std::vector<std::string> before = {}, std::string redirect_query = "") {
    return [this, before, redirect_query](const std::string& url) -> Status {
      authorize_url_ = url;
      const auto query = QueryOf(url);
      // Tells the fake authority which authorisation request was made, so that it can tie the code
      // to the challenge and nonce.
      authority_->Authorized(query);
      const int port = PortOf(query.at("redirect_uri"));
      for (const auto& target : before) visits_.push_back(Get(port, target));
      // By default the redirect carries a fresh code and the real state. A custom query has only
      // the real state appended, so its own failures are tested under this sign-in's state.
      const std::string q = redirect_query.empty()
                                ? "code=" + core::QueryEscape(authority_->Code()) +
                                      "&state=" + core::QueryEscape(query.at("state")) + "&session_state=x"
                                : redirect_query + "&state=" + core::QueryEscape(query.at("state"));
      visits_.push_back(Get(port, "/?" + q));
      return {};
    };
  }

  // The session, or the failure when there was one.
  Result<Session> Login(const OpenFn& open, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Outcome got = provider_.Login(open, limit);
    if (!got.status) return std::unexpected(std::move(got.status).error());
    EXPECT_TRUE(got.session.has_value());
    // The status was checked above, so value_or only serves when a successful status came with no
    // session, which the expectation already reports.
    return std::move(got.session).value_or(Session{});
  }

  trelvik::testing::TestClock clock_{core::Time(std::chrono::seconds(kNow))};
  std::optional<FakeAuthority> authority_;
  MemoryStore store_;
  Provider provider_;
  std::string authorize_url_;
  std::vector<Visit> visits_;
};

TEST_F(SignIn, SignsInThroughTheBrowserAndKeepsTheSignInSealed) {
  // Replaces the keychain tool for the test's lifetime, so KeychainStore runs its real command
  // lines against a file.
  testing::FakeKeychain keychain(Path("keychain"));
  KeychainStore sealed;
  sealed.Path = Path("config/identity.bin");
  sealed.Account = "ada";
  provider_.store = &sealed;

  // The favicon request comes first and must not end the sign-in.
  auto session = Login(Browser({"/favicon.ico"}));
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->Name, "Ada Lovelace");
  EXPECT_EQ(session->Username, "ada@example.com");
  EXPECT_EQ(session->TenantID, kTenantID);
  EXPECT_EQ(session->ObjectID, "00000000-0000-0000-66f3-3332eca7ea81");
  EXPECT_EQ(session->Expires, core::Time(std::chrono::seconds(kNow + 3600)));
  EXPECT_EQ(session->Checked, clock_.Now());

  // The address: the tenant's endpoint, every parameter in name order.
  const std::string prefix = authority_->Authority() + "/" + std::string(kTenantID) + "/oauth2/v2.0/authorize?";
  ASSERT_EQ(authorize_url_.substr(0, prefix.size()), prefix);
  std::vector<std::string> names;
  const auto pairs = core::ParseQuery(authorize_url_.substr(prefix.size()));
  ASSERT_TRUE(pairs.has_value());
  for (const auto& [name, value] : *pairs) names.push_back(name);
  const std::vector<std::string> want = {"client_id",    "code_challenge", "code_challenge_method", "nonce", "prompt",
                                         "redirect_uri", "response_mode",  "response_type",         "scope", "state"};
  EXPECT_EQ(names, want);
  // Checks both the "+" encoding of the spaces and that scope sits between two other parameters.
  EXPECT_NE(authorize_url_.find("&scope=openid+profile+offline_access&"), std::string::npos);
  const auto query = QueryOf(authorize_url_);
  EXPECT_EQ(query.at("code_challenge_method"), "S256");
  EXPECT_EQ(query.at("prompt"), "select_account");
  EXPECT_EQ(query.at("response_mode"), "query");
  EXPECT_EQ(query.at("response_type"), "code");
  // 24 random bytes give 32 base64url characters.
  EXPECT_EQ(query.at("state").size(), 32u);
  EXPECT_EQ(query.at("nonce").size(), 32u);
  EXPECT_EQ(query.at("redirect_uri"), "http://localhost:" + std::to_string(PortOf(query.at("redirect_uri"))) + "/");

  // The page icon got 404 and did not end the sign-in; the redirect got
  // the signed-in page.
  ASSERT_EQ(visits_.size(), 2u);
  EXPECT_EQ(visits_[0].status, 404);
  EXPECT_EQ(visits_[0].body, "404 page not found");
  EXPECT_EQ(visits_[1].status, 200);
  EXPECT_EQ(visits_[1].body,
            "<!doctype html><title>Trelvik</title><p>Signed in to Trelvik. You can close this window.</p>");
  EXPECT_EQ(visits_[1].content_type, "text/html; charset=utf-8");
  // no-store comes from the listener and is not set by the reply the callback builds.
  EXPECT_EQ(visits_[1].cache_control, "no-store");

  // The exchange carried the verifier (the authority checked it against the
  // challenge) and the same redirect address.
  ASSERT_EQ(authority_->forms.size(), 1u);
  // A 43-character verifier comes from 32 random bytes.
  EXPECT_EQ(authority_->forms[0].at("code_verifier").size(), 43u);
  EXPECT_EQ(authority_->forms[0].at("redirect_uri"), query.at("redirect_uri"));
  // One key-set fetch, made for the fixed tenant.
  EXPECT_EQ(authority_->key_tenants, std::vector<std::string>{std::string(kTenantID)});

  // The sealed document holds the refresh token; nothing in the clear.
  const std::string file = core::ReadFile(sealed.Path).value_or("");
  // The file on disk must not hold the refresh token in the clear; Load below returns the plain
  // document.
  EXPECT_EQ(file.find(authority_->issued_refresh_token), std::string::npos);
  auto doc = sealed.Load();
  ASSERT_TRUE(doc.has_value());
  const std::string stamp_prefix = "\"expires\":\"";
  // Checks the leading fields in the order save writes them; the times that follow depend on the
  // local zone.
  EXPECT_EQ(doc->substr(0, doc->find(stamp_prefix)),
            R"({"name":"Ada Lovelace","username":"ada@example.com","tenant_id":")" + std::string(kTenantID) +
                R"(","object_id":"00000000-0000-0000-66f3-3332eca7ea81",)");
  EXPECT_NE(doc->find(",\"refresh_token\":\"" + authority_->issued_refresh_token + "\",\"client_id\":\"" +
                      std::string(kClientID) + "\"}"),
            std::string::npos);

  // Current reads it back without the network.
  const size_t requests = authority_->forms.size() + authority_->key_tenants.size();
  auto current = provider_.Current();
  ASSERT_TRUE(current.has_value()) << current.error().message;
  EXPECT_EQ(current->Name, "Ada Lovelace");
  EXPECT_EQ(current->Expires, session->Expires);
  EXPECT_EQ(current->Checked, session->Checked);
  EXPECT_EQ(authority_->forms.size() + authority_->key_tenants.size(), requests);
}

TEST_F(SignIn, ATokenThatFailsAnyCheckEndsTheSignInAndStoresNothing) {
  // Same kid as the authority's key but a different key, so findKey succeeds and the signature
  // check fails.
  testing::SigningKey impostor("key-1", 2);
  const struct Case {
    std::string name;
    std::function<void(TokenClaims&)> spoil;
    std::string want;
    bool impostor = false;
  } cases[] = {
      {"wrong audience", [](TokenClaims& c) { c.aud = "another-app"; }, "the ID token is for another application"},
      {"issuer of another tenant",
       [](TokenClaims& c) { c.iss = "https://login.example/" + std::string(kTenantID) + "/v2.0"; },
       "the ID token's issuer is not its tenant"},
      {"tenant id that is no id", [](TokenClaims& c) { c.tid = "contoso.com"; },
       "the ID token's issuer is not its tenant"},
      {"another tenant", [](TokenClaims& c) { c.tid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"; },
       "the ID token is from another tenant than this bench's"},
      {"another sign-in's nonce", [](TokenClaims& c) { c.nonce = "not-this-one"; },
       "the ID token is not for this sign-in (nonce)"},
      {"expired past the skew", [](TokenClaims& c) { c.exp = kNow - 300; }, "the ID token has expired"},
      {"not valid yet", [](TokenClaims& c) { c.nbf = kNow + 301; }, "the ID token is not valid yet"},
      {"no user object", [](TokenClaims& c) { c.oid = ""; }, "the ID token names no user object"},
      {"signed by another key", [](TokenClaims&) {}, "the ID token's signature does not verify", true},
  };
  for (const auto& c : cases) {
    // Claims are reset for each case so only one check fails at a time.
    authority_->claims = TokenClaims{};
    c.spoil(authority_->claims);
    if (c.impostor) {
      authority_->mint = [&](const TokenClaims& t) { return impostor.Mint(authority_->ClaimsNode(t)); };
    } else {
      authority_->mint = nullptr;
    }
    auto session = Login(Browser());
    ASSERT_FALSE(session.has_value()) << c.name;
    EXPECT_EQ(session.error().message, c.want) << c.name;
    // Every case fails before save, so the store was never written.
    EXPECT_EQ(store_.saves, 0) << c.name;
  }
}

TEST_F(SignIn, ASignInThatCannotBeSavedComesBackWithTheSaveFailure) {
  // The memory store refuses saves, so Login gets a verified session but a failing save.
  store_.refuse_saves = true;
  Outcome got = provider_.Login(Browser(), std::chrono::seconds(20));
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().code, EROFS) << got.status.error().message;
  ASSERT_TRUE(got.session.has_value());
  EXPECT_EQ(got.session->Name, "Ada Lovelace");
  EXPECT_EQ(store_.saves, 1);
  // The save was attempted once, but nothing was kept.
  EXPECT_FALSE(store_.doc.has_value());
}

TEST_F(SignIn, TheSkewAllowsFiveMinutesEitherWayAndANameFallsBackToTheUsername) {
  // One second inside each bound: exp > now-300 and nbf <= now+300.
  authority_->claims.exp = kNow - 299;
  authority_->claims.nbf = kNow + 300;
  authority_->claims.name = "";
  auto session = Login(Browser());
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->Name, "ada@example.com");
}

TEST_F(SignIn, MalformedTokensAreToldApart) {
  const struct {
    const char* name;
    std::function<std::string()> token;
    const char* want;
  } cases[] = {
      {"two parts", [] { return std::string("abc.def"); }, "the ID token is not a JWT"},
      {"padded part", [] { return std::string("abc=.def.ghi"); }, "the ID token does not decode"},
      {"HS256", [&] { return authority_->signer().Mint(authority_->ClaimsNode(authority_->claims), "HS256"); },
       "the ID token is not RS256 with a key id"},
      {"unknown key id", [] { return testing::SigningKey("key-9", 0).Mint(core::json::Node::Object()); },
       "the ID token's key is not among the tenant's keys"},
      {"claims that are not an object",
       [&] {
         // Correctly signed, so every earlier check passes and only readClaims fails.
         std::string t = authority_->signer().Mint(core::json::Node::Array());
         return t;
       },
       "the ID token's claims do not decode"},
  };
  for (const auto& c : cases) {
    const std::string token = c.token();
    authority_->mint = [token](const TokenClaims&) { return token; };
    auto session = Login(Browser());
    ASSERT_FALSE(session.has_value()) << c.name;
    EXPECT_EQ(session.error().message, c.want) << c.name;
  }
}

TEST_F(SignIn, OnlyARedirectWithThisSignInsStateSettlesIt) {
  // A stray request with another state gets the failure page and is
  // ignored; the real redirect that follows signs in.
  auto session = Login(Browser({"/?code=stolen&state=forged", "/?error=access_denied"}));
  ASSERT_TRUE(session.has_value()) << session.error().message;
  ASSERT_EQ(visits_.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(visits_[i].status, 400);
    EXPECT_EQ(visits_[i].body,
              "<!doctype html><title>Trelvik</title><p>Trelvik sign-in did not finish. You can close this window.</p>");
  }
  EXPECT_EQ(visits_[2].status, 200);

  // Only stray requests until the time runs out: the state failure.
  auto stray = Login(
      [&](const std::string& url) -> Status {
        // The only request has no state, so the time runs out with the foreign flag set, which
        // picks the state message over the time-out one.
        visits_.push_back(Get(PortOf(QueryOf(url).at("redirect_uri")), "/?code=x"));
        return {};
      },
      std::chrono::milliseconds(300));
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().message, "the sign-in answer did not carry this sign-in's state");
}

TEST_F(SignIn, TheRedirectsOwnFailuresEndTheSignIn) {
  const struct {
    const char* name;
    const char* query;
    const char* want;
  } cases[] = {
      {"refused", "error=access_denied&error_description=no&code=ignored",
       "Microsoft refused the sign-in: access_denied"},
      {"no code", "session_state=x", "the sign-in answer had no code"},
  };
  for (const auto& c : cases) {
    visits_.clear();
    auto session = Login(Browser({}, c.query));
    ASSERT_FALSE(session.has_value()) << c.name;
    EXPECT_EQ(session.error().message, c.want) << c.name;
    ASSERT_EQ(visits_.size(), 1u);
    EXPECT_EQ(visits_[0].body,
              "<!doctype html><title>Trelvik</title><p>Trelvik sign-in did not finish. You can close this window.</p>")
        << c.name;
  }
  // A decided failure never reaches the token endpoint.
  EXPECT_TRUE(authority_->forms.empty());
  EXPECT_EQ(store_.saves, 0);
}

TEST_F(SignIn, TheListenerClosesOnceTheSignInIsSettled) {
  int port = 0;
  auto session = Login([&](const std::string& url) -> Status {
    port = PortOf(QueryOf(url).at("redirect_uri"));
    authority_->Authorized(QueryOf(url));
    EXPECT_EQ(Get(port, "/?code=" + authority_->Code() + "&state=" + QueryOf(url).at("state")).status, 200);
    return {};
  });
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // Status 0 means no response came, so the listener no longer accepts requests.
  EXPECT_EQ(Get(port, "/?code=again").status, 0) << "the listener still answers";

  // A time-out closes it too.
  auto timed_out = Login(
      [&](const std::string& url) -> Status {
        port = PortOf(QueryOf(url).at("redirect_uri"));
        return {};
      },
      std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "the sign-in was not finished in time");
  EXPECT_EQ(Get(port, "/").status, 0);
}

TEST_F(SignIn, AStopRequestOrABrowserThatDoesNotOpenEndsTheWait) {
  std::stop_source stop;
  auto stopped = provider_.Login(
      [&](const std::string&) -> Status {
        // The stop request arrives while the wait has not yet begun; wait_until then returns at
        // once with no outcome.
        stop.request_stop();
        return {};
      },
      std::chrono::seconds(60), stop.get_token());
  ASSERT_FALSE(stopped.status.has_value());
  // A stop shares the time-out message because no foreign request was seen.
  EXPECT_EQ(stopped.status.error().message, "the sign-in was not finished in time");
  EXPECT_FALSE(stopped.session.has_value());

  auto unopened = Login([](const std::string&) -> Status { return Fail("no browser here"); });
  ASSERT_FALSE(unopened.has_value());
  // The open function's failure is wrapped with the browser prefix.
  EXPECT_EQ(unopened.error().message, "could not open the browser: no browser here");
}

TEST_F(SignIn, ABlankClientIDFailsBeforeAnyNetworkUse) {
  // All spaces trims to empty, which Ready treats as no client.
  provider_.ClientID = "  ";
  store_.doc = "{}";
  bool opened = false;
  auto login = Login([&](const std::string&) -> Status {
    opened = true;
    return {};
  });
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error().Is(kNotSetUp));
  EXPECT_EQ(login.error().message,
            "Microsoft sign-in is not set up on this bench: register a native client and run trelvik development "
            "setup --microsoft-client-id <id>");
  EXPECT_FALSE(opened);
  EXPECT_TRUE(provider_.Current().error().Is(kNotSetUp));
  auto refreshed = provider_.Refresh();
  EXPECT_FALSE(refreshed.session.has_value());
  EXPECT_TRUE(refreshed.status.error().Is(kNotSetUp));
  EXPECT_TRUE(authority_->forms.empty());
  EXPECT_TRUE(authority_->key_tenants.empty());
  // Signing out needs no client.
  EXPECT_TRUE(provider_.SignOut().has_value());
  EXPECT_FALSE(store_.doc.has_value());

  provider_.ClientID = std::string(kClientID);
  provider_.store = nullptr;
  // With a client id but no store, Ready's second check reports missing storage.
  EXPECT_EQ(provider_.Current().error().message, "no OS-protected token storage on this platform");
  EXPECT_TRUE(provider_.SignOut().has_value());
}

class Renewal : public SignIn {
 protected:
  void SetUp() override {
    SignIn::SetUp();
    auto session = Login(Browser());
    ASSERT_TRUE(session.has_value()) << session.error().message;
    signed_in_ = *store_.doc;
    // Two hours on, the first ID token has expired; Refresh must still work, since it uses only
    // the refresh token.
    clock_.Set(clock_.Now() + std::chrono::hours(2));
    authority_->now = kNow + 7200;
  }
  std::string signed_in_;
};

TEST_F(Renewal, RenewsTheStoredSignInWithItsRefreshToken) {
  const std::string first_token = authority_->issued_refresh_token;
  auto renewed = provider_.Refresh();
  ASSERT_TRUE(renewed.status.has_value()) << renewed.status.error().message;
  ASSERT_TRUE(renewed.session.has_value());
  EXPECT_EQ(renewed.session->Checked, clock_.Now());
  // The authority issues exp one hour after its now, which is kNow+7200 here.
  EXPECT_EQ(renewed.session->Expires, core::Time(std::chrono::seconds(kNow + 7200 + 3600)));
  const auto& form = authority_->forms.back();
  EXPECT_EQ(form.at("grant_type"), "refresh_token");
  EXPECT_EQ(form.at("refresh_token"), first_token);
  EXPECT_EQ(form.count("code_verifier"), 0u);
  // The new refresh token replaced the old one in the store.
  EXPECT_NE(authority_->issued_refresh_token, first_token);
  EXPECT_NE(store_.doc->find(authority_->issued_refresh_token), std::string::npos);
  EXPECT_EQ(store_.doc->find(first_token), std::string::npos);
}

TEST_F(Renewal, ARevokedSignInEmptiesTheStoreAndOtherFailuresKeepIt) {
  authority_->fail_status = 500;
  authority_->fail_body = "<html>busy</html>";
  auto busy = provider_.Refresh();
  // The HTML body has no error field, so the message ends in a space.
  EXPECT_EQ(busy.status.error().message, "the token endpoint answered HTTP 500 ");
  ASSERT_TRUE(busy.session.has_value());
  EXPECT_EQ(busy.session->Name, "Ada Lovelace");
  EXPECT_EQ(store_.doc, signed_in_);

  authority_->fail_status = 400;
  authority_->fail_body = R"({"error":"invalid_scope"})";
  // invalid_scope is not a revoked grant, so the store keeps the sign-in.
  EXPECT_EQ(provider_.Refresh().status.error().message, "the token endpoint answered HTTP 400 invalid_scope");
  EXPECT_EQ(store_.doc, signed_in_);

  for (const char* error : {"invalid_grant", "interaction_required"}) {
    // The document is put back before each case because the previous one deleted it.
    store_.doc = signed_in_;
    authority_->fail_body = std::string(R"({"error":")") + error + "\"}";
    auto revoked = provider_.Refresh();
    ASSERT_FALSE(revoked.status.has_value()) << error;
    EXPECT_TRUE(revoked.status.error().Is(kRevoked)) << error;
    EXPECT_EQ(revoked.status.error().message, "the Microsoft sign-in was revoked or has expired - sign in again");
    ASSERT_TRUE(revoked.session.has_value()) << error;
    EXPECT_FALSE(store_.doc.has_value()) << error;
  }
  EXPECT_TRUE(provider_.Current().error().Is(kNotSignedIn));
}

TEST_F(Renewal, ARenewalForAnotherUserOrWithoutRefreshTokenIsRefused) {
  authority_->give_refresh_token = false;
  auto no_token = provider_.Refresh();
  EXPECT_EQ(no_token.status.error().message, "no refresh token: the client registration must allow offline_access");
  // accept failed, so the stored session comes back and the store is untouched.
  EXPECT_TRUE(no_token.session.has_value());
  EXPECT_EQ(store_.doc, signed_in_);

  authority_->give_refresh_token = true;
  authority_->claims.oid = "someone-else";
  auto other = provider_.Refresh();
  EXPECT_EQ(other.status.error().message, "the refreshed sign-in is a different user; sign in again");
  // Another object id deletes the store and returns no session.
  EXPECT_FALSE(other.session.has_value());
  EXPECT_FALSE(store_.doc.has_value());
}

TEST_F(Renewal, AStoredSignInOfAnotherClientReadsAsSignedOut) {
  provider_.ClientID = "another-client";
  EXPECT_TRUE(provider_.Current().error().Is(kNotSignedIn));
  const size_t forms = authority_->forms.size();
  // Current fails first, so no token request is made.
  EXPECT_TRUE(provider_.Refresh().status.error().Is(kNotSignedIn));
  EXPECT_EQ(authority_->forms.size(), forms);
  EXPECT_EQ(store_.doc, signed_in_) << "a changed client keeps the stored sign-in";

  provider_.ClientID = std::string(kClientID);
  const struct {
    const char* name;
    std::string doc;
  } unusable[] = {
      {"not JSON", "garbage"},
      {"empty", ""},
      {"no refresh token", R"({"name":"x","client_id":")" + std::string(kClientID) + "\"}"},
      {"a name that is no text", R"({"name":1,"refresh_token":"r","client_id":")" + std::string(kClientID) + "\"}"},
  };
  for (const auto& u : unusable) {
    store_.doc = u.doc;
    EXPECT_TRUE(provider_.Current().error().Is(kNotSignedIn)) << u.name;
  }
}

TEST_F(SignIn, TheDefaultTenantTakesItsKeysFromCommonAndAcceptsAnyTenant) {
  // A blank tenant falls back to "organizations": the token and authorisation calls go there, and
  // keys come from "common".
  provider_.Tenant = " ";
  authority_->claims.tid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  auto session = Login(Browser());
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->TenantID, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(authority_->key_tenants.back(), "common");
  EXPECT_EQ(authority_->token_tenants.back(), "organizations");
  EXPECT_NE(authorize_url_.find("/organizations/oauth2/v2.0/authorize?"), std::string::npos);

  // A fixed tenant written in capitals takes a token of the same tenant in
  // small letters.
  provider_.Tenant = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  ASSERT_TRUE(Login(Browser()).has_value());
  // The key fetch uses the configured text as written; only the tid comparison ignores case.
  EXPECT_EQ(authority_->key_tenants.back(), "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
}

TEST(Base64url, DecodingIsStrict) {
  EXPECT_EQ(detail::fromBase64url("_-8").value_or("<failed>"), "\xff\xef");
  EXPECT_EQ(detail::base64url("\xff\xef"), "_-8");
  // The bad inputs are padding, the standard alphabet instead of the URL-safe one, an impossible
  // length, a character outside the alphabet, and nonzero leftover bits.
  for (std::string_view bad : {"_-8=", "/+8", "a", "ab!d", "_-9"}) {
    EXPECT_FALSE(detail::fromBase64url(bad).has_value()) << bad;
  }
  auto random = detail::randomURL(32);
  ASSERT_TRUE(random.has_value());
  // 32 bytes are 256 bits, which need 43 six-bit characters.
  EXPECT_EQ(random->size(), 43u);
  EXPECT_EQ(random->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(KeySet, TheFirstRSAKeyWithTheIdCountsAndABrokenOneIsNotSkipped) {
  const struct {
    const char* name;
    std::string doc;
    std::string want;  // "n" of the key found, or the error
  } cases[] = {
      {"found after others",
       R"({"keys":[{"kid":"a","kty":"EC","n":"AQ","e":"AQ"},{"kid":"a","kty":"RSA","n":"Ag","e":"AQAB"}]})", "\x02"},
      {"first of two",
       R"({"keys":[{"kid":"a","kty":"RSA","n":"Aw","e":"AQAB"},{"kid":"a","kty":"RSA","n":"Ag","e":"AQAB"}]})", "\x03"},
      {"broken first",
       R"({"keys":[{"kid":"a","kty":"RSA","n":"A=","e":"AQAB"},{"kid":"a","kty":"RSA","n":"Ag","e":"AQAB"}]})",
       "the ID token's key is not among the tenant's keys"},
      {"absent", R"({"keys":[{"kid":"b","kty":"RSA","n":"Ag","e":"AQAB"}]})",
       "the ID token's key is not among the tenant's keys"},
      {"no list", R"({})", "the ID token's key is not among the tenant's keys"},
      {"not JSON", "<html>", "the signing keys could not be read"},
      {"keys not a list", R"({"keys":{}})", "the signing keys could not be read"},
      {"kid not text", R"({"keys":[{"kid":1}]})", "the signing keys could not be read"},
  };
  for (const auto& c : cases) {
    auto key = detail::findKey(c.doc, "a");
    EXPECT_EQ(key ? key->n : key.error().message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace trelvik::identity
