#pragma once
// The sealed sign-in store: the one document of the Microsoft sign-in (the
// signed-in person with the refresh token), sealed with AES-256-GCM into the
// file "identity.bin" under a 32-byte key that only the user's keychain
// holds, reached through the system tool `security`.
//
// The key is a secret: it is handed to `security` on standard input only,
// never on a command line, never written anywhere but the keychain, never
// part of an error, and every buffer that held it is wiped.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::identity {

// The keychain item of the sealing key.
inline constexpr std::string_view kKeyService = "com.kelmora.trelvik.identity";
inline constexpr std::string_view kKeyLabel = "Trelvik sign-in key";

// The failures of the store, as the person reads them.
inline constexpr std::string_view kNoKey = "this Mac's keychain holds no Trelvik sign-in key";
inline constexpr std::string_view kDoesNotOpen = "the stored sign-in does not open with this Mac's keychain key";
inline constexpr std::string_view kNameNotPassable = "the account or keychain name cannot be passed to security";
inline constexpr std::string_view kKeyNotTaken = "the keychain did not take the Trelvik sign-in key (is it locked?)";

// Where the sign-in keeps its one document.
class Store {
 public:
  virtual ~Store() = default;
  // The document; an error when there is none or it cannot be read.
  virtual Result<std::string> Load() = 0;
  // Replaces the document whole.
  virtual Status Save(std::string_view document) = 0;
  // Forgets the document (and whatever protects it); nothing stored is no error.
  virtual Status Delete() = 0;
};

// The document sealed in a file under a key kept in the keychain.
class KeychainStore : public Store {
 public:
  std::string Path;      // the sealed file
  std::string Keychain;  // empty: the user's default keychain search list
  std::string Account;   // the keychain item's account

  // The file's bytes opened with the keychain's key. A missing file is the
  // file system's not-found error; no usable key is kNoKey; a file that
  // does not open (wrong magic, short, altered, another key) is kDoesNotOpen.
  Result<std::string> Load() override;
  // Seals `document` under the key (made and put in the keychain when there
  // is no usable one) and replaces the file whole, mode 0600, its folder
  // made 0700.
  Status Save(std::string_view document) override;
  // Removes the file and the keychain item; a missing file is no error.
  Status Delete() override;
};

// The store of this user: "identity.bin" in Kelmora/Trelvik under the
// user's configuration folder, the account the user's login name. Fails
// when the home folder is unset or the user cannot be looked up.
Result<std::unique_ptr<Store>> NewOSStore();

namespace detail {

// The sealed file: "TVK1", a fresh 12-byte nonce, the ciphertext and the
// 16-byte tag. `key` is 32 bytes.
Result<std::string> seal(std::string_view key, std::string_view document);
// The document inside a sealed file; "not a sealed Trelvik sign-in" for a
// short file or one without the magic, else the cipher's own failure.
Result<std::string> unseal(std::string_view key, std::string_view file);

}  // namespace detail
}  // namespace trelvik::identity
