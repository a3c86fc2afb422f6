/*
 * Reads XML property lists into a tree of PlistNode, keeping only dictionaries and the text of
 * their values. A small Tokenizer turns the input into start, end and text tokens. It resolves
 * entities and checks that each end tag closes the element opened last, and returns comments,
 * processing instructions and directives as kOther tokens. ParsePlist walks the tokens with a
 * stack of open dictionaries, pairing each key element's text with the value that follows it. A
 * token that cannot be read stops the walk, and whatever was built by then is returned.
 */
#include "machine/plist.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace trelvik::machine {
namespace {

// kOther is also the default, returned for skipped comments, processing instructions and
// directives.
enum class Kind { kStart, kEnd, kText, kOther };

struct Token {
  Kind kind = Kind::kOther;
  std::string name;  // of an element
  std::string text;  // character data
};

// Writes a code point as one to four UTF-8 bytes depending on its range; for example, 233 lies
// below 0x800 and becomes the two bytes 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character data with its entities resolved; none for an unknown or
// malformed entity.
std::optional<std::string> unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    // An entity runs to the next semicolon; with none, the whole text is refused.
    const size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() > 1 && name[0] == '#') {
      // Only a lower-case x marks hexadecimal; an upper-case X fails as a non-digit.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      // At most eight digits keeps cp within 32 bits in either base before the range check below.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      uint32_t cp = 0;
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      // Zero, values above the Unicode range and surrogate halves are refused, so each accepted
      // value is a Unicode scalar value.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, cp);
    } else {
      return std::nullopt;
    }
    // The loop's increment then steps past the semicolon.
    i = semi;
  }
  return out;
}

// Reads XML one token at a time; a token it cannot read, and the end of the
// input, end the reading. End tags must close the element open last.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view xml) : xml_(xml) {}

  std::optional<Token> Next() {
    // A self-closing tag yields its start token, then this end token on the next call, so the
    // parser sees <true/> like <true></true>; such a tag is never pushed onto open_.
    if (pending_end_) {
      Token t{Kind::kEnd, std::move(*pending_end_), {}};
      pending_end_.reset();
      return t;
    }
    if (pos_ >= xml_.size()) return std::nullopt;
    if (xml_[pos_] != '<') {
      const size_t lt = xml_.find('<', pos_);
      // Text runs to the next '<' or to the end of input. Its entities are resolved, and a bad
      // entity ends the reading.
      const std::string_view raw = xml_.substr(pos_, lt == std::string_view::npos ? std::string_view::npos : lt - pos_);
      pos_ = lt == std::string_view::npos ? xml_.size() : lt;
      auto text = unescape(raw);
      if (!text) return fail();
      return Token{Kind::kText, {}, std::move(*text)};
    }
    const std::string_view rest = xml_.substr(pos_);
    if (rest.starts_with("<!--")) return skipPast("-->");
    if (rest.starts_with("<![CDATA[")) {
      const size_t end = xml_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return fail();
      // CDATA content is returned raw, without entity resolution.
      Token t{Kind::kText, {}, std::string(xml_.substr(pos_ + 9, end - pos_ - 9))};
      pos_ = end + 3;
      return t;
    }
    if (rest.starts_with("<?")) return skipPast("?>");
    if (rest.starts_with("<!")) return skipDirective();
    const size_t gt = findTagEnd(pos_);
    if (gt == std::string_view::npos) return fail();
    std::string_view inner = xml_.substr(pos_ + 1, gt - pos_ - 1);
    pos_ = gt + 1;
    if (inner.starts_with("/")) {
      const std::string name(core::TrimSpace(inner.substr(1)));
      // A closing tag that does not match the innermost open element stops the tokenizer, so
      // nothing after it is read.
      if (open_.empty() || open_.back() != name) return fail();
      open_.pop_back();
      return Token{Kind::kEnd, name, {}};
    }
    // Attributes are read past but dropped: the element name ends at the first blank.
    const bool empty = inner.ends_with("/");
    if (empty) inner.remove_suffix(1);
    size_t n = 0;
    while (n < inner.size() && !core::IsSpace(inner[n])) ++n;
    std::string name(inner.substr(0, n));
    if (name.empty()) return fail();
    if (empty) {
      pending_end_ = name;
    } else {
      open_.push_back(name);
    }
    return Token{Kind::kStart, std::move(name), {}};
  }

 private:
  // Moving to the end makes every later call return nothing.
  std::optional<Token> fail() {
    pos_ = xml_.size();
    return std::nullopt;
  }

  std::optional<Token> skipPast(std::string_view end) {
    // The search starts two characters in, past the opening "<!" or "<?".
    const size_t at = xml_.find(end, pos_ + 2);
    if (at == std::string_view::npos) return fail();
    pos_ = at + end.size();
    return Token{};
  }

  // <!DOCTYPE ...> may hold an internal subset in brackets.
  std::optional<Token> skipDirective() {
    // Brackets are counted so that a '>' inside a DOCTYPE's internal subset does not end it.
    int depth = 0;
    for (size_t i = pos_ + 2; i < xml_.size(); ++i) {
      const char c = xml_[i];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      if (c == '>' && depth <= 0) {
        pos_ = i + 1;
        return Token{};
      }
    }
    return fail();
  }

  // The '>' that ends the tag at `from`, skipping quoted attribute values.
  size_t findTagEnd(size_t from) const {
    char quote = 0;
    for (size_t i = from + 1; i < xml_.size(); ++i) {
      const char c = xml_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return std::string_view::npos;
      } else if (c == '>') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  // Views the caller's text, which must outlive the tokenizer; pos_ is the next unread byte.
  std::string_view xml_;
  size_t pos_ = 0;
  // Names of unclosed elements, innermost last, matched against each end tag.
  std::vector<std::string> open_;
  // Name of a self-closing tag whose end token is still owed.
  std::optional<std::string> pending_end_;
};

}  // namespace

