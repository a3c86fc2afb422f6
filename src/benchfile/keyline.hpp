#pragma once
// How the bench-file reader recognises a key line, shared with the edits so
// that an edit finds exactly the line the reader would take.

#include <optional>
#include <string>
#include <string_view>

namespace trelvik::benchfile::detail {

// The normalised key of a line the reader takes as a key line ("**Coding
// Folder**:" gives "codingfolder"), also when its value is empty; none for
// headings, table rows and other text. Call it without a byte-order mark.
std::optional<std::string> KeyOfLine(std::string_view line);

// A key as the reader compares it: without "**", blanks, "_" and "-", lower-cased.
std::string NormaliseKey(std::string_view key);

}  // namespace trelvik::benchfile::detail
