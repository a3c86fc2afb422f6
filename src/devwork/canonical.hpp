#pragma once
// The canonical JSON form of a record and its digest. Bench and server
// write an approved work descriptor to exactly the same bytes: no white
// space, object members sorted by their keys' UTF-16 code units, strings
// escaped minimally, and integers only, within +-(2^53 - 1). A value
// outside that is refused, never approximated.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "devwork/contract.hpp"

namespace trelvik::devwork {

// The lower-case hex SHA-256 of `bytes`.
std::string hexSHA256(std::string_view bytes);

// The canonical text of a generic value.
trelvik::Result<std::string> CanonicalWire(const Wire& v);
// The canonical text of a JSON text (read as one generic value first).
trelvik::Result<std::string> CanonicalJSON(std::string_view json);

// The canonical text of a record, with every key of the record.
template <class T>
trelvik::Result<std::string> Canonical(const T& record) {
  return CanonicalJSON(Encode(record).Dump());
}

// The SHA-256 of a record's canonical text, 64 lower-case hex characters.
template <class T>
trelvik::Result<std::string> Digest(const T& record) {
  auto text = Canonical(record);
  if (!text) return std::unexpected(std::move(text).error());
  return hexSHA256(*text);
}

}  // namespace trelvik::devwork
