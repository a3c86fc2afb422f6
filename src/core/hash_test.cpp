#include "core/hash.hpp"

#include <gtest/gtest.h>

#include "testing/tempdir.hpp"

namespace trelvik::core {
namespace {

TEST(HashTest, Sha256HexAndPrefixes) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abc", 6), "ba7816bf8f01");
  EXPECT_EQ(Sha256Hex("", 2), "e3b0");
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(HashTest, Sha256OfInputsLongerThanOneBlock) {
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The kernel gives at most 256 bytes a call: a longer run is filled whole,
// past that boundary too.
TEST(RandomBytesTest, FillsEveryByteAskedFor) {
  for (const size_t n : {size_t{0}, size_t{16}, size_t{256}, size_t{1000}}) {
    const std::string a = RandomBytes(n).value_or("failed");
    const std::string b = RandomBytes(n).value_or("failed");
    ASSERT_EQ(a.size(), n);
    ASSERT_EQ(b.size(), n);
    if (n >= 16) {
      EXPECT_NE(a, b);
      // The last 16 bytes are filled too, not left as they were made.
      EXPECT_NE(a.substr(n - 16), std::string(16, '\0'));
    }
  }
}

class FileHashTest : public testing::TempDirTest {};

// The file is read in pieces: a million bytes take several, and the digest is
// the one of the whole text.
TEST_F(FileHashTest, DigestOfAFileReadInPieces) {
  EXPECT_EQ(FileSha256Hex(Write("a", std::string(1000000, 'a'))).value_or(""),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(FileSha256Hex(Write("empty", "")).value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto missing = FileSha256Hex(Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_NE(missing.error().message.find(Path("missing")), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace trelvik::core
