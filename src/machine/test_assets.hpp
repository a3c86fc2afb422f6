#pragma once
// The generators of the files in src/machine/assets that the program
// carries (tests only). The launcher's icon is drawn here and packed as PNG
// images (deflated by the small encoder below) into an ICNS and an ICO
// file. The Terminal profile is written the way Terminal
// exports one; its colours and font are keyed archives in Apple's binary
// property-list format, made by the small writer below, and every colour
// carries an sRGB ICC profile built here from the published sRGB values.
// assets_test.cpp checks that these functions reproduce the checked-in
// files; TRELVIK_WRITE_ASSETS=<folder> makes it write them there instead.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "portal/key.hpp"

namespace trelvik::machine::testassets {

// ---- Binary property lists ("bplist00") ------------------------------------------

inline void putBig(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline int bytesFor(uint64_t v) {
  if (v < 0x100) return 1;
  if (v < 0x10000) return 2;
  if (v < 0x100000000ULL) return 4;
  return 8;
}

// Objects are added bottom-up; each call answers the object's index, which
// containers refer to.
class BinaryPlist {
 public:
  size_t Int(int64_t v) {
    std::string o;
    const uint64_t u = static_cast<uint64_t>(v);
    const int n = v < 0 ? 8 : bytesFor(u);
    o += static_cast<char>(0x10 | std::countr_zero(static_cast<unsigned>(n)));
    putBig(o, u, n);
    return leaf(std::move(o));
  }
  size_t Real(double v) {
    std::string o(1, '\x23');
    putBig(o, std::bit_cast<uint64_t>(v), 8);
    return leaf(std::move(o));
  }
  size_t Ascii(std::string_view s) { return leaf(sized(0x50, s.size()) + std::string(s)); }
  size_t Data(std::string_view s) { return leaf(sized(0x40, s.size()) + std::string(s)); }
  size_t Uid(uint32_t v) {
    const int n = bytesFor(v);
    std::string o(1, static_cast<char>(0x80 | (n - 1)));
    putBig(o, v, n);
    return leaf(std::move(o));
  }
  size_t Array(std::vector<size_t> items) {
    objects_.push_back(Container{0xA0, std::move(items)});
    return objects_.size() - 1;
  }
  // Keys and values in the order given.
  size_t Dict(const std::vector<std::pair<size_t, size_t>>& entries) {
    Container c{0xD0, {}};
    for (const auto& e : entries) c.refs.push_back(e.first);
    for (const auto& e : entries) c.refs.push_back(e.second);
    objects_.push_back(std::move(c));
    return objects_.size() - 1;
  }

  std::string Write(size_t top) const {
    const int ref = bytesFor(objects_.size());
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& o : objects_) {
      offsets.push_back(out.size());
      if (const auto* bytes = std::get_if<std::string>(&o)) {
        out += *bytes;
        continue;
      }
      const auto& c = std::get<Container>(o);
      const size_t count = c.marker == 0xD0 ? c.refs.size() / 2 : c.refs.size();
      out += sized(c.marker, count);
      for (size_t r : c.refs) putBig(out, r, ref);
    }
    const uint64_t table = out.size();
    const int offset_size = bytesFor(table);
    for (uint64_t off : offsets) putBig(out, off, offset_size);
    out += std::string(6, '\0');
    out += static_cast<char>(offset_size);
    out += static_cast<char>(ref);
    putBig(out, objects_.size(), 8);
    putBig(out, top, 8);
    putBig(out, table, 8);
    return out;
  }

 private:
  struct Container {
    int marker;
    std::vector<size_t> refs;
  };

  size_t leaf(std::string bytes) {
    objects_.push_back(std::move(bytes));
    return objects_.size() - 1;
  }

  // A marker with its count, which from 15 on follows as an integer.
  static std::string sized(int marker, size_t count) {
    std::string o;
    if (count < 15) {
      o += static_cast<char>(marker | static_cast<int>(count));
      return o;
    }
    o += static_cast<char>(marker | 0x0F);
    const int n = bytesFor(count);
    o += static_cast<char>(0x10 | std::countr_zero(static_cast<unsigned>(n)));
    putBig(o, count, n);
    return o;
  }

  std::vector<std::variant<std::string, Container>> objects_;
};

// A keyed archive (NSKeyedArchiver, version 100000) whose $objects the
// caller fills: index 0 is "$null", the root object is index 1.
class KeyedArchive {
 public:
  KeyedArchive() { objects_.push_back(plist_.Ascii("$null")); }
  BinaryPlist& plist() { return plist_; }
  // Appends an object to $objects; its UID is the answer.
  uint32_t Add(size_t object) {
    objects_.push_back(object);
    return static_cast<uint32_t>(objects_.size() - 1);
  }
  // The class description object of `name` and its ancestors.
  size_t ClassOf(const std::vector<std::string>& chain) {
    std::vector<size_t> names;
    for (const auto& c : chain) names.push_back(plist_.Ascii(c));
    return plist_.Dict(
        {{plist_.Ascii("$classname"), plist_.Ascii(chain.front())}, {plist_.Ascii("$classes"), plist_.Array(names)}});
  }
  std::string Write() {
    const size_t top = plist_.Dict({{plist_.Ascii("$version"), plist_.Int(100000)},
                                    {plist_.Ascii("$archiver"), plist_.Ascii("NSKeyedArchiver")},
                                    {plist_.Ascii("$top"), plist_.Dict({{plist_.Ascii("root"), plist_.Uid(1)}})},
                                    {plist_.Ascii("$objects"), plist_.Array(objects_)}});
    return plist_.Write(top);
  }

