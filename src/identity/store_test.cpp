/*
 * Tests KeychainStore against a fake keychain in a temporary folder, and tests the seal/unseal
 * pair on its own. Each SealedStore test gets a fresh fake keychain and a store whose file sits
 * three folders down under config, none of which exist yet. The fake records every argument list
 * the store passes to the security tool and holds a single password. Most tests save first so that
 * both the key and the file exist. They then change the keychain password or the file's bytes and
 * check the exact message that Load or Save gives back.
 */
#include "identity/store.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "identity/fake_keychain.hpp"
#include "portal/key.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::identity {
namespace {

// A 42-byte document holding a recognisable token string, so its sealed file is 4 + 12 + 42 + 16 =
// 74 bytes and any plaintext leak shows up in a substring search.
constexpr std::string_view kDocument = R"({"name":"Ada","refresh_token":"rt-secret"})";

class SealedStore : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Built here rather than as a plain member because its folder comes from the temp directory,
    // which exists only after TempDirTest::SetUp.
    keychain_.emplace(Path("keychain"));
    // None of these folders exist yet, so the first Save has to create them, and the mode checks
    // look at folders that Save made.
    store_.Path = Path("config/Kelmora/Trelvik/identity.bin");
    store_.Account = "ada";
  }

  // Turns any read failure into the text <missing>, so a comparison can show that the file is
  // absent instead of failing on an empty result.
  std::string File() const { return core::ReadFile(store_.Path).value_or("<missing>"); }
  // Writes raw bytes as the sealed file, making its folders first, so Load can be fed files that
  // Save would never produce.
  void PutFile(const std::string& bytes) const {
    ASSERT_TRUE(core::MakeDirs(core::Dir(store_.Path)).has_value());
    ASSERT_TRUE(core::ReplaceFile(store_.Path, bytes).has_value());
  }

  std::optional<testing::FakeKeychain> keychain_;
  KeychainStore store_;
};

TEST_F(SealedStore, FirstSaveMakesTheKeyThenTheFileAndLaterSavesReuseIt) {
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  const auto key = keychain_->Password();
  ASSERT_TRUE(key.has_value());
  // A 32-byte key in standard base64 takes 44 characters: 11 groups of four, with the last group
  // ending in one = fill.
  EXPECT_EQ(key->size(), 44u);
  EXPECT_EQ(portal::FromBase64(*key).value_or("").size(), 32u);
  EXPECT_EQ(trelvik::testing::ModeOf(store_.Path), 0600);
  EXPECT_EQ(trelvik::testing::ModeOf(core::Dir(store_.Path)), 0700);
  // The folder two levels above the file is created 0700 as well, not only the file's own folder.
  EXPECT_EQ(trelvik::testing::ModeOf(Path("config/Kelmora")), 0700);
  const std::string file = File();
  EXPECT_EQ(file.substr(0, 4), "TVK1");
  // For this document that is 74 bytes; GCM adds no padding, so the ciphertext is exactly as long
  // as the document.
  EXPECT_EQ(file.size(), 4 + 12 + kDocument.size() + 16);
  // The token string must not appear anywhere in the sealed bytes.
  EXPECT_EQ(file.find("rt-secret"), std::string::npos);
  EXPECT_EQ(store_.Load().value_or("<failed>"), kDocument);

  // The same document again: the same key, a new nonce, a different file.
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  EXPECT_EQ(keychain_->Password(), key);
  // Same key and same document but a fresh nonce, so the bytes differ and the file still opens.
  EXPECT_NE(File(), file);
  EXPECT_EQ(store_.Load().value_or("<failed>"), kDocument);

  // The key reaches the tool on standard input only.
  for (const auto& call : keychain_->Calls()) {
    // Searches every argument of every recorded run for the key; this is how the test holds the
    // key to standard input.
    for (const auto& arg : call) EXPECT_EQ(arg.find(*key), std::string::npos) << arg;
  }
  ASSERT_FALSE(keychain_->Calls().empty());
  const std::vector<std::string> find = {"find-generic-password",        "-a", "ada", "-s",
                                         "com.kelmora.trelvik.identity", "-w"};
  // The first run looks up the existing key by account and service; -w makes security print only
  // the password.
  EXPECT_EQ(keychain_->Calls().front(), find);
}

