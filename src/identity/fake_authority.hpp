#pragma once
// Tests only: a fake Microsoft identity platform on 127.0.0.1 over HTTPS,
// and a browser that follows the authorisation address back to the
// sign-in's loopback listener.
//
// The authority mints RS256 ID tokens with a key the test makes, publishes
// that key at the signing-keys endpoint and answers the token endpoint: an
// authorisation code only with the verifier whose S256 challenge the
// browser brought, a refresh token only when it is the one it handed out.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/query.hpp"
#include "effects/test_https_server.hpp"
#include "identity/identity.hpp"

namespace trelvik::identity::testing {

inline constexpr std::string_view kClientID = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view kTenantID = "9188040d-6c67-4c5b-b112-36a304b66dad";

// An RSA key that signs tokens, and its published form. Making a key is
// slow under the sanitizers, so the keys are made once per test binary and
// handed out by number.
class SigningKey {
 public:
  SigningKey(std::string kid, size_t number) : kid_(std::move(kid)), key_(Made(number)) {}
  const std::string& kid() const { return kid_; }

  // The JWK of the public half.
  core::json::Node Jwk() const {
    auto number = [&](const char* name) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(key_, name, &bn);
      std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
      BN_free(bn);
      return detail::base64url(out);
    };
    core::json::Node k = core::json::Node::Object();
    k.Set("kty", "RSA");
    k.Set("use", "sig");
    k.Set("kid", kid_);
    k.Set("n", number(OSSL_PKEY_PARAM_RSA_N));
    k.Set("e", number(OSSL_PKEY_PARAM_RSA_E));
    return k;
  }

  // A compact JWS of `claims` with the header {"alg":..,"kid":..,"typ":"JWT"}.
  std::string Mint(const core::json::Node& claims, std::string_view alg = "RS256") const {
    core::json::Node header = core::json::Node::Object();
    header.Set("alg", alg);
    header.Set("kid", kid_);
    header.Set("typ", "JWT");
    const std::string text = detail::base64url(header.Dump()) + "." + detail::base64url(claims.Dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_), 1);
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1);
    sig.resize(len);
    return text + "." + detail::base64url(sig);
  }

 private:
  static EVP_PKEY* Made(size_t number) {
    static std::mutex mu;
    // Kept for the whole run, freed at its end.
    static std::vector<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> keys;
    std::lock_guard lock(mu);
    while (keys.size() <= number) keys.emplace_back(EVP_RSA_gen(2048), &EVP_PKEY_free);
    EXPECT_NE(keys[number], nullptr);
    return keys[number].get();
  }

  std::string kid_;
  EVP_PKEY* key_;
};

// The claims of one ID token, each of which a test may spoil.
struct TokenClaims {
  std::string iss;  // empty: the authority's issuer for tid
  std::string aud = std::string(kClientID);
  std::string tid = std::string(kTenantID);
  std::string oid = "00000000-0000-0000-66f3-3332eca7ea81";
  std::string nonce;  // empty: the sign-in's own
  std::string name = "Ada Lovelace";
  std::string preferred_username = "ada@example.com";
  std::int64_t exp = 0;  // 0: an hour after now
  std::optional<std::int64_t> nbf;
};

