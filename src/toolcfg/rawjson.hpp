#pragma once
// The little JSON the tool configuration files need: a tree that keeps every
// number exactly as it was written ("1.50" stays "1.50", a 30-digit id stays
// whole), so a file another program owns can be decoded, changed in one
// place and written back without altering anything else in it.
//
// Objects keep their members sorted by key bytes (the layout the rewrite
// uses); a key given twice keeps its last value. Strings hold decoded UTF-8;
// invalid bytes and lone surrogate escapes become U+FFFD.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::toolcfg::detail {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's text as written, or a string's decoded text
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  static JsonValue Object() {
    JsonValue v;
    v.kind = Kind::kObject;
    return v;
  }
  static JsonValue Bool(bool b) {
    JsonValue v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsTrue() const { return kind == Kind::kBool && boolean; }
};

// Decodes the first JSON value of `text` (leading white space skipped);
// whatever follows it is not looked at.
Result<JsonValue> DecodeFirst(std::string_view text);

// One member of an object together with its value's text as written.
struct RawMember {
  std::string key;
  std::string raw;  // the value's JSON text, without surrounding white space
  JsonValue value;
};

// Decodes `text` strictly as one JSON object and gives its members in the
// order written (a repeated key appears twice). The literal null decodes to
// no members.
Result<std::vector<RawMember>> DecodeRawMembers(std::string_view text);

// Encodes `value` with one member or element per line, two blanks of indent
// per level, "key": value, "{}" and "[]" for empty containers, numbers as
// written, and <, >, & and U+2028/U+2029 escaped. No final line break.
std::string EncodeIndented(const JsonValue& value);

}  // namespace trelvik::toolcfg::detail
