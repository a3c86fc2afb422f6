/*
 * Tests of the bench key and its request signing, run against a temporary folder. SetUp points
 * TRELVIK_KEY_DIR there, so every EnrolledKey call reads a bench.key the test has just written,
 * next to an enroll.md under dev/.bench. The cases cover which key files read and the exact error
 * texts of those that do not, failures that must not quote the secret, a key file that is a link,
 * the enrolment record's lines, the key path's variables, and the signing text and headers.
 * Signatures are checked with TestKey::Verifies, outside the code under test.
 */
#include "portal/key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "core/hash.hpp"
#include "portal/fake_portal.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

using testing::TestKey;

class KeyTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Makes KeyPath resolve into the temporary folder, so bench.key is written and read there and
    // nothing under the real home is touched.
    env_.Set("TRELVIK_KEY_DIR", Path("keys"));
  }
  // Writes the record as EnrolledID reads it: a line "BenchId: " followed by the id.
  void Enrol(const std::string& id) { Write("dev/.bench/enroll.md", "# Enrolment\nBenchId: " + id + "\n"); }
  std::string Coding() const { return Path("dev"); }

  trelvik::testing::ScopedEnv env_;
  // A fresh key for each test, with its raw D, X and Y, its bench id and its own signature check.
  TestKey key_ = TestKey::Make();
};

TEST_F(KeyTest, EnrolledKeyReadsTheKeyOfTheEnrolmentAndSignsWithIt) {
  Enrol(key_.id);
  Write("keys/bench.key", key_.File());
  auto key = EnrolledKey(Coding());
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(key->ID, key_.id);
  // The id is the digest of the PKIX form, built by hand in the test.
  EXPECT_EQ(key->PublicID().value_or(""), key_.id);
  auto sig = key->Sign("some text");
  ASSERT_TRUE(sig.has_value());
  // r and s together are 64 bytes, which base64 writes as 22 groups of four characters: 88.
  EXPECT_EQ(sig->size(), 88u);
  EXPECT_TRUE(key_.Verifies("some text", *sig));
  // The same signature must fail for another text, so Verifies is shown not to accept everything.
  EXPECT_FALSE(key_.Verifies("other text", *sig));
}

TEST_F(KeyTest, KeyFileFormsAndTheirFailures) {
  Enrol(key_.id);
  const std::string good_d = Base64(key_.d), good_x = Base64(key_.x), good_y = Base64(key_.y);
  auto file = [&](std::string curve, std::string d, std::string x, std::string y) {
    return "{\"Curve\":\"" + curve + "\",\"D\":\"" + d + "\",\"X\":\"" + x + "\",\"Y\":\"" + y + "\"}";
  };
  std::string off_curve_y = key_.y;
  // Flipping the lowest bit of Y's last byte keeps Y at 32 bytes but leaves (X, Y) off the curve,
  // so the point check must refuse it.
  off_curve_y[31] = static_cast<char>(off_curve_y[31] ^ 1);
  // Each case is one whole bench.key, and a non-empty error is the exact message expected. Y
  // without its first byte is 31 bytes, which base64 writes as 44 characters ending in "==";
  // cutting to 42 drops only the fill. A D with a leading zero byte has the same value but 33
  // bytes and is refused.
  const struct {
    const char* name;
    std::string content;
    std::string error;  // "" when the key reads
  } cases[] = {
      {"plain", key_.File(), ""},
      {"byte-order mark", "\xEF\xBB\xBF" + key_.File(), ""},
      {"member names in any case", "{\"curve\":\"nistP256\",\"d\":\"" + good_d + "\",\"x\":\"" + good_x +
                                       "\",\"y\":\"" + good_y + "\",\"extra\":1}", ""},
      {"no curve", "{\"D\":\"" + good_d + "\",\"X\":\"" + good_x + "\",\"Y\":\"" + good_y + "\"}", ""},
      {"curve P-256", file("P-256", good_d, good_x, good_y),
       "the bench key could not be read: the bench key is on P-256, not P-256"},
      {"D of 33 bytes", file("nistP256", Base64(std::string(1, '\0') + key_.d), good_x, good_y),
       "the bench key could not be read: the bench key does not read"},
      {"empty X", file("nistP256", good_d, "", good_y),
       "the bench key could not be read: the bench key does not read"},
      {"base64 without fill", file("nistP256", good_d, good_x, Base64(key_.y.substr(1)).substr(0, 42)),
       "the bench key could not be read: the bench key does not read"},
      {"point off the curve", file("nistP256", good_d, good_x, Base64(off_curve_y)),
       "the bench key could not be read: the bench key's public point is not on P-256"},
      {"not JSON", "D=" + good_d, "the bench key could not be read: the bench key file is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("keys/bench.key", c.content);
    auto key = EnrolledKey(Coding());
    if (c.error.empty()) {
      EXPECT_TRUE(key.has_value()) << key.error().message;
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message, c.error);
    }
  }
}

