#pragma once
// The generators of the files in src/machine/assets that the program
// carries (tests only). The Terminal profile is written the way Terminal
// exports one; its colours and font are keyed archives in Apple's binary
// property-list format, made by the small writer below, and every colour
// carries an sRGB ICC profile built here from the published sRGB values.
// assets_test.cpp checks that these functions reproduce the checked-in
// files; TRELVIK_WRITE_ASSETS=<folder> makes it write them there instead.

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

}  // namespace trelvik::machine::testassets
