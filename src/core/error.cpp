/*
 * Builds Error values from errno with an optional context in front, tells a missing path from
 * other failures, and puts context in front of an existing error's text.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace trelvik {

Error Error::FromErrno(std::string_view context, int errno_code) {
  std::string text(context);
  // An empty context gives the strerror text alone, with no leading ": ".
  if (!text.empty()) text += ": ";
  text += std::strerror(errno_code);
  return Error(std::move(text), errno_code);
}

Error Error::Errno(std::string_view context) { return FromErrno(context, errno); }

// ENOTDIR counts as not found, as when a part of the path is a file rather than a folder.
bool Error::NotFound() const { return code == ENOENT || code == ENOTDIR; }

// Copies the error and hands the copy to the rvalue overload, so both forms build the text the
// same way.
Error Error::Wrapped(std::string_view context) const& { return Error(*this).Wrapped(context); }

Error Error::Wrapped(std::string_view context) && {
  if (!context.empty()) {
    std::string text(context);
    text += ": ";
    text += message;
    message = std::move(text);
  }
  return std::move(*this);
}

}  // namespace trelvik
