#pragma once
// Path texts with the usual slash semantics: Clean removes "." parts,
// resolves ".." lexically and drops repeated and trailing slashes; an empty
// path cleans to ".". Nothing here touches the file system except Absolute
// (the working folder) and Home.

#include <string>
#include <string_view>

namespace trelvik::core {

std::string Clean(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result ("" when all are empty).
std::string Join(std::string_view a, std::string_view b);
template <class... Rest>
std::string Join(std::string_view a, std::string_view b, Rest&&... rest) {
  return Join(Join(a, b), std::forward<Rest>(rest)...);
}
bool IsAbs(std::string_view path);
// Last element after cleaning-free trailing-slash removal ("/" for "/", "." for "").
std::string Base(std::string_view path);
// All but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view path);
// The extension of the last element, with its dot ("" when none).
std::string Ext(std::string_view path);
// The path made absolute against the working folder and cleaned.
std::string Absolute(std::string_view path);
// Whether `path` is `root` or lies below it, compared as cleaned texts.
bool Within(std::string_view root, std::string_view path);
// The home folder: $HOME, else the password database.
std::string Home();

}  // namespace trelvik::core
