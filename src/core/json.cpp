// The JSON adapter over nlohmann-json. Its exceptions end here: every
// failure leaves as an Error.

#include "core/json.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace trelvik::core::json {

using nl = nlohmann::ordered_json;

// The parsed or built tree. Value keeps only a pointer to an nl node inside one, which N casts
// back.
struct Tree {
  nl j;
};

namespace {

const nl& N(const void* node) { return *static_cast<const nl*>(node); }

std::string Named(std::string_view key, std::string_view what) {
  return "\"" + std::string(key) + "\" " + std::string(what);
}

// The member `key` unless it is missing or null.
const nl* Present(const nl& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  // A null member counts as missing, so readers leave their output untouched in both cases.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads a present member through one of Value's getters, naming the member
// in the error.
template <class T, class Get>
Status ReadWith(const nl& object, std::string_view key, Get get, T& out) {
  const nl* member = Present(object, key);
  // An absent key succeeds with out unchanged. A value of the wrong type fails with the key in
  // quotes ahead of the getter's message, as "port" is not a whole number.
  if (member == nullptr) return {};
  auto got = get(*member);
  if (!got) return Fail(Named(key, got.error().message));
  out = std::move(*got);
  return {};
}

Result<std::string> TextOf(const nl& v) {
  if (!v.is_string()) return Fail("is not a text");
  return v.get<std::string>();
}

Result<bool> BoolOf(const nl& v) {
  if (!v.is_boolean()) return Fail("is not true or false");
  return v.get<bool>();
}

Result<double> NumberOf(const nl& v) {
  if (!v.is_number()) return Fail("is not a number");
  return v.get<double>();
}

Result<std::int64_t> WholeOf(const nl& v) {
  // nlohmann stores a non-negative integer as unsigned, so most whole numbers arrive here;
  // 9223372036854775808, one past the int64 limit, is out of range.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Fail("is out of range");
    return static_cast<std::int64_t>(u);
  }
  // is_number_integer also holds for unsigned numbers, but those returned above, so this one is
  // signed.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Fail("is not a whole number");
}

Result<std::uint64_t> UnsignedOf(const nl& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // -1 parsed as signed is refused rather than wrapped.
    if (i < 0) return Fail("is out of range");
    return static_cast<std::uint64_t>(i);
  }
  return Fail("is not a whole number");
}

Result<int> IntOf(const nl& v) {
  const std::int64_t i = TRY(WholeOf(v));
  // 3000000000 fits int64 but not int, and is refused.
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return Fail("is out of range");
  return static_cast<int>(i);
}

}  // namespace

// ---- Value ------------------------------------------------------------------

Value::Kind Value::kind() const {
  const nl& v = N(node_);
  if (v.is_boolean()) return Kind::kBool;
  if (v.is_number()) return Kind::kNumber;
  if (v.is_string()) return Kind::kString;
  if (v.is_array()) return Kind::kArray;
  if (v.is_object()) return Kind::kObject;
  // Null and a discarded value both report kNull.
  return Kind::kNull;
}

Result<std::string> Value::Text() const { return TextOf(N(node_)); }
Result<bool> Value::Bool() const { return BoolOf(N(node_)); }
Result<double> Value::Number() const { return NumberOf(N(node_)); }
Result<std::int64_t> Value::Whole() const { return WholeOf(N(node_)); }
Result<std::uint64_t> Value::Unsigned() const { return UnsignedOf(N(node_)); }

std::optional<Value> Value::Find(std::string_view key) const {
  const nl& v = N(node_);
  if (!v.is_object()) return std::nullopt;
  // Unlike Present, a member that is null is found and returned.
  const auto it = v.find(std::string(key));
  if (it == v.end()) return std::nullopt;
  // The Value points into the Document's tree, so it is good only while that tree lives; moving
  // the Document moves just its unique_ptr and keeps the Value valid.
  return Value(&*it);
}

std::vector<Value> Value::Items() const {
  const nl& v = N(node_);
  std::vector<Value> out;
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const nl& item : v) out.push_back(Value(&item));
  return out;
}

std::vector<std::pair<std::string, Value>> Value::Members() const {
  const nl& v = N(node_);
  std::vector<std::pair<std::string, Value>> out;
  if (!v.is_object()) return out;
  out.reserve(v.size());
  // ordered_json keeps members in the order they were inserted, which for a parsed text is
  // document order.
  for (const auto& [key, member] : v.items()) out.emplace_back(key, Value(&member));
  return out;
}

Status Value::Read(std::string_view key, std::string& out) const { return ReadWith(N(node_), key, TextOf, out); }

Status Value::Read(std::string_view key, std::optional<std::string>& out) const {
  return ReadWith(N(node_), key, TextOf, out);
}

Status Value::Read(std::string_view key, bool& out) const { return ReadWith(N(node_), key, BoolOf, out); }

Status Value::Read(std::string_view key, std::optional<bool>& out) const {
  return ReadWith(N(node_), key, BoolOf, out);
}

