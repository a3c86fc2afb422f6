/*
 * Sets the query keys bench_id and enrollment_ref on a page address. An address with control bytes
 * or without a scheme is returned as given. Otherwise the fragment and query are cut off, the
 * query pairs are decoded into a sorted map, and the two keys are overwritten. The pairs are then
 * form-encoded back between the untouched base and fragment.
 */
#include "tray/link.hpp"

#include <map>
#include <vector>

#include "core/query.hpp"
#include "core/text.hpp"

namespace trelvik::tray {
namespace {

bool hasScheme(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !letter : !(letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string LinkPageURL(const std::string& page, const std::string& bench_id, const std::string& enrollment_ref) {
  for (const char c : page)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return page;
  if (!hasScheme(page)) return page;
  std::string_view rest = page;
  std::string fragment;
  // The fragment is split off first, so a '?' after '#' stays in the fragment.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  std::string_view base = rest;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    base = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  // Pairs that do not decode are dropped.
  std::map<std::string, std::vector<std::string>> values;
  for (std::string_view piece : core::Split(query, '&')) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t eq = piece.find('=');
    // A piece without '=' becomes a key with an empty value, because substr(0, npos) takes the
    // whole piece.
    Result<std::string> key = core::QueryUnescape(piece.substr(0, eq));
    Result<std::string> value = core::QueryUnescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  // Assignment drops every earlier value of the key, so bench_id=old is replaced by one new value.
  values["bench_id"] = {bench_id};
  values["enrollment_ref"] = {enrollment_ref};
  std::vector<std::pair<std::string, std::string>> pairs;
  // std::map walks its keys in byte order, and each key keeps its values in their original order,
  // so a=2&a=1 stays as it was.
  for (const auto& [key, list] : values)
    for (const std::string& v : list) pairs.emplace_back(key, v);
  return std::string(base) + "?" + core::FormEncode(pairs) + fragment;
}

}  // namespace trelvik::tray
