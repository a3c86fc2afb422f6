#pragma once
// Form encoding (application/x-www-form-urlencoded): the query of an
// address and the body of a form post, as browsers and servers write them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace trelvik::core {

// `text` with every byte but letters, digits and "-._~" written as "%XX"
// (upper-case hex), and blanks as "+".
std::string QueryEscape(std::string_view text);

// The reverse of QueryEscape: "+" is a blank and "%XX" the byte; a "%" not
// followed by two hex digits fails.
Result<std::string> QueryUnescape(std::string_view text);

// "name=value" pairs joined by "&", each side escaped, in the order given.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The pairs of a query (without its "?"), in order; a piece without "="
// has the empty value, empty pieces are skipped. Fails on a bad escape.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

}  // namespace trelvik::core
