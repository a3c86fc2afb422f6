#pragma once
// JSON for every package: a parsed document read through typed getters, a
// value built for writing, and the one JSON string escaper for files whose
// exact text is written by hand. The parser behind it stays inside
// json.cpp; nothing here throws.
//
// Reading follows the habit of a decoder into fixed fields: a member that is
// missing or null leaves its field as it is, and a member of another type
// is an error naming the member ("\"pid\" is not a whole number"). Readers
// that take whatever has the expected type and ignore the rest use the
// value getters (Text, Whole, ...) and drop their errors.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace trelvik::core::json {

struct Tree;  // the parser's own tree, known only to json.cpp

// One value inside a Document; valid while the document lives (moving the
// document keeps it valid).
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // This value as one type; another type (null included) is an error.
  Result<std::string> Text() const;
  Result<bool> Bool() const;
  Result<double> Number() const;
  // A number written without fraction or exponent that fits the type.
  Result<std::int64_t> Whole() const;
  Result<std::uint64_t> Unsigned() const;

  // The member `key` of an object; none when missing or when this is no
  // object. A key given twice keeps its last value.
  std::optional<Value> Find(std::string_view key) const;
  // An array's elements; none for any other value.
  std::vector<Value> Items() const;
  // An object's members in the order written; none for any other value.
  std::vector<std::pair<std::string, Value>> Members() const;

  // Member reads of an object: missing or null leaves `out` as it is; a
  // value of another type fails naming the member.
  Status Read(std::string_view key, std::string& out) const;
  Status Read(std::string_view key, std::optional<std::string>& out) const;
  Status Read(std::string_view key, bool& out) const;
  Status Read(std::string_view key, std::optional<bool>& out) const;
  Status Read(std::string_view key, double& out) const;
  Status Read(std::string_view key, int& out) const;
  // An object member of strings (a null string reads as empty).
  Status Read(std::string_view key, std::map<std::string, std::string>& out) const;
  // The member as an object or a list: none when missing or null, an error
  // when it is something else.
  Result<std::optional<Value>> Object(std::string_view key) const;
  Result<std::optional<Value>> List(std::string_view key) const;

 private:
  friend class Document;
  explicit Value(const void* node) : node_(node) {}
  const void* node_;
};

// A parsed JSON text that owns its values.
class Document {
 public:
  // The text as exactly one JSON value with nothing but white space around
  // it. Invalid UTF-8 inside a string makes the text unreadable: callers
  // reading the output of other programs repair it first (ToValidUtf8).
  static Result<Document> Parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value Root() const;

 private:
  explicit Document(std::unique_ptr<Tree> tree);
  std::unique_ptr<Tree> tree_;
};

// A JSON value built for writing. Objects keep their members in the order
// they were first set.
class Node {
 public:
  Node();  // null
  Node(const char* text);
  Node(std::string_view text);
  Node(const std::string& text);
  Node(bool b);
  Node(double number);
  template <std::integral T>
  requires(!std::same_as<T, bool>) Node(T number)
      : Node(Whole{static_cast<std::int64_t>(number), static_cast<std::uint64_t>(number), std::is_signed_v<T>}) {}
  Node(const Node& other);
  Node(Node&&) noexcept;
  Node& operator=(const Node& other);
  Node& operator=(Node&&) noexcept;
  ~Node();

  static Node Object();
  static Node Array();

  // Sets the member `key` of an object (replacing a value set before).
  Node& Set(std::string_view key, Node value);
  // Appends an element to an array.
  Node& Push(Node value);

  // The JSON text: on one line when `indent` is negative, else one member
  // or element per line indented by `indent` blanks per level. Invalid UTF-8
  // in a string or key is written as U+FFFD rather than failing.
  std::string Dump(int indent = -1) const;
  // The same, failing on invalid UTF-8 instead of changing the text.
  Result<std::string> DumpValid(int indent = -1) const;

 private:
  struct Whole {
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
    bool is_signed;
  };
  explicit Node(Whole number);
  std::unique_ptr<Tree> tree_;
};

// `s` as a JSON string in double quotes, escaped as a browser-safe encoder
// does: quote, backslash and control characters; <, > and & as \u003c,
// \u003e, \u0026; U+2028 and U+2029; each invalid UTF-8 byte as \ufffd.
// Other characters, non-ASCII included, are written as they are; so are <,
// > and & when `escape_html` is false.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace trelvik::core::json