 private:
  BinaryPlist plist_;
  std::vector<size_t> objects_;
};

// ---- The sRGB ICC profile ------------------------------------------------------------

inline void putS15(std::string& out, double v) {
  putBig(out, static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0))), 4);
}

inline std::string xyzTag(double x, double y, double z) {
  std::string t = "XYZ ";
  putBig(t, 0, 4);
  putS15(t, x);
  putS15(t, y);
  putS15(t, z);
  return t;
}

// A version 2 display profile of sRGB IEC61966-2.1: the D50-adapted
// primaries, the D65 white point and the sRGB transfer curve as a
// 1024-entry table shared by the three channels.
inline std::string SrgbIcc() {
  const std::string description = "sRGB IEC61966-2.1";
  std::string desc = "desc";
  putBig(desc, 0, 4);
  putBig(desc, description.size() + 1, 4);
  desc += description;
  desc += '\0';
  putBig(desc, 0, 4);  // Unicode language
  putBig(desc, 0, 4);  // Unicode count
  putBig(desc, 0, 2);  // ScriptCode code
  desc += '\0';        // ScriptCode count
  desc += std::string(67, '\0');
  std::string cprt = "text";
  putBig(cprt, 0, 4);
  cprt += "No copyright, use freely";
  cprt += '\0';
  std::string curve = "curv";
  putBig(curve, 0, 4);
  putBig(curve, 1024, 4);
  for (int i = 0; i < 1024; ++i) {
    const double x = i / 1023.0;
    const double y = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    putBig(curve, static_cast<uint64_t>(std::lround(y * 65535.0)), 2);
  }
  struct Tag {
    const char* sig;
    std::string data;
  };
  const std::vector<Tag> tags = {
      {"desc", desc},
      {"cprt", cprt},
      {"wtpt", xyzTag(0.9504559, 1.0, 1.0890578)},
      {"rXYZ", xyzTag(0.4360747, 0.2225045, 0.0139322)},
      {"gXYZ", xyzTag(0.3850649, 0.7168786, 0.0971045)},
      {"bXYZ", xyzTag(0.1430804, 0.0606169, 0.7141733)},
      {"rTRC", curve},
  };
  const std::vector<const char*> shared_curve = {"gTRC", "bTRC"};
  const size_t count = tags.size() + shared_curve.size();
  std::string body;
  std::string table;
  putBig(table, count, 4);
  size_t at = 128 + 4 + 12 * count;
  size_t curve_at = 0;
  for (const auto& t : tags) {
    table += t.sig;
    putBig(table, at, 4);
    putBig(table, t.data.size(), 4);
    if (std::string_view(t.sig) == "rTRC") curve_at = at;
    body += t.data;
    at += t.data.size();
    while (body.size() % 4 != 0) {
      body += '\0';
      ++at;
    }
  }
  for (const char* sig : shared_curve) {
    table += sig;
    putBig(table, curve_at, 4);
    putBig(table, curve.size(), 4);
  }
  std::string header;
  putBig(header, 128 + table.size() + body.size(), 4);
  putBig(header, 0, 4);           // preferred CMM
  putBig(header, 0x02100000, 4);  // version 2.1
  header += "mntrRGB XYZ ";
  for (int v : {2026, 1, 1, 0, 0, 0}) putBig(header, static_cast<uint64_t>(v), 2);
  header += "acsp";
  header += std::string(64 - header.size(), '\0');  // platform, flags, device, attributes
  putBig(header, 0, 4);                             // perceptual intent
  putS15(header, 0.9642);
  putS15(header, 1.0);
  putS15(header, 0.8249);
  header += std::string(128 - header.size(), '\0');
  return header + table + body;
}

