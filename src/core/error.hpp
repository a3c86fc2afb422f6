#pragma once
// The error value every fallible call returns, and the TRY macro that
// passes it up.

#include <expected>
#include <string>
#include <utility>

namespace trelvik {

// A failure with a text for the person. `code` keeps the errno value of a
// failed system call (0 otherwise) so callers can tell, say, a missing file
// from a refused one without parsing the text.
struct Error {
  std::string message;
  int code = 0;

  Error() = default;
  explicit Error(std::string msg, int errno_code = 0) : message(std::move(msg)), code(errno_code) {}

  // "context: strerror(errno)", keeping errno in `code`.
  static Error FromErrno(std::string_view context, int errno_code);
  // The same with the current errno.
  static Error Errno(std::string_view context);

  bool NotFound() const;  // ENOENT or ENOTDIR
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace trelvik

// Evaluates a Result/Status expression; on failure returns its error from
// the enclosing function, otherwise yields the value.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& trelvik_try_result_ = (expr);                            \
    if (!trelvik_try_result_) [[unlikely]]                          \
      return ::std::unexpected(std::move(trelvik_try_result_).error()); \
    std::move(trelvik_try_result_).value();                         \
  })