TEST_F(SealedStore, AFileThatDoesNotOpenIsRefused) {
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  const std::string good = File();
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each cut falls on a boundary: 15 bytes ends inside the nonce, 16 is magic plus nonce with no
  // tag, and one byte short leaves a cut tag. All of them, like the empty file, must report the
  // same kDoesNotOpen as tampering does.
  std::vector<Case> cases = {
      {"wrong magic", "TVK2" + good.substr(4)},
      {"fifteen bytes", good.substr(0, 15)},
      {"magic and nonce only", good.substr(0, 16)},
      {"tag cut short", good.substr(0, good.size() - 1)},
      {"empty", ""},
  };
  // One changed byte in the nonce, the ciphertext and the tag (every
  // position is tried against the opener itself below).
  for (size_t at : {size_t{4}, size_t{15}, size_t{16}, good.size() / 2, good.size() - 16, good.size() - 1}) {
    // For the 74-byte file the positions are 4 and 15 (first and last nonce byte), 16 and 37
    // (ciphertext), and 58 and 73 (first and last tag byte).
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    cases.push_back({"byte " + std::to_string(at) + " changed", bytes});
  }
  for (const auto& c : cases) {
    PutFile(c.bytes);
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message, kDoesNotOpen) << c.name;
  }
  // The file of another key does not open either.
  PutFile(good);
  // A well-formed 32-byte key that the file was not sealed under must fail like tampering, not
  // like a missing key.
  keychain_->SetPassword(portal::Base64(std::string(32, 'k')));
  auto loaded = store_.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, kDoesNotOpen);
}

TEST_F(SealedStore, AKeychainPasswordThatIsNotThirtyTwoBytesOfStandardBase64CountsAsMissing) {
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  const std::string key = *keychain_->Password();
  // Each password fails the 32-bytes-of-standard-base64 check. The no-fill case is the saved key
  // without its trailing =. The URL-safe case has the right 44-character shape, but - is outside
  // the standard alphabet.
  const struct {
    const char* name;
    std::string password;
  } cases[] = {
      {"not base64", "not a key at all"},
      {"31 bytes", portal::Base64(std::string(31, 'x'))},
      {"33 bytes", portal::Base64(std::string(33, 'x'))},
      {"no fill", key.substr(0, 43)},
      {"URL-safe alphabet", std::string(42, '-') + "A="},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    keychain_->SetPassword(c.password);
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message, kNoKey) << c.name;
    // Save puts a new key in its place.
    ASSERT_TRUE(store_.Save(kDocument).has_value()) << c.name;
    // Save treats an unusable password as no key at all, so it writes a fresh random key in its
    // place rather than failing.
    const auto replaced = keychain_->Password();
    ASSERT_TRUE(replaced.has_value());
    EXPECT_NE(*replaced, c.password);
    EXPECT_EQ(portal::FromBase64(*replaced).value_or("").size(), 32u) << c.name;
    EXPECT_EQ(store_.Load().value_or("<failed>"), kDocument) << c.name;
  }
}

TEST_F(SealedStore, DeleteRemovesTheFileAndTheKey) {
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  const std::string old_key = *keychain_->Password();
  ASSERT_TRUE(store_.Delete().has_value());
  EXPECT_FALSE(core::Exists(store_.Path));
  EXPECT_FALSE(keychain_->Password().has_value());
  auto loaded = store_.Load();
  ASSERT_FALSE(loaded.has_value());
  // The file system's not-found error is what comes back, not kNoKey, even though the key is gone
  // too.
  EXPECT_TRUE(loaded.error().NotFound()) << loaded.error().message;

  // Nothing stored is no error, and the key item is still asked away.
  const size_t calls = keychain_->Calls().size();
  EXPECT_TRUE(store_.Delete().has_value());
  // Exactly one more tool run: Delete still asks security to remove the item even though there was
  // no file.
  ASSERT_EQ(keychain_->Calls().size(), calls + 1);
  EXPECT_EQ(keychain_->Calls().back().front(), "delete-generic-password");

  // The next Save makes a new key.
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  // The old key was deleted, so the next Save cannot reuse it.
  EXPECT_NE(keychain_->Password(), old_key);
}