// ---- The Terminal profile --------------------------------------------------------------

// A channel of 0..255 as Terminal writes components: at most ten decimals,
// trailing zeros dropped.
inline std::string component(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

inline double srgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// An NSColor of the 8-bit sRGB colour #rrggbb: its sRGB components, the
// same colour in generic RGB (a 1.8 gamma), and its colour space with the
// sRGB ICC profile.
inline std::string ArchivedColour(uint32_t rgb) {
  const double channels[3] = {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
  std::string srgb;
  std::string generic;
  for (double c : channels) {
    srgb += component(c) + " ";
    if (!generic.empty()) generic += " ";
    generic += component(std::pow(srgbToLinear(c), 1.0 / 1.8));
  }
  srgb += "1";
  generic += '\0';
  KeyedArchive a;
  BinaryPlist& p = a.plist();
  // UIDs: 1 the colour, 2 its colour space, 3 and 4 their classes.
  a.Add(p.Dict({{p.Ascii("NSColorSpace"), p.Int(1)},
                {p.Ascii("NSComponents"), p.Data(srgb)},
                {p.Ascii("NSRGB"), p.Data(generic)},
                {p.Ascii("NSCustomColorSpace"), p.Uid(2)},
                {p.Ascii("$class"), p.Uid(3)}}));
  a.Add(p.Dict({{p.Ascii("NSID"), p.Int(7)}, {p.Ascii("NSICC"), p.Data(SrgbIcc())}, {p.Ascii("$class"), p.Uid(4)}}));
  a.Add(a.ClassOf({"NSColor", "NSObject"}));
  a.Add(a.ClassOf({"NSColorSpace", "NSObject"}));
  return a.Write();
}

// An NSFont of `name` at `size` points.
inline std::string ArchivedFont(std::string_view name, double size) {
  KeyedArchive a;
  BinaryPlist& p = a.plist();
  a.Add(p.Dict({{p.Ascii("NSName"), p.Uid(2)},
                {p.Ascii("NSSize"), p.Real(size)},
                {p.Ascii("NSfFlags"), p.Int(16)},
                {p.Ascii("$class"), p.Uid(3)}}));
  a.Add(p.Ascii(name));
  a.Add(a.ClassOf({"NSFont", "NSObject"}));
  return a.Write();
}

// Base64 on lines of at most 68 characters, each line indented by a tab.
inline std::string dataLines(std::string_view bytes) {
  const std::string b64 = portal::Base64(bytes);
  std::string out = "\t<data>\n";
  for (size_t i = 0; i < b64.size(); i += 68) out += "\t" + b64.substr(i, 68) + "\n";
  return out + "\t</data>\n";
}

// The Terminal settings file of the profile "Kelmora".
inline std::string KelmoraTerminal() {
  std::map<std::string, std::string> values;  // key -> its value lines, in ASCII order
  auto plain = [&](const std::string& key, const std::string& element) { values[key] = "\t" + element + "\n"; };
  plain("name", "<string>Kelmora</string>");
  plain("type", "<string>Window Settings</string>");
  plain("ProfileCurrentVersion", "<real>2.0699999999999998</real>");
  plain("columnCount", "<integer>110</integer>");
  plain("rowCount", "<integer>34</integer>");
  values["Font"] = dataLines(ArchivedFont("Menlo-Regular", 13));
  plain("FontAntialias", "<true/>");
  plain("FontWidthSpacing", "<real>1</real>");
  plain("FontHeightSpacing", "<real>1</real>");
  plain("CursorType", "<integer>0</integer>");
  for (const char* key : {"CursorBlink", "BlinkText", "UseBrightBold"}) plain(key, "<false/>");
  plain("useOptionAsMetaKey", "<true/>");
  plain("ScrollbackLines", "<integer>0</integer>");
  plain("ShouldLimitScrollback", "<integer>0</integer>");
  for (const char* what : {"ActiveProcessArguments", "ActiveProcess", "CommandKey", "Dimensions", "RepresentedURL",
                           "RepresentedURLPath", "TTYName", "WindowSettingsName"}) {
    plain(std::string("Show") + what + "InTabTitle", "<false/>");
    plain(std::string("Show") + what + "InTitle", "<false/>");
  }
  plain("ShowActivityIndicatorInTab", "<false/>");
  plain("ShowShellCommandInTitle", "<false/>");
  const std::vector<std::pair<std::string, uint32_t>> colours = {
      {"BackgroundColor", 0x1A1D21},  {"TextColor", 0xD8DEE6},
      {"BoldTextColor", 0xF2F5F8},    {"TextBoldColor", 0xF2F5F8},
      {"CursorColor", 0xF77D26},      {"SelectionColor", 0xF77D26},
      {"ANSIBlackColor", 0x868E99},   {"ANSIBrightBlackColor", 0x99A2AC},
      {"ANSIRedColor", 0xFF6B63},     {"ANSIBrightRedColor", 0xFF938C},
      {"ANSIGreenColor", 0x5FD97A},   {"ANSIBrightGreenColor", 0x8AE89E},
      {"ANSIYellowColor", 0xF77D26},  {"ANSIBrightYellowColor", 0xF77D26},
      {"ANSIBlueColor", 0x27ACD8},    {"ANSIBrightBlueColor", 0x27ACD8},
      {"ANSIMagentaColor", 0xE08BE0}, {"ANSIBrightMagentaColor", 0xF0AFF0},
      {"ANSICyanColor", 0x27ACD8},    {"ANSIBrightCyanColor", 0x27ACD8},
      {"ANSIWhiteColor", 0xD8DEE6},   {"ANSIBrightWhiteColor", 0xF2F5F8},
  };
  for (const auto& [key, rgb] : colours) values[key] = dataLines(ArchivedColour(rgb));
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  for (const auto& [key, lines] : values) out += "\t<key>" + key + "</key>\n" + lines;
  return out + "</dict>\n</plist>\n";
}

// ---- The launcher's icon -----------------------------------------------------------------

// A deflate stream (RFC 1951) in one block of fixed Huffman codes. Matches
// are looked for one pixel back and one row back only, which is all that a
// picture of flat shapes needs to shrink well.
class Deflater {
 public:
  static std::string Compress(std::string_view in, size_t row) {
    Deflater d;
    d.bits(1, 1);  // the final block
    d.bits(1, 2);  // fixed codes
    size_t i = 0;
    while (i < in.size()) {
      size_t best = 0;
      size_t best_distance = 0;
      for (size_t distance : {size_t{4}, row}) {
        if (distance == 0 || distance > i || distance > 32768) continue;
        size_t n = 0;
        while (n < 258 && i + n < in.size() && in[i + n] == in[i + n - distance]) ++n;
        if (n > best) {
          best = n;
          best_distance = distance;
        }
      }
      if (best >= 3) {
        d.length(best);
        d.distance(best_distance);
        i += best;
      } else {
        d.literal(static_cast<unsigned char>(in[i]));
        ++i;
      }
    }
    d.literal(256);
    if (d.nbits_ > 0) d.out_ += static_cast<char>(d.acc_);
    return d.out_;
  }

 private:
  void bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      acc_ |= ((v >> i) & 1U) << nbits_;
      if (++nbits_ == 8) {
        out_ += static_cast<char>(acc_);
        acc_ = 0;
        nbits_ = 0;
      }
    }
  }
  // Huffman codes go out most significant bit first.
  void code(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits((v >> i) & 1U, 1);
  }
  void literal(unsigned symbol) {
    if (symbol < 144) {
      code(0x30 + symbol, 8);
    } else if (symbol < 256) {
      code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
      code(symbol - 256, 7);
    } else {
      code(0xC0 + symbol - 280, 8);
    }
  }
  void length(size_t n) {
    static constexpr int kBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr int kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    int c = 28;
    while (kBase[c] > static_cast<int>(n)) --c;
    literal(257 + static_cast<unsigned>(c));
    bits(static_cast<uint32_t>(n - kBase[c]), kExtra[c]);
  }
  void distance(size_t n) {
    static constexpr int kBase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr int kExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    int c = 29;
    while (kBase[c] > static_cast<int>(n)) --c;
    code(static_cast<uint32_t>(c), 5);
    bits(static_cast<uint32_t>(n - kBase[c]), kExtra[c]);
  }

  std::string out_;
  uint32_t acc_ = 0;
  int nbits_ = 0;
};

