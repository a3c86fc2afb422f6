/*
 * Keeps the sign-in document in a sealed file whose 32-byte key lives in the user's keychain,
 * reached only by running the system keychain tool. Load reads the file, fetches an existing key
 * without ever making one, and unseals. Save fetches or makes the key, seals, and replaces the
 * file with mode 0600 in a 0700 folder; Delete removes both. Key material is held in Secret so it
 * is wiped when dropped.
 */
#include "identity/store.hpp"

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "benchfile/platform.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/system_tools.hpp"
#include "portal/key.hpp"

namespace trelvik::identity {
namespace {

constexpr size_t kKeySize = 32;

// Each run of the keychain tool is stopped after this long and then counts as failed.
constexpr auto kSecurityLimit = std::chrono::seconds(30);

// Bytes that must not outlive their use: wiped when the owner goes away.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // The moved-from side is wiped as well, clearing whatever the string move left in it.
  Secret(Secret&& o) noexcept : text_(std::move(o.text_)) { o.Wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      Wipe();
      text_ = std::move(o.text_);
      o.Wipe();
    }
    return *this;
  }
  ~Secret() { Wipe(); }

  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  // Only the string's current length is zeroed, and this happens before clear, which itself leaves
  // the bytes in place.
  void Wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }
  std::string text_;
};

struct SecurityRun {
  bool ok = false;
  Secret out;
};

// Runs the keychain tool with `args` (and the keychain's name when one is
// set), `input` on its standard input; standard error is dropped.
SecurityRun Security(const KeychainStore& store, std::vector<std::string> args, std::string_view input) {
  if (!store.Keychain.empty()) args.push_back(store.Keychain);
  core::RunOptions run;
  run.spawn.program = effects::SystemToolPath(effects::SystemTool::kSecurity);
  run.spawn.args = std::move(args);
  run.spawn.in = core::StdStream::Pipe();
  run.spawn.out = core::StdStream::Pipe();
  run.spawn.err = core::StdStream::Null();
  run.stdin_data = std::string(input);
  run.timeout = kSecurityLimit;
  SecurityRun out;
  auto result = core::Run(run);
  // The input may hold the encoded key, so the copy handed to the run is wiped once the run is
  // done.
  if (!run.stdin_data.empty()) OPENSSL_cleanse(run.stdin_data.data(), run.stdin_data.size());
  if (!result) return out;
  out.out = Secret(std::move(result->out));
  // A run that exits with failure or times out is not ok, though its output is still kept.
  out.ok = result->status.Success() && !result->timed_out;
  return out;
}

// The key the keychain holds: standard base64 of exactly 32 bytes, or none.
std::optional<Secret> FindKey(const KeychainStore& store) {
  SecurityRun run =
      Security(store, {"find-generic-password", "-a", store.Account, "-s", std::string(kKeyService), "-w"}, "");
  if (!run.ok) return std::nullopt;
  // Surrounding whitespace is trimmed before decoding. Text that is not base64, or that decodes to
  // anything other than 32 bytes, yields none.
  auto raw = portal::FromBase64(core::TrimSpace(run.out.text()));
  if (!raw) return std::nullopt;
  Secret key(std::move(*raw));
  if (key.text().size() != kKeySize) return std::nullopt;
  return key;
}

// The keychain's key; with `create`, a new one is made and put there when
// it holds no usable one.
Result<Secret> KeyOf(const KeychainStore& store, bool create) {
  if (auto found = FindKey(store)) return std::move(*found);
  if (!create) return Fail(std::string(kNoKey));
  Secret key(TRY(core::RandomBytes(kKeySize)));
  // Names go inside double quotes on one command line, so a quote or newline in them would end the
  // name or the command early.
  auto passable = [](const std::string& name) {
    return name.find('"') == std::string::npos && name.find('\n') == std::string::npos;
  };
  if (!passable(store.Account) || !passable(store.Keychain)) return Fail(std::string(kNameNotPassable));
  // One command for the tool's own prompt, so the key travels on standard
  // input and never on a command line.
  Secret encoded(portal::Base64(key.text()));
  Secret line("add-generic-password -U -a \"" + store.Account + "\" -s " + std::string(kKeyService) + " -l \"" +
              std::string(kKeyLabel) + "\" -w " + encoded.text());
  if (!store.Keychain.empty()) line.text() += " \"" + store.Keychain + "\"";
  line.text() += "\n";
  (void)Security(store, {"-i"}, line.text());
  // The tool's own result is not relied on. Success is judged by reading the key back and
  // comparing all 32 bytes in constant time.
  auto back = FindKey(store);
  if (!back || CRYPTO_memcmp(back->text().data(), key.text().data(), kKeySize) != 0) {
    return Fail(std::string(kKeyNotTaken));
  }
  return key;
}

std::optional<std::string> LoginName() {
  // An entry larger than the 16 KiB buffer makes the lookup fail and yields none.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace

Result<std::string> KeychainStore::Load() {
  // A missing file fails here, before the keychain is asked.
  const std::string file = TRY(core::ReadFile(Path));
  const Secret key = TRY(KeyOf(*this, false));
  auto document = detail::unseal(key.text(), file);
  // A wrong key and a damaged file give the same error.
  if (!document) return Fail(std::string(kDoesNotOpen));
  return document;
}

Status KeychainStore::Save(std::string_view document) {
  const Secret key = TRY(KeyOf(*this, true));
  const std::string sealed = TRY(detail::seal(key.text(), document));
  TRY(core::MakeDirs(core::Dir(Path), 0700));
  return core::ReplaceFile(Path, sealed, {.mode = 0600});
}

Status KeychainStore::Delete() {
  Status removed;
  // A file that is already gone is not an error. The result of removing the keychain entry is
  // ignored, so only a file error is returned.
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT) removed = Fail(Error::Errno("removing " + Path));
  (void)Security(*this, {"delete-generic-password", "-a", Account, "-s", std::string(kKeyService)}, "");
  return removed;
}

Result<std::unique_ptr<Store>> NewOSStore() {
  auto config = benchfile::detail::UserConfigDir();
  if (!config) return Fail("the user's configuration folder is unknown: the home folder is not set");
  auto account = LoginName();
  if (!account) return Fail("the current user could not be looked up");
  auto store = std::make_unique<KeychainStore>();
  store->Path = core::Join(*config, "Kelmora", "Trelvik", "identity.bin");
  store->Account = std::move(*account);
  // Keychain stays empty, so no keychain name is added to any tool run.
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace trelvik::identity
