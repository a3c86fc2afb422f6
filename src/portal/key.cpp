/*
 * Loads the bench's P-256 key from a JSON file of base64 scalars, checks it belongs to the
 * enrolled bench, and signs portal requests with it. EnrolledKey runs the steps in order: the id
 * from the enrolment file, the key file at KeyPath through ReadKey and ParseKey, then PublicID
 * compared with that id; only on a match is ID set. Headers builds the signing text, signs it
 * through Sign and returns the four bench headers. Copies of a Key share one held PrivateKey, and
 * decoded secrets pass through Wiped or OPENSSL_cleanse before their memory is let go.
 */
#include "portal/key.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <vector>

#include "benchfile/layout.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/owned.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace trelvik::portal {

// Sole owner of one EVP_PKEY, freed when the last Key sharing it goes; copying is deleted so the
// key is never freed twice.
struct PrivateKey {
  EVP_PKEY* pkey = nullptr;
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() { EVP_PKEY_free(pkey); }
};

namespace {

using Bignum = core::Owned<BIGNUM, BN_clear_free>;
using Group = core::Owned<EC_GROUP, EC_GROUP_free>;
using Point = core::Owned<EC_POINT, EC_POINT_free>;
using ParamBuild = core::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = core::Owned<OSSL_PARAM, OSSL_PARAM_free>;
using PkeyCtx = core::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = core::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Sig = core::Owned<ECDSA_SIG, ECDSA_SIG_free>;

// The standard base64 alphabet: a character's position is its 6-bit value, so Base64 indexes it
// and FromBase64 finds in it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Wipes a copy of secret bytes before it is let go.
struct Wiped {
  std::string bytes;
  // OPENSSL_cleanse is used because it is not optimised away, unlike a plain memset of memory
  // about to be freed.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// One of D, X, Y: 1 to 32 bytes of standard base64, left-padded to 32.
Result<std::string> Scalar(std::string_view b64) {
  auto raw = FromBase64(b64);
  if (!raw || raw->empty() || raw->size() > 32) {
    // A decoded value of the wrong size is wiped before failing, and the message quotes nothing of
    // the key's text.
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return Fail("the bench key does not read");
  }
  // Left-pads to the fixed 32-byte big-endian width: "AQ==" decodes to one byte 0x01 and comes out
  // as 31 zero bytes then 0x01. Empty input decodes to nothing and fails above.
  std::string out(32 - raw->size(), '\0');
  out += *raw;
  OPENSSL_cleanse(raw->data(), raw->size());
  return out;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string out;
  // Exact output length: each started group of three bytes makes four characters, so 4 bytes
  // reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded with "=": "M" (0x4D) gives v = 0x4D0000, indexes 19 and
  // 16, so "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoding: the length must be a multiple of four, "=" may stand only in the last quartet
// at its third or fourth place, and nothing may follow a "=". An empty text decodes to an empty
// result.
Result<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("not padded base64");
  auto value = [](char c) -> int {
    const size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++fill;
        continue;
      }
      if (fill > 0) return Fail("not padded base64");
      v[k] = value(c);
      if (v[k] < 0) return Fail("not base64");
    }
    // Trace "TQ==": values 19, 16 and two fills give bits 0x4D0000, low 16 bits zero, so one byte
    // 0x4D; "TR==" leaves 0x1000 in the hidden bits and is refused.
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits a fill hides must be zero, as strict decoders require.
    if ((fill == 1 && (bits & 0xff) != 0) || (fill == 2 && (bits & 0xffff) != 0)) return Fail("not base64");
    out += static_cast<char>((bits >> 16) & 0xff);
    if (fill < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (fill < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

// Any verifier must rebuild this exact text: a version line, the upper-cased method, the path,
// timestamp and nonce, each ending in a line feed, then the body's SHA-256 hex with no line feed
// after it.
std::string SigningText(std::string_view method, std::string_view path, std::string_view timestamp,
                        std::string_view nonce, std::string_view body) {
  std::string out = "TRELVIK-V1\n";
  out += core::AsciiUpper(method);
  out += '\n';
  out += path;
  out += '\n';
  out += timestamp;
  out += '\n';
  out += nonce;
  out += '\n';
  out += core::Sha256Hex(body);
  return out;
}

Key::Key() = default;
Key::~Key() = default;
// A copy shares the held private key instead of duplicating it.
Key::Key(const Key&) = default;
Key& Key::operator=(const Key&) = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

Result<std::string> Key::Sign(std::string_view text) const {
  if (!key_) return Fail("no bench key to sign with");
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1) {
    return Fail("the request could not be signed");
  }
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // The first call passes no buffer and only learns an upper bound for the DER signature's length;
  // the second fills it and sets len to the real size.
  if (EVP_DigestSign(md.get(), nullptr, &len, data, text.size()) != 1) return Fail("the request could not be signed");
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(md.get(), der.data(), &len, data, text.size()) != 1) {
    return Fail("the request could not be signed");
  }
  const unsigned char* p = der.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Fail("the request could not be signed");
  // The signature goes out as fixed-width r then s, each left-padded to 32 bytes, 64 in all, which
  // base64 makes 88 characters; DER's varying length is dropped.
  std::array<unsigned char, 64> raw{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
    return Fail("the request could not be signed");
  }
  return Base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<std::map<std::string, std::string>> Key::Headers(std::string_view method, std::string_view path,
                                                        std::string_view body,
                                                        std::chrono::system_clock::time_point at) const {
  // Whole seconds since the epoch, so two requests in one second differ only by their nonce.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  const std::string timestamp = std::to_string(seconds);
  // Sixteen fresh random bytes, 32 hex characters, drawn on every call; a failure of the random
  // source fails the headers.
  const std::string nonce = core::Hex(TRY(core::RandomBytes(16)));
  const std::string signature = TRY(Sign(SigningText(method, path, timestamp, nonce, body)));
  // ID is set only by EnrolledKey, so a Key made by ParseKey alone sends an empty Bench-Id.
  return std::map<std::string, std::string>{
      {"Bench-Id", ID},
      {"Bench-Timestamp", timestamp},
      {"Bench-Nonce", nonce},
      {"Bench-Signature", signature},
  };
}

Result<std::string> Key::PublicID() const {
  if (!key_) return Fail("no bench key");
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the DER of the public key's PKIX form itself, which
  // OPENSSL_free releases below.
  const int len = i2d_PUBKEY(key_->pkey, &der);
  if (len <= 0 || der == nullptr) return Fail("the bench key's public half has no PKIX form");
  std::string id = core::Sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return id;
}

Result<Key> ParseKey(std::string_view content) {
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  // The parser's own message can quote the text it stopped at: the key's
  // digits must not travel in an error, so the failure is worded here.
  auto doc = core::json::Document::Parse(content);
  if (!doc || !doc->Root().IsObject()) return Fail("the bench key file is not a JSON object");
  Wiped curve, d, x, y;
  // Member names match without regard to case; unknown names and null values are skipped, and a
  // later duplicate overwrites an earlier one.
  for (const auto& [name, value] : doc->Root().Members()) {
    Wiped* into = nullptr;
    if (core::EqualFold(name, "curve")) into = &curve;
    if (core::EqualFold(name, "d")) into = &d;
    if (core::EqualFold(name, "x")) into = &x;
    if (core::EqualFold(name, "y")) into = &y;
    if (into == nullptr || value.IsNull()) continue;
    auto text = value.Text();
    // Only the member's name goes into the error, never its value.
    if (!text) return Fail("the bench key file's " + name + " is not a text");
    into->bytes = std::move(*text);
  }
  // A missing or empty curve is taken as P-256; only a named other curve is refused.
  if (!curve.bytes.empty() && curve.bytes != "nistP256") {
    // The curve's name is no secret; it is shown clipped all the same.
    return Fail("the bench key is on " + std::string(core::FirstRunes(core::ToValidUtf8(curve.bytes), 40)) +
                ", not P-256");
  }
  Wiped ds, xs, ys;
  // A missing d, x or y leaves its text empty, which Scalar refuses.
  ds.bytes = TRY(Scalar(d.bytes));
  xs.bytes = TRY(Scalar(x.bytes));
  ys.bytes = TRY(Scalar(y.bytes));

  const auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // Each 32-byte string is read as a big-endian number.
  Bignum bx(BN_bin2bn(u(xs.bytes), 32, nullptr)), by(BN_bin2bn(u(ys.bytes), 32, nullptr));
  Bignum bd(BN_bin2bn(u(ds.bytes), 32, nullptr));
  if (!group || !bx || !by || !bd) return Fail("the bench key does not read");
  Point point(EC_POINT_new(group.get()));
  // Only the public point is checked here: X and Y must set a point that lies on P-256.
  if (!point || EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    return Fail("the bench key's public point is not on P-256");
  }
  Wiped pub;
  // The public key as one 65-byte octet string: a tag byte, then X, then Y.
  pub.bytes = "\x04" + xs.bytes + ys.bytes;

  ParamBuild bld(OSSL_PARAM_BLD_new());
  // Group name, public point and private scalar all go into one parameter set, and
  // EVP_PKEY_KEYPAIR below builds both halves from it.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.bytes.data(), pub.bytes.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bd.get()) != 1) {
    return Fail("the bench key does not read");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1 || made == nullptr) {
    return Fail("the bench key does not read");
  }
  // From here held frees the made key; every earlier failure returns before made exists.
  auto held = std::make_shared<PrivateKey>();
  held->pkey = made;
  Key key;
  key.key_ = std::move(held);
  return key;
}

Result<Key> ReadKey(const std::string& path) {
  // The key was put there by the enrolment: a link at its last element is
  // not followed, so the secret cannot be swapped for another file.
  auto fd = core::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    // With O_NOFOLLOW, open reports a link at the last element as ELOOP, which is turned into a
    // message naming the path while keeping the code.
    if (fd.error().code == ELOOP) return Fail(Error(path + " is a symbolic link, not the key file", ELOOP));
    return Fail(fd.error());
  }
  Wiped content;
  content.bytes = TRY(core::ReadAll(fd->get()) | Wrap("read " + path));
  // content is wiped on return, whether or not parsing succeeds.
  return ParseKey(content.bytes);
}

// TRELVIK_KEY_DIR wins when set: "/k" gives "/k/bench.key"; otherwise the key is
// ".trelvik/bench.key" under TRELVIK_HOME, else under the home folder.
std::string KeyPath() {
  if (std::string dir = core::Getenv("TRELVIK_KEY_DIR"); !dir.empty()) return core::Join(dir, "bench.key");
  std::string home = core::Getenv("TRELVIK_HOME");
  if (home.empty()) home = core::Home();
  return core::Join(home, ".trelvik", "bench.key");
}

// Reads at most 1 MiB of the enrolment file, normalises CRLF, and returns the first "BenchId:"
// line, case-sensitive at the line start, whose trimmed rest is 64 lowercase hex digits; lines
// that fail are passed over. An unreadable file or no such line gives "".
std::string EnrolledID(const std::string& coding_folder) {
  auto data = core::ReadFileLimited(benchfile::Layout(coding_folder).Enrollment(), 1 << 20);
  if (!data) return "";
  const std::string text = core::CrLfToLf(*data);
  for (std::string_view line : core::Split(text, '\n')) {
    if (!line.starts_with("BenchId:")) continue;
    std::string_view rest = core::TrimSpace(line.substr(8));
    if (rest.size() != 64) continue;
    bool hex = true;
    for (char c : rest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (hex) return std::string(rest);
  }
  return "";
}

Result<Key> EnrolledKey(const std::string& coding_folder) {
  const std::string id = EnrolledID(coding_folder);
  // The enrolment is checked before the key file is touched, so an unenrolled bench never reads a
  // secret.
  if (id.empty()) return Fail(std::string(kNotEnrolled));
  auto key = ReadKey(KeyPath());
  if (!key) return Fail(std::string(kKeyUnread) + key.error().message);
  auto derived = key->PublicID();
  // The key must hash to the enrolled id; an unreadable public half fails the same way as a
  // mismatch.
  if (!derived || *derived != id) return Fail(std::string(kNotOurKey));
  key->ID = id;
  return key;
}

}  // namespace trelvik::portal