inline uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFU;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320U & (0U - (c & 1U)));
  }
  return c ^ 0xFFFFFFFFU;
}

inline std::string pngChunk(std::string_view type, std::string_view data) {
  std::string out;
  putBig(out, data.size(), 4);
  const std::string body = std::string(type) + std::string(data);
  out += body;
  putBig(out, crc32(body), 4);
  return out;
}

// An 8-bit RGBA PNG image of `size` x `size` pixels, rows unfiltered.
inline std::string Png(const std::string& rgba, int size) {
  const size_t row = 1 + 4 * static_cast<size_t>(size);
  std::string raw;
  raw.reserve(row * static_cast<size_t>(size));
  for (int y = 0; y < size; ++y) {
    raw += '\0';
    raw += rgba.substr(static_cast<size_t>(y) * 4 * size, 4 * static_cast<size_t>(size));
  }
  uint32_t a = 1;
  uint32_t b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::string zlib = "\x78\x01";
  zlib += Deflater::Compress(raw, row);
  putBig(zlib, (b << 16) | a, 4);
  std::string ihdr;
  putBig(ihdr, static_cast<uint64_t>(size), 4);
  putBig(ihdr, static_cast<uint64_t>(size), 4);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", ihdr) + pngChunk("IDAT", zlib) + pngChunk("IEND", "");
}

