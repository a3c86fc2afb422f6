// The carried files are what their generators make, and the generators make
// what the formats require. TRELVIK_WRITE_ASSETS=<folder> writes the files
// there instead of comparing (to refresh src/machine/assets).

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/assets.hpp"
#include "machine/plist.hpp"
#include "machine/test_assets.hpp"

namespace trelvik::machine {
namespace {

using namespace testassets;

// One embedded file: its name, used when writing and in failure traces; the bytes carried in the
// program; and the bytes its generator makes now.
struct Asset {
  std::string file;
  std::string_view carried;
  std::string made;
};

std::vector<Asset> assetsMade() {
  return {
      {"Kelmora.terminal", assets::kKelmoraTerminal, KelmoraTerminal()},
      {"Trelvik.icns", assets::kTrelvikIcns, Icns()},
      {"perchwick.png", assets::kPerchwickPng, IconPng(256)},
      {"perchwick.ico", assets::kPerchwickIco, Ico()},
  };
}

TEST(AssetsTest, TheCarriedFilesAreWhatTheGeneratorsMake) {
  // When the variable is set, the loop writes each generated file into that folder and compares
  // nothing; when it is empty, every carried file must equal its generated one.
  const std::string out = core::Getenv("TRELVIK_WRITE_ASSETS");
  for (const auto& a : assetsMade()) {
    // Names the file in any failure inside this iteration.
    SCOPED_TRACE(a.file);
    if (!out.empty()) {
      // ASSERT stops the whole test at the first file that cannot be written.
      ASSERT_TRUE(core::ReplaceFile(core::Join(out, a.file), a.made).has_value());
      continue;
    }
    EXPECT_TRUE(a.carried == a.made) << "regenerate src/machine/assets with TRELVIK_WRITE_ASSETS";
  }
}

// Reads n bytes starting at offset at as a big-endian unsigned number. For example, the bytes 01
// 02 give 258. Offsets are not checked against the view's size.
uint64_t big(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The objects of a binary property list, read back by its offset table:
// each object's marker byte.
std::vector<unsigned char> markers(std::string_view b) {
  // A binary property list ends with a 32-byte trailer. Byte 6 is the size of each offset-table
  // entry, bytes 8 to 15 hold the object count, bytes 16 to 23 the top object's index, and bytes
  // 24 to 31 the offset table's position.
  const std::string_view trailer = b.substr(b.size() - 32);
  const int offset_size = static_cast<unsigned char>(trailer[6]);
  const uint64_t count = big(trailer, 8, 8);
  const uint64_t table = big(trailer, 24, 8);
  std::vector<unsigned char> out;
  for (uint64_t i = 0; i < count; ++i) {
    // Each table entry gives the file offset of one object, and the object's first byte is its
    // type marker.
    out.push_back(static_cast<unsigned char>(b[big(b, table + i * offset_size, offset_size)]));
  }
  return out;
}

TEST(AssetsTest, BinaryPropertyListsCarryTheirOffsetTableAndTrailer) {
  BinaryPlist p;
  std::vector<size_t> many;
  for (int i = 0; i < 20; ++i) many.push_back(p.Int(i * 1000));
  // Braced initializer lists evaluate left to right. The objects are therefore numbered 0 to 19
  // for the integers, then "list" 20, array 21, "uid" 22, UID 23, "r" 24, real 25 and dictionary
  // 26, which is 27 in all.
  const size_t top =
      p.Dict({{p.Ascii("list"), p.Array(many)}, {p.Ascii("uid"), p.Uid(300)}, {p.Ascii("r"), p.Real(1)}});
  const std::string b = p.Write(top);
  ASSERT_EQ(b.substr(0, 8), "bplist00");
  const std::vector<unsigned char> m = markers(b);
  ASSERT_EQ(m.size(), 27u);
  EXPECT_EQ(m[0], 0x10);   // 0 in one byte
  EXPECT_EQ(m[1], 0x11);   // 1000 in two
  EXPECT_EQ(m[21], 0xAF);  // 20 items: the count follows as an integer
  EXPECT_EQ(m[23], 0x81);  // UID 300 in two bytes
  EXPECT_EQ(m[25], 0x23);  // a double
  // A dictionary with three entries.
  EXPECT_EQ(m[26], 0xD3);
  // The trailer's top-object field, at 16 bytes from the end, must name the dictionary passed to
  // Write.
  EXPECT_EQ(big(b, b.size() - 16, 8), top);
}

TEST(AssetsTest, TheIccProfileHasTheSizeAndTagsItDeclares) {
  const std::string icc = SrgbIcc();
  // An ICC profile begins with its own total length as four big-endian bytes, and carries the
  // "acsp" signature at offset 36.
  EXPECT_EQ(big(icc, 0, 4), icc.size());
  EXPECT_EQ(icc.substr(36, 4), "acsp");
  // The tag count sits at 128. Each 12-byte entry after it holds a signature, an offset and a
  // size. Every tag must start on a four-byte boundary and end inside the profile.
  const uint64_t tags = big(icc, 128, 4);
  ASSERT_EQ(tags, 9u);
  for (uint64_t i = 0; i < tags; ++i) {
    const size_t entry = 132 + 12 * i;
    const uint64_t at = big(icc, entry + 4, 4);
    const uint64_t size = big(icc, entry + 8, 4);
    EXPECT_EQ(at % 4, 0u);
    EXPECT_LE(at + size, icc.size()) << icc.substr(entry, 4);
  }
  EXPECT_NE(icc.find("sRGB IEC61966-2.1"), std::string::npos);
}

TEST(AssetsTest, ColoursCarryTheirComponentsAsTerminalWritesThem) {
  const std::string c = ArchivedColour(0x1A1D21);
  // Each channel is divided by 255 and written to ten decimals. For 0x1A1D21, the values 26, 29
  // and 33 give 0.1019607843, 0.1137254902 and 0.1294117647, with alpha 1.
  EXPECT_NE(c.find("0.1019607843 0.1137254902 0.1294117647 1"), std::string::npos);
  // Whole values are written without decimals, as "1" and "0".
  EXPECT_NE(ArchivedColour(0xFFFFFF).find("1 1 1 1"), std::string::npos);
  EXPECT_NE(ArchivedColour(0x000000).find("0 0 0 1"), std::string::npos);
  EXPECT_NE(c.find("NSKeyedArchiver"), std::string::npos);
  EXPECT_NE(ArchivedFont("Menlo-Regular", 13).find("Menlo-Regular"), std::string::npos);
}

TEST(AssetsTest, TheProfileHoldsItsSettingsInKeyOrder) {
  const std::string text(assets::kKelmoraTerminal);
  const auto root = ParsePlist(text);
  ASSERT_TRUE(root && root->Dict);
  // The top dictionary of the carried profile has exactly 56 keys.
  EXPECT_EQ(root->Dict->size(), 56u);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"name", "Kelmora"},    {"type", "Window Settings"}, {"ProfileCurrentVersion", "2.0699999999999998"},
      {"columnCount", "110"}, {"rowCount", "34"},          {"ScrollbackLines", "0"},
      {"CursorType", "0"},    {"FontWidthSpacing", "1"},   {"ShouldLimitScrollback", "0"},
  };
  for (const auto& [key, want] : values) {
    const PlistNode* n = root->Get(key);
    ASSERT_NE(n, nullptr) << key;
    EXPECT_EQ(n->Text, want) << key;
  }
  EXPECT_NE(text.find("\t<key>useOptionAsMetaKey</key>\n\t<true/>\n"), std::string::npos);
  EXPECT_NE(text.find("\t<key>ShowTTYNameInTitle</key>\n\t<false/>\n"), std::string::npos);
  // Keys in ASCII order, every line at most a tab and 68 characters of base64.
  std::string last;
  for (std::string_view line : core::Lines(text)) {
    // Lines that do not start with a tag are base64 data lines.
    if (!line.starts_with("<") && !line.starts_with("\t<")) {
      EXPECT_LE(line.size(), 69u);
    }
    if (!line.starts_with("\t<key>")) continue;
    // Strips the six-character "\t<key>" prefix and the six-character "</key>" suffix. Strict
    // less-than also rejects a repeated key.
    const std::string key(line.substr(6, line.size() - 12));
    EXPECT_LT(last, key);
    last = key;
  }
  EXPECT_TRUE(text.ends_with("</dict>\n</plist>\n"));
}

// The width and height of a PNG image, after checking its signature and
// each chunk's CRC.
std::pair<uint64_t, uint64_t> pngSize(std::string_view png) {
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // A chunk is a 4-byte length n, a 4-byte type, n data bytes and a 4-byte CRC over type and data,
  // so the next chunk starts 12 + n bytes later. The loop stops once fewer than 12 bytes remain.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint64_t n = big(png, at, 4);
    EXPECT_EQ(big(png, at + 8 + n, 4), crc32(png.substr(at + 4, 4 + n))) << png.substr(at + 4, 4);
    at += 12 + n;
  }
  // IHDR must be the first chunk, directly after the 8-byte signature, and its data begins with
  // the width at 16 and the height at 20.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {big(png, 16, 4), big(png, 20, 4)};
}