class FakeAuthority {
 public:
  explicit FakeAuthority(const std::string& dir) : server_(dir), signer_("key-1", 0), other_("key-2", 1) {
    auto& s = server_.server();
    s.Get(R"(/([^/]+)/discovery/v2\.0/keys)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      key_tenants.push_back(req.matches[1]);
      core::json::Node keys = core::json::Node::Array();
      keys.Push(other_.Jwk());
      keys.Push(signer_.Jwk());
      core::json::Node doc = core::json::Node::Object();
      doc.Set("keys", keys);
      res.set_content(doc.Dump(), "application/json");
    });
    s.Post(R"(/([^/]+)/oauth2/v2\.0/token)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      token_tenants.push_back(req.matches[1]);
      Token(req, res);
    });
    server_.Start();
  }

  std::string Authority() const { return server_.Url(""); }
  const std::string& ca_file() const { return server_.ca_file(); }

  // The provider set up for this authority with a fixed tenant and `clock`.
  Provider MakeProvider(Store* store, const context::Clock* clock) const {
    Provider p;
    p.Authority = Authority() + "/";
    p.Tenant = std::string(kTenantID);
    p.ClientID = std::string(kClientID);
    p.HTTP.ca_file = ca_file();
    p.HTTP.timeout = std::chrono::seconds(10);
    p.Now = clock;
    p.store = store;
    return p;
  }

  // What the next answers of the token endpoint carry; set before a call.
  TokenClaims claims;
  std::function<std::string(const TokenClaims&)> mint;  // replaces the minting
  bool give_refresh_token = true;
  int fail_status = 0;  // answer this status with fail_body instead
  std::string fail_body;
  std::int64_t now = 0;  // whole seconds, for exp

  // What arrived.
  std::vector<std::string> key_tenants, token_tenants;
  std::vector<std::map<std::string, std::string>> forms;
  std::string issued_refresh_token;

  // The browser: remembers the authorisation address's query and the
  // challenge it carries, so that the token endpoint can check the verifier.
  void Authorized(const std::map<std::string, std::string>& query) {
    std::lock_guard lock(mu_);
    challenge_ = query.at("code_challenge");
    nonce_ = query.at("nonce");
    redirect_ = query.at("redirect_uri");
    code_ = "code-" + std::to_string(++serial_);
  }
  std::string Code() {
    std::lock_guard lock(mu_);
    return code_;
  }
  std::string Issuer(std::string_view tid) const { return Authority() + "/" + std::string(tid) + "/v2.0"; }
  std::string MintFor(const TokenClaims& c) const { return signer_.Mint(ClaimsNode(c)); }
  const SigningKey& other_key() const { return other_; }
  const SigningKey& signer() const { return signer_; }

  core::json::Node ClaimsNode(const TokenClaims& c) const {
    core::json::Node n = core::json::Node::Object();
    n.Set("iss", c.iss.empty() ? Issuer(c.tid) : c.iss);
    n.Set("aud", c.aud);
    n.Set("tid", c.tid);
    n.Set("oid", c.oid);
    n.Set("nonce", c.nonce.empty() ? nonce_ : c.nonce);
    n.Set("name", c.name);
    n.Set("preferred_username", c.preferred_username);
    n.Set("exp", c.exp != 0 ? c.exp : now + 3600);
    n.Set("iat", now);
    if (c.nbf) n.Set("nbf", *c.nbf);
    return n;
  }

 private:
  static std::string S256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return detail::base64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> form;
    if (auto pairs = core::ParseQuery(req.body)) {
      for (auto& [k, v] : *pairs) form.emplace(k, v);
    }
    forms.push_back(form);
    auto refuse = [&](int status, const std::string& error) {
      res.status = status;
      res.set_content("{\"error\":\"" + error + "\"}", "application/json");
    };
    if (fail_status != 0) {
      res.status = fail_status;
      res.set_content(fail_body, "application/json");
      return;
    }
    if (form["client_id"] != kClientID || form["scope"] != "openid profile offline_access") {
      return refuse(400, "invalid_client");
    }
    const std::string grant = form["grant_type"];
    if (grant == "authorization_code") {
      if (form["code"] != code_ || code_.empty() || form["redirect_uri"] != redirect_ ||
          S256(form["code_verifier"]) != challenge_) {
        return refuse(400, "invalid_grant");
      }
      code_.clear();  // a code is good once
    } else if (grant == "refresh_token") {
      if (form["refresh_token"].empty() || form["refresh_token"] != issued_refresh_token) {
        return refuse(400, "invalid_grant");
      }
    } else {
      return refuse(400, "unsupported_grant_type");
    }
    core::json::Node answer = core::json::Node::Object();
    answer.Set("token_type", "Bearer");
    answer.Set("id_token", mint ? mint(claims) : signer_.Mint(ClaimsNode(claims)));
    if (give_refresh_token) {
      issued_refresh_token = "rt-" + std::to_string(++serial_);
      answer.Set("refresh_token", issued_refresh_token);
    }
    res.set_content(answer.Dump(), "application/json");
  }

  effects::testserver::HttpsServer server_;
  SigningKey signer_, other_;
  std::mutex mu_;
  std::string challenge_, nonce_, redirect_, code_;
  int serial_ = 0;
};

}  // namespace trelvik::identity::testing
