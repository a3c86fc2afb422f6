#include "core/hash.hpp"

#include <gtest/gtest.h>

namespace trelvik::core {
namespace {

TEST(HashTest, Sha256HexAndPrefixes) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abc", 6), "ba7816bf8f01");
  EXPECT_EQ(Sha256Hex("", 2), "e3b0");
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace trelvik::core