TEST(AssetsTest, TheIconFilesHoldTheirImagesAtTheirSizes) {
  const std::string_view icns = assets::kTrelvikIcns;
  ASSERT_EQ(icns.substr(0, 4), "icns");
  // The icns header holds the file's total length after its "icns" tag.
  EXPECT_EQ(big(icns, 4, 4), icns.size());
  std::vector<std::pair<std::string, uint64_t>> images;
  for (size_t at = 8; at < icns.size();) {
    // Each entry is a 4-byte type and a 4-byte length that includes these 8 header bytes, so its
    // PNG data is n - 8 bytes long.
    const uint64_t n = big(icns, at + 4, 4);
    images.emplace_back(std::string(icns.substr(at, 4)), pngSize(icns.substr(at + 8, n - 8)).first);
    at += n;
  }
  EXPECT_EQ(
      images,
      (std::vector<std::pair<std::string, uint64_t>>{
          {"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}}));
  EXPECT_EQ(pngSize(assets::kPerchwickPng), (std::pair<uint64_t, uint64_t>{256, 256}));
  const std::string_view ico = assets::kPerchwickIco;
  // The icon file's 6-byte header must declare seven images.
  ASSERT_EQ(ico.substr(0, 6), std::string_view("\0\0\1\0\7\0", 6));
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < 7; ++i) {
    const std::string_view entry = ico.substr(6 + 16 * i, 16);
    // The entries are little-endian, unlike the PNG and icns fields read with big.
    auto little = [&](size_t at, int n) {
      uint64_t v = 0;
      for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(entry[at + k]);
      return v;
    };
    // Each 16-byte entry gives the image's byte size at 8 and its file offset at 12.
    const auto [w, h] = pngSize(ico.substr(little(12, 4), little(8, 4)));
    EXPECT_EQ(w, h);
    // The width byte cannot hold 256, so 0 stands for it.
    EXPECT_EQ(static_cast<unsigned char>(entry[0]), w == 256 ? 0 : w);
    // The entry's bits-per-pixel field must be 32.
    EXPECT_EQ(little(6, 2), 32u);
    sizes.push_back(w);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{16, 24, 32, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace trelvik::machine
