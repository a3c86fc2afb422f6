#pragma once
// The bench's enrolled signing key and the signed-request format.
//
// A bench proves who it is with an ECDSA P-256 key made when it was enrolled
// with the portal. The enrolment happens outside this program: it leaves the
// key file `bench.key` in the person's home and `enroll.md` in the bench's
// `.bench` folder, and both are only read here. Every signed request carries
// the headers Bench-Id, Bench-Timestamp, Bench-Nonce and Bench-Signature over
// the six-line signing text below; this is the one place that format lives.
//
// The key is a secret: no text made here (errors included) ever carries it
// or any part of it.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::portal {

// "this bench is not enrolled - ..." when enroll.md names no bench id.
inline constexpr std::string_view kNotEnrolled =
    "this bench is not enrolled - reply launch -Legacy to enrol it with the portal";
inline constexpr std::string_view kKeyUnread = "the bench key could not be read: ";
inline constexpr std::string_view kNotOurKey = "the bench key is not the one this bench enrolled with";

struct PrivateKey;  // the P-256 key, known only to key.cpp

// The bench's signing key. Made only by EnrolledKey (or ReadKey), never
// changed afterwards, so one value may be shared by any number of threads.
class Key {
 public:
  Key();
  ~Key();
  Key(const Key&);
  Key& operator=(const Key&);
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;

  std::string ID;  // the bench id

  // The signature of `text`: SHA-256, ECDSA P-256, r and s as 32 bytes each,
  // standard base64 with "=" fill (88 characters).
  Result<std::string> Sign(std::string_view text) const;

  // The four request headers for one request: `path` exactly as it goes on
  // the request line (escaped, with any query), `body` the exact bytes sent.
  Result<std::map<std::string, std::string>> Headers(std::string_view method, std::string_view path,
                                                     std::string_view body,
                                                     std::chrono::system_clock::time_point at) const;

  // The bench id of this key's public half.
  Result<std::string> PublicID() const;

  bool Valid() const { return key_ != nullptr; }

 private:
  friend Result<Key> ReadKey(const std::string& path);
  friend Result<Key> ParseKey(std::string_view content);
  std::shared_ptr<const PrivateKey> key_;
};

// The bench's key, verified against the enrolment record of `coding_folder`.
// Each call reads both files again.
Result<Key> EnrolledKey(const std::string& coding_folder);

// The bench id named by `.bench/enroll.md`, or "" when there is none.
std::string EnrolledID(const std::string& coding_folder);

// Where bench.key lies: TRELVIK_KEY_DIR, else ".trelvik" under TRELVIK_HOME
// or the home folder. Read on every call.
std::string KeyPath();

// The key file at `path`, read without following a link at its last element.
Result<Key> ReadKey(const std::string& path);

// The key file's content (a leading byte-order mark is skipped).
Result<Key> ParseKey(std::string_view content);

// The six lines that are signed: "TRELVIK-V1", the method in upper case, the
// path, the time stamp, the nonce and the body's SHA-256 in hex.
std::string SigningText(std::string_view method, std::string_view path, std::string_view timestamp,
                        std::string_view nonce, std::string_view body);


// Standard base64 with "=" fill.
std::string Base64(std::string_view bytes);
// Strict standard base64: "=" fill required, nothing else allowed.
Result<std::string> FromBase64(std::string_view text);

}  // namespace trelvik::portal