TEST_F(KeyTest, NoTextOfAFailureCarriesTheSecret) {
  Enrol(key_.id);
  // Each content fails after D already stands in the text: JSON broken after it, X of the wrong
  // type, and D with a stray character. The first 8 characters of D's base64 must appear in no
  // message.
  const std::string d = Base64(key_.d);
  // Broken JSON right after the secret: a parser's message would quote it.
  for (const std::string& content : {"{\"D\":\"" + d + "\" \"X\"", "{\"D\":\"" + d + "\",\"X\":5}",
                                     "{\"D\":\"" + d + "x\",\"X\":\"\"}"}) {
    Write("keys/bench.key", content);
    auto key = EnrolledKey(Coding());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message.find(d.substr(0, 8)), std::string::npos) << key.error().message;
  }
}

TEST_F(KeyTest, TheKeyFileIsNotReadThroughALink) {
  Enrol(key_.id);
  Write("elsewhere/bench.key", key_.File());
  ASSERT_TRUE(core::MakeDirs(Path("keys")).has_value());
  // keys/bench.key becomes a link to a valid key elsewhere, and the refusal must still carry the
  // kKeyUnread prefix and name the link.
  ASSERT_EQ(::symlink(Path("elsewhere/bench.key").c_str(), Path("keys/bench.key").c_str()), 0);
  auto key = EnrolledKey(Coding());
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message.starts_with("the bench key could not be read: ")) << key.error().message;
  EXPECT_NE(key.error().message.find("symbolic link"), std::string::npos) << key.error().message;
}

TEST_F(KeyTest, EnrolmentRecordLines) {
  const std::string id = key_.id;
  // The id in upper case shows that only lower-case hex digits are taken.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"CR LF line ends", "# Enrolment\r\nBenchId: " + id + "\r\n", id},
      {"no blank after the colon, blanks after the id", "BenchId:" + id + "  \n", id},
      {"upper-case digits", "BenchId: " + upper + "\n", ""},
      {"63 digits", "BenchId: " + id.substr(1) + "\n", ""},
      {"65 digits", "BenchId: " + id + "0\n", ""},
      {"key word in another case", "benchid: " + id + "\n", ""},
      {"the first matching line wins", "BenchId: bad\nBenchId: " + id + "\nBenchId: " + std::string(64, 'a') + "\n",
       id},
  };
  // The record is read again on each call, so rewriting it between cases is enough. An id needs
  // exactly 64 digits, the key word matches only as written, and a line with a bad id does not
  // stop the search for a later good one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("dev/.bench/enroll.md", c.content);
    EXPECT_EQ(EnrolledID(Coding()), c.want);
  }
  ::unlink(Path("dev/.bench/enroll.md").c_str());
  // With enroll.md gone the id is empty, and EnrolledKey refuses with kNotEnrolled although
  // bench.key itself is good.
  EXPECT_EQ(EnrolledID(Coding()), "");
  Write("keys/bench.key", key_.File());
  EXPECT_EQ(EnrolledKey(Coding()).error().message, std::string(kNotEnrolled));
}

