/*
 * Seals the sign-in document with AES-256-GCM through OpenSSL's EVP interface, and opens it again.
 * seal draws a fresh 12-byte nonce on each call and writes the magic, nonce, ciphertext and tag.
 * unseal splits out the same parts. It relies on the tag check, which also covers the fixed
 * additional data, to reject a wrong key or any changed byte.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "identity/store.hpp"
#include "core/hash.hpp"
#include "core/owned.hpp"

// The sealed file's format: "TVK1", the GCM nonce, the ciphertext, the tag.

namespace trelvik::identity::detail {
namespace {

constexpr std::string_view kMagic = "TVK1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Names the document and its format; bound to every seal, stored nowhere.
constexpr std::string_view kAdditionalData = "Trelvik sign-in v1.0";
// The additional data is bound into every tag, so changing these bytes makes every existing file
// fail to open.
static_assert(kAdditionalData.size() == 20);

using CipherPtr = core::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> seal(std::string_view key, std::string_view document) {
  if (key.size() != kKeySize) return Fail("the sealing key is not 32 bytes");
  const std::string nonce = TRY(core::RandomBytes(kNonceSize));
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("the cipher could not be set up");
  std::string out(kMagic);
  out += nonce;
  const size_t head = out.size();
  // GCM ciphertext is as long as the document, so the output is 32 bytes longer. A 100-byte
  // document seals to 4 + 12 + 100 + 16 = 132 bytes.
  out.resize(head + document.size() + kTagSize);
  int len = 0;
  int total = 0;
  // An update with no output buffer feeds in the additional data. Only after that is the document
  // encrypted in place after the header.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(kAdditionalData), static_cast<int>(kAdditionalData.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(out) + head, &len, Bytes(document), static_cast<int>(document.size())) != 1) {
    return Fail("the sign-in could not be sealed");
  }
  total = len;
  // Final writes no bytes for GCM. The tag then fills the last 16 bytes reserved by the resize.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + head + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          Bytes(out) + head + document.size()) != 1) {
    return Fail("the sign-in could not be sealed");
  }
  return out;
}

Result<std::string> unseal(std::string_view key, std::string_view file) {
  const size_t head = kMagic.size() + kNonceSize;
  // The magic is checked before the key, so a file of another kind is reported as such whatever
  // key is given.
  if (file.size() < head || file.substr(0, kMagic.size()) != kMagic) return Fail("not a sealed Trelvik sign-in");
  if (key.size() != kKeySize) return Fail("the sealing key is not 32 bytes");
  const std::string_view nonce = file.substr(kMagic.size(), kNonceSize);
  std::string_view sealed = file.substr(head);
  // A file too short to hold a tag is treated as a failed authentication.
  if (sealed.size() < kTagSize) return Fail("message authentication failed");
  const std::string_view tag = sealed.substr(sealed.size() - kTagSize);
  sealed.remove_suffix(kTagSize);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("the cipher could not be set up");
  std::string plain(sealed.size(), '\0');
  // Copied because the tag is handed to OpenSSL through a non-const pointer.
  std::string tag_copy(tag);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(kAdditionalData), static_cast<int>(kAdditionalData.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(sealed), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag_copy)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &len) != 1) {
    // Final fails on a tag mismatch. The decrypted but unverified bytes are then wiped and never
    // returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("message authentication failed");
  }
  return plain;
}

}  // namespace trelvik::identity::detail