const PlistNode* PlistNode::Get(const std::string& key) const {
  // A node without a dictionary and a missing key both give null. The pointer refers into the map
  // and lives as long as that dictionary.
  if (!Dict) return nullptr;
  auto it = Dict->find(key);
  return it == Dict->end() ? nullptr : &it->second;
}

// The first top-level dict becomes the result, or null when the input has none. Any other end tag
// inside a dict stores the text gathered since the last start tag under the current key: a
// <string> or <integer> gives its content, and a self-closing <true/> gives empty text.
std::unique_ptr<PlistNode> ParsePlist(std::string_view xml) {
  std::unique_ptr<PlistNode> root;
  std::vector<PlistNode*> open;  // innermost last
  // The key in force when each open dict started, restored when it closes.
  std::vector<std::string> saved_keys;
  // Owns later top-level dicts, so their contents have somewhere to go while they are parsed.
  std::vector<std::unique_ptr<PlistNode>> discarded;
  std::string key;
  std::string text;
  Tokenizer tokens(xml);
  while (auto t = tokens.Next()) {
    switch (t->kind) {
      // Pieces accumulate, so a text token and an adjacent CDATA section form one value.
      case Kind::kText: text += t->text; break;
      case Kind::kStart:
        if (t->name == "dict") {
          PlistNode* node = nullptr;
          if (open.empty()) {
            if (!root) {
              root = std::make_unique<PlistNode>();
              node = root.get();
            }
          } else {
            // A nested dict is stored under the current key in its parent. std::map keeps an
            // element's address across later inserts, so the pointer pushed onto open stays valid.
            PlistNode& slot = (*open.back()->Dict)[key];
            // A repeated key replaces the earlier value with a fresh node.
            slot = PlistNode{};
            node = &slot;
          }
          if (node == nullptr) {
            // A later top-level dict is read but kept nowhere.
            discarded.push_back(std::make_unique<PlistNode>());
            node = discarded.back().get();
          }
          node->Dict = std::make_unique<std::map<std::string, PlistNode>>();
          open.push_back(node);
          saved_keys.push_back(key);
        }
        // Clearing at every start tag discards blanks between elements, so a value holds only the
        // text after its own start tag.
        text.clear();
        break;
      case Kind::kEnd:
        if (t->name == "key") {
          key = std::string(core::TrimSpace(text));
        } else if (t->name == "dict") {
          if (!open.empty()) {
            open.pop_back();
            key = saved_keys.back();
            saved_keys.pop_back();
          }
        } else if (t->name == "array" || t->name == "plist") {
          // Containers of no interest.
        } else if (!open.empty()) {
          PlistNode value;
          value.Text = text;
          (*open.back()->Dict)[key] = std::move(value);
        }
        break;
      case Kind::kOther: break;
    }
  }
  return root;
}

}  // namespace trelvik::machine