Status Value::Read(std::string_view key, double& out) const { return ReadWith(N(node_), key, NumberOf, out); }

Status Value::Read(std::string_view key, int& out) const { return ReadWith(N(node_), key, IntOf, out); }

Status Value::Read(std::string_view key, std::map<std::string, std::string>& out) const {
  const nl* member = Present(N(node_), key);
  if (member == nullptr) return {};
  if (!member->is_object()) return Fail(Named(key, "is not an object"));
  // Entries are merged into out without clearing it, and a null item becomes an empty text. On a
  // non-text item the call fails, but the earlier items stay written.
  for (const auto& [name, item] : member->items()) {
    if (item.is_null()) {
      out[name] = std::string();
      continue;
    }
    if (!item.is_string()) return Fail(Named(key, "holds " + Named(name, "which is not a text")));
    out[name] = item.get<std::string>();
  }
  return {};
}

Result<std::optional<Value>> Value::Object(std::string_view key) const {
  const nl* member = Present(N(node_), key);
  // Absent or null gives success with no Value; only a present member of the wrong kind fails.
  if (member == nullptr) return std::optional<Value>();
  if (!member->is_object()) return Fail(Named(key, "is not an object"));
  return std::optional<Value>(Value(member));
}

Result<std::optional<Value>> Value::List(std::string_view key) const {
  const nl* member = Present(N(node_), key);
  if (member == nullptr) return std::optional<Value>();
  if (!member->is_array()) return Fail(Named(key, "is not a list"));
  return std::optional<Value>(Value(member));
}

// ---- Document ---------------------------------------------------------------

Document::Document(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text) {
  auto tree = std::make_unique<Tree>();
  try {
    // With allow_exceptions false, a syntax error yields a discarded value instead of a throw, and
    // that is checked below. The catch turns any nlohmann exception that still escapes into an
    // Error.
    tree->j = nl::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (const nl::exception& e) {
    return Fail(std::string("not JSON: ") + e.what());
  }
  if (tree->j.is_discarded()) return Fail("not JSON");
  return Document(std::move(tree));
}

Value Document::Root() const { return Value(&tree_->j); }

// ---- Node -------------------------------------------------------------------

Node::Node() : tree_(std::make_unique<Tree>()) {}
Node::Node(const char* text) : Node(std::string(text)) {}
Node::Node(std::string_view text) : Node(std::string(text)) {}
Node::Node(const std::string& text) : Node() { tree_->j = text; }
Node::Node(bool b) : Node() { tree_->j = b; }
Node::Node(double number) : Node() { tree_->j = number; }
// Whole keeps signed and unsigned apart, so a uint64 above the int64 limit is stored exactly.
Node::Node(Whole number) : Node() {
  if (number.is_signed) {
    tree_->j = number.signed_value;
  } else {
    tree_->j = number.unsigned_value;
  }
}
// Copies deep: each Node owns a tree of its own, so changing a copy leaves the source alone.
Node::Node(const Node& other) : tree_(std::make_unique<Tree>(*other.tree_)) {}
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node& other) {
  if (this != &other) tree_ = std::make_unique<Tree>(*other.tree_);
  return *this;
}
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

Node Node::Object() {
  Node n;
  n.tree_->j = nl::object();
  return n;
}

Node Node::Array() {
  Node n;
  n.tree_->j = nl::array();
  return n;
}

Node& Node::Set(std::string_view key, Node value) {
  // A Node that is not an object has its old value replaced by an empty object first; Push does
  // the same with an array.
  if (!tree_->j.is_object()) tree_->j = nl::object();
  // value is taken by copy, so its tree can be moved from.
  tree_->j[std::string(key)] = std::move(value.tree_->j);
  return *this;
}

Node& Node::Push(Node value) {
  if (!tree_->j.is_array()) tree_->j = nl::array();
  tree_->j.push_back(std::move(value.tree_->j));
  return *this;
}

// Invalid UTF-8 in a text is written as U+FFFD instead of throwing.
std::string Node::Dump(int indent) const { return tree_->j.dump(indent, ' ', false, nl::error_handler_t::replace); }

Result<std::string> Node::DumpValid(int indent) const {
  try {
    // Without the replace handler, dump throws on invalid UTF-8, and that throw becomes the
    // failure here.
    return tree_->j.dump(indent);
  } catch (const nl::exception& e) {
    return Fail(e.what());
  }
}

// ---- The escaper --------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters, and <, > and & so the text is safe inside HTML.
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up are taken a whole character at a time, as FirstRunes cuts it, and are
    // copied as they are when valid.
    const std::string_view rune = FirstRunes(s.substr(i), 1);
    if (!ValidUtf8(rune)) {
      out += "\\ufffd";
    } else if (rune == "\u2028" || rune == "\u2029") {
      // They end lines in JavaScript.
      out += rune == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out += rune;
    }
    i += rune.size();
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace trelvik::core::json
