#pragma once
// A small reader of XML property lists: enough of the format to find the
// dictionaries and value texts of Terminal's preferences and of the
// profile this program carries. It keeps what it built up to the first
// malformed token instead of failing.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace trelvik::machine {

// One node: a dictionary (Dict set) or a value (Text holds the element's
// character data exactly as read, entities resolved, nothing trimmed; empty
// for <true/> and <false/>).
struct PlistNode {
  std::unique_ptr<std::map<std::string, PlistNode>> Dict;
  std::string Text;

  // The entry `key` of a dictionary; none for a value node or a missing key.
  const PlistNode* Get(const std::string& key) const;
};

// The first top-level dictionary of `xml`, none when no dict was seen.
// Inside a dictionary a key's later value replaces an earlier one, and an
// array's items end up as one entry under the array's key: the last item.
std::unique_ptr<PlistNode> ParsePlist(std::string_view xml);

}  // namespace trelvik::machine