// Distance from p to the segment a-b, less its half width.
inline double segment(double px, double py, double ax, double ay, double bx, double by, double half) {
  const double dx = bx - ax;
  const double dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const double ex = px - ax - t * dx;
  const double ey = py - ay - t * dy;
  return std::sqrt(ex * ex + ey * ey) - half;
}

// The launcher's picture, drawn for one size: a prompt (an orange chevron
// and a light bar) on the profile's dark background in a rounded square.
// Shapes are measured in the unit square and their edges smoothed over one
// pixel.
inline std::string IconPixels(int size) {
  std::string out;
  out.reserve(4 * static_cast<size_t>(size) * size);
  auto cover = [size](double d) {
    const double c = 0.5 - d * size;
    return c < 0 ? 0.0 : (c > 1 ? 1.0 : c);
  };
  const double bg[3] = {0x1A, 0x1D, 0x21};
  const double chevron[3] = {0xF7, 0x7D, 0x26};
  const double bar[3] = {0xD8, 0xDE, 0xE6};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = (x + 0.5) / size;
      const double py = (y + 0.5) / size;
      // The rounded square from 0.08 to 0.92 with corners of radius 0.18.
      const double qx = std::fabs(px - 0.5) - (0.42 - 0.18);
      const double qy = std::fabs(py - 0.5) - (0.42 - 0.18);
      const double ox = qx > 0 ? qx : 0;
      const double oy = qy > 0 ? qy : 0;
      const double box = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - 0.18;
      const double arrow =
          std::min(segment(px, py, 0.28, 0.30, 0.50, 0.50, 0.065), segment(px, py, 0.50, 0.50, 0.28, 0.70, 0.065));
      const double line = segment(px, py, 0.56, 0.70, 0.74, 0.70, 0.05);
      const double a = cover(arrow);
      const double l = cover(line);
      for (int k = 0; k < 3; ++k) {
        double v = bg[k] + (chevron[k] - bg[k]) * a;
        v = v + (bar[k] - v) * l;
        out += static_cast<char>(std::lround(v));
      }
      out += static_cast<char>(std::lround(255 * cover(box)));
    }
  }
  return out;
}

inline std::string IconPng(int size) { return Png(IconPixels(size), size); }

// An Apple icon file of PNG images: icp4, icp5, icp6, ic07, ic08, ic09 and
// ic10 (16 to 1024 pixels).
inline std::string Icns() {
  const std::vector<std::pair<const char*, int>> types = {{"icp4", 16},  {"icp5", 32},  {"icp6", 64},  {"ic07", 128},
                                                          {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}};
  std::string body;
  for (const auto& [type, size] : types) {
    const std::string png = IconPng(size);
    body += type;
    putBig(body, png.size() + 8, 4);
    body += png;
  }
  std::string out = "icns";
  putBig(out, body.size() + 8, 4);
  return out + body;
}

inline void putLittle(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A Windows icon file of 32-bit PNG images of 16 to 256 pixels.
inline std::string Ico() {
  const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
  std::string head;
  putLittle(head, 0, 2);
  putLittle(head, 1, 2);  // an icon
  putLittle(head, sizes.size(), 2);
  std::string images;
  size_t at = 6 + 16 * sizes.size();
  for (int size : sizes) {
    const std::string png = IconPng(size);
    head += static_cast<char>(size == 256 ? 0 : size);  // 0 stands for 256
    head += static_cast<char>(size == 256 ? 0 : size);
    head += std::string(2, '\0');  // no palette, reserved
    putLittle(head, 1, 2);         // planes
    putLittle(head, 32, 2);        // bits per pixel
    putLittle(head, png.size(), 4);
    putLittle(head, at, 4);
    images += png;
    at += png.size();
  }
  return head + images;
}

}  // namespace trelvik::machine::testassets