TEST_F(KeyTest, AKeyOfAnotherBenchIsRefused) {
  Enrol(key_.id);
  // A well-formed key of another bench: it reads, but its public id differs from the enrolled one.
  Write("keys/bench.key", TestKey::Make().File());
  EXPECT_EQ(EnrolledKey(Coding()).error().message, std::string(kNotOurKey));
}

TEST_F(KeyTest, KeyPathFollowsTheVariables) {
  trelvik::testing::ScopedEnv env;
  // An empty variable is passed over like an unset one; clearing each in turn hands the path to
  // the next in the order.
  env.Set("TRELVIK_KEY_DIR", "/k").Set("TRELVIK_HOME", "/h").Set("HOME", "/home/p");
  EXPECT_EQ(KeyPath(), "/k/bench.key");
  env.Set("TRELVIK_KEY_DIR", "");
  EXPECT_EQ(KeyPath(), "/h/.trelvik/bench.key");
  env.Set("TRELVIK_HOME", "");
  EXPECT_EQ(KeyPath(), "/home/p/.trelvik/bench.key");
}

TEST(SigningText, SixLinesWithTheBodyDigest) {
  // The method is upper-cased in the text, and the last line is the body's digest, never the body.
  EXPECT_EQ(SigningText("post", "/bench/events?x=1", "1700000000", "00ff", "{}"),
            "TRELVIK-V1\nPOST\n/bench/events?x=1\n1700000000\n00ff\n" + core::Sha256Hex("{}"));
  const std::string get = SigningText("GET", "/me", "1", "n", "");
  // Five line ends separate six lines, with none after the last; an empty body still has its
  // digest.
  EXPECT_EQ(std::count(get.begin(), get.end(), '\n'), 5);
  EXPECT_TRUE(get.ends_with("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_F(KeyTest, HeadersSignTheRequestWithAFreshNonce) {
  Enrol(key_.id);
  Write("keys/bench.key", key_.File());
  auto key = EnrolledKey(Coding());
  ASSERT_TRUE(key.has_value());
  // The time stamp header carries this instant as whole seconds since the epoch, written in
  // decimal.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000123));
  std::set<std::string> nonces;
  // Enough signatures that some r or s has a leading zero byte: the width
  // stays 64 bytes all the same.
  for (int i = 0; i < 300; ++i) {
    auto h = key->Headers("post", "/bench/events", "{\"events\":[]}", at);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ((*h)["Bench-Id"], key_.id);
    EXPECT_EQ((*h)["Bench-Timestamp"], "1700000123");
    EXPECT_EQ((*h)["Bench-Nonce"].size(), 32u);
    nonces.insert((*h)["Bench-Nonce"]);
    const std::string& sig = (*h)["Bench-Signature"];
    ASSERT_EQ(sig.size(), 88u);
    // Decoded, every signature is 64 bytes: r and s are each kept at 32 bytes even when they begin
    // with a zero byte.
    ASSERT_EQ(FromBase64(sig).value_or("").size(), 64u);
    // Checking the first five shows that the signature covers the text rebuilt from the headers;
    // the rest check only widths and nonces.
    if (i < 5) {
      EXPECT_TRUE(key_.Verifies(SigningText("POST", "/bench/events", "1700000123", (*h)["Bench-Nonce"],
                                            "{\"events\":[]}"),
                                sig));
    }
  }
  // All 300 nonces differ, although method, path, body and time are the same each time.
  EXPECT_EQ(nonces.size(), 300u);
}

TEST(Base64, RoundTripsAndRefusesLooseForms) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    // The round trip includes the empty text and the bytes 0x00 and 0xFF.
    EXPECT_EQ(FromBase64(Base64(s)).value_or("<bad>"), s);
  }
  // Refused: missing or short fill, too much fill, data after the fill, non-zero leftover bits
  // ("YR=="), a blank, and a trailing line end.
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "YR==", "Y Q=", "YQ==\n"}) {
    EXPECT_FALSE(FromBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace trelvik::portal
