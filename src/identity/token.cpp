/*
 * Decodes and checks the parts of a signed ID token: base64url to and from bytes, the JSON claims
 * read into Claims, the matching RSA key taken out of a published key set, and an RS256 signature
 * check through OpenSSL 3's parameter-based key building. A caller decodes pieces with
 * fromBase64url, reads the payload with readClaims, picks a key by the header's kid with findKey,
 * then passes that Jwk with the signed text to verifyRS256. OpenSSL objects are held in owning
 * aliases that pair each type with its free function.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "core/json.hpp"
#include "core/owned.hpp"
#include "identity/identity.hpp"
#include "portal/key.hpp"

// The ID token's pieces: base64url, the claims, the published key set and
// the RS256 signature. Nothing here reaches the network.

namespace trelvik::identity::detail {
namespace {

using PkeyPtr = core::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = core::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = core::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using BnPtr = core::Owned<BIGNUM, BN_free>;
using ParamBuild = core::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = core::Owned<OSSL_PARAM, OSSL_PARAM_free>;

}  // namespace

// Standard base64 with the fill dropped and + and / swapped for - and _; for example, the bytes FB
// FF encode as +/8= and come out as -_8.
std::string base64url(std::string_view bytes) {
  std::string s = portal::Base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> fromBase64url(std::string_view text) {
  // A length of 4k+1 cannot come from whole bytes, because one leftover character carries only 6
  // bits, so it is refused before decoding.
  if (text.size() % 4 == 1) return Fail("not base64url");
  std::string std_form;
  std_form.reserve(text.size() + 3);
  for (char c : text) {
    // The standard alphabet's own "+" and "/" and any fill are not base64url.
    if (c == '+' || c == '/' || c == '=') return Fail("not base64url");
    std_form += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  return portal::FromBase64(std_form);
}

Result<Claims> readClaims(std::string_view payload) {
  auto doc = core::json::Document::Parse(payload);
  if (!doc || !doc->Root().IsObject()) return Fail("the claims are not a JSON object");
  const auto root = doc->Root();
  Claims c;
  TRY(root.Read("iss", c.iss));
  TRY(root.Read("aud", c.aud));
  TRY(root.Read("tid", c.tid));
  TRY(root.Read("oid", c.oid));
  TRY(root.Read("nonce", c.nonce));
  TRY(root.Read("name", c.name));
  TRY(root.Read("preferred_username", c.preferred_username));
  // The time claims are optional: a missing or null value is skipped, and a value that is not a
  // whole number fails with the claim's name attached.
  for (std::string_view key : {"exp", "nbf", "iat"}) {
    auto v = root.Find(key);
    if (!v || v->IsNull()) continue;
    const std::int64_t whole = TRY(v->Whole() | Wrap(std::string(key)));
    if (key == "exp") c.exp = whole;
    if (key == "nbf") c.nbf = whole;
  }
  return c;
}

Result<Jwk> findKey(std::string_view document, std::string_view kid) {
  constexpr std::string_view kUnread = "the signing keys could not be read";
  constexpr std::string_view kAbsent = "the ID token's key is not among the tenant's keys";
  auto doc = core::json::Document::Parse(document);
  if (!doc || !doc->Root().IsObject()) return Fail(std::string(kUnread));
  // A failed list read counts as unreadable, while an empty result means the set has no keys and
  // the wanted key is reported absent.
  auto list = doc->Root().List("keys");
  if (!list) return Fail(std::string(kUnread));
  if (!*list) return Fail(std::string(kAbsent));
  struct Entry {
    std::string kid, kty, n, e;
  };
  std::vector<Entry> keys;
  for (const auto& item : (*list)->Items()) {
    // A null entry is kept as an empty entry, which can never match because its kty is not RSA.
    if (item.IsNull()) {
      keys.emplace_back();
      continue;
    }
    if (!item.IsObject()) return Fail(std::string(kUnread));
    Entry k;
    // Every non-null entry must carry all four strings. All entries are read before any is
    // matched, so one malformed entry fails the whole set even if the wanted key comes before it.
    if (!item.Read("kid", k.kid) || !item.Read("kty", k.kty) || !item.Read("n", k.n) || !item.Read("e", k.e)) {
      return Fail(std::string(kUnread));
    }
    keys.push_back(std::move(k));
  }
  // The first RSA entry with the wanted kid wins. If its n or e is not valid base64url, the key is
  // reported absent; later entries are not tried.
  for (const auto& k : keys) {
    if (k.kid != kid || k.kty != "RSA") continue;
    auto n = fromBase64url(k.n);
    auto e = fromBase64url(k.e);
    if (!n || !e) return Fail(std::string(kAbsent));
    return Jwk{std::move(*n), std::move(*e)};
  }
  return Fail(std::string(kAbsent));
}

// Whether `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `text`
// by the key (n, e).
bool verifyRS256(const Jwk& key, std::string_view text, std::string_view signature) {
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // BN_bin2bn reads the decoded n and e as unsigned big-endian integers.
  BnPtr n(BN_bin2bn(bytes(key.n), static_cast<int>(key.n.size()), nullptr));
  BnPtr e(BN_bin2bn(bytes(key.e), static_cast<int>(key.e.size()), nullptr));
  ParamBuild bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  // The modulus and exponent become an OSSL_PARAM array from which a public-only RSA key is built;
  // any failing step gives false rather than an error.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  // fromdata hands back a new key, and this owner frees it.
  PkeyPtr pkey(raw);
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
  // Only a return of exactly 1 means a valid signature; a mismatch (0) and an error (negative)
  // both give false.
  return EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(text), text.size()) == 1;
}

}  // namespace trelvik::identity::detail