TEST_F(SealedStore, AKeychainThatKeepsNoKeyFailsTheSaveAndLeavesTheFile) {
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  const std::string before = File();
  keychain_->SetPassword("garbage");
  // With the fake locked, the attempt to replace the garbage password fails; the file already on
  // disk must stay unchanged byte for byte.
  keychain_->Lock();
  auto saved = store_.Save(R"({"name":"Other"})");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, kKeyNotTaken);
  EXPECT_EQ(File(), before);
}

TEST_F(SealedStore, ANameWithAQuoteCannotMakeAKeyButCanUseOne) {
  // A double quote or a newline in the account makes Save refuse with kNameNotPassable before any
  // file is written.
  store_.Account = "ada\"; delete-keychain";
  auto saved = store_.Save(kDocument);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, kNameNotPassable);
  EXPECT_FALSE(core::Exists(store_.Path));
  store_.Account = "ada\nsecond line";
  EXPECT_EQ(store_.Save(kDocument).error().message, kNameNotPassable);

  // With a usable key already present, an account containing a quote still works; only making a
  // new key is refused for such a name.
  keychain_->SetPassword(portal::Base64(std::string(32, 'q')));
  store_.Account = "ada\"quoted";
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  EXPECT_EQ(store_.Load().value_or("<failed>"), kDocument);
}

TEST_F(SealedStore, AChosenKeychainIsNamedLastOnEveryRun) {
  store_.Keychain = "/k/test.keychain";
  ASSERT_TRUE(store_.Save(kDocument).has_value());
  ASSERT_TRUE(store_.Delete().has_value());
  const auto calls = keychain_->Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    ASSERT_FALSE(call.empty());
    // Every recorded run, whether it finds, adds or deletes, ends with the chosen keychain path as
    // its last argument.
    EXPECT_EQ(call.back(), "/k/test.keychain") << call.front();
  }
}

TEST_F(SealedStore, WithoutTheKeychainToolNothingIsStored) {
  // For this scope the security tool points at a path that does not exist, so Save reports
  // kKeyNotTaken and Load reports kNoKey.
  effects::ScopedSystemTool gone(effects::SystemTool::kSecurity, Path("no-such-tool"));
  auto saved = store_.Save(kDocument);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, kKeyNotTaken);
  EXPECT_FALSE(core::Exists(store_.Path));
  // The planted file begins with the magic, so Load gets past reading the file and fails on the
  // key.
  PutFile("TVK1 some sealed bytes");
  EXPECT_EQ(store_.Load().error().message, kNoKey);
}

TEST(Seal, UnsealTellsAForeignFileFromAnAlteredOne) {
  const std::string key(32, 'k');
  auto sealed = detail::seal(key, "document");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(detail::unseal(key, *sealed).value_or("<failed>"), "document");
  // Nine bytes is shorter than magic, nonce and tag together, so this gives the foreign-file
  // message rather than a cipher failure.
  EXPECT_EQ(detail::unseal(key, "TVK1short").error().message, "not a sealed Trelvik sign-in");
  EXPECT_EQ(detail::unseal(key, "XXXX" + sealed->substr(4)).error().message, "not a sealed Trelvik sign-in");
  EXPECT_FALSE(detail::unseal(std::string(32, 'j'), *sealed).has_value());
  // Flipping the top bit of any byte after the magic must stop the file opening, whether the byte
  // is in the nonce, the ciphertext or the tag.
  for (size_t at = 4; at < sealed->size(); ++at) {
    std::string bytes = *sealed;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
    EXPECT_FALSE(detail::unseal(key, bytes).has_value()) << "byte " << at;
  }
  // Two seals of one document differ (a new nonce each time).
  EXPECT_NE(detail::seal(key, "document").value_or(""), *sealed);
}

}  // namespace
}  // namespace trelvik::identity
