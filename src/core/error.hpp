#pragma once
// The error value every fallible call returns, and the TRY macro that
// passes it up.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace trelvik {

// A failure that callers branch on, named once by the package that raises
// it:
//   inline constexpr ErrorKind kHeld{"the worktree's writer lock is held"};
// Errors carry a pointer to their kind and compare it by address, so a kind
// survives any context added in front of the text and no caller has to read
// the text to decide.
struct ErrorKind {
  std::string_view name;
};

// A failure with a text for the person. `code` keeps the errno value of a
// failed system call (0 otherwise) so callers can tell, say, a missing file
// from a refused one without parsing the text; `kind` names a failure the
// raising package lets callers recognise (none otherwise).
struct Error {
  std::string message;
  int code = 0;
  const ErrorKind* kind = nullptr;

  Error() = default;
  explicit Error(std::string msg, int errno_code = 0) : message(std::move(msg)), code(errno_code) {}
  Error(const ErrorKind& k, std::string msg) : message(std::move(msg)), kind(&k) {}

  // "context: strerror(errno)", keeping errno in `code`.
  static Error FromErrno(std::string_view context, int errno_code);
  // The same with the current errno.
  static Error Errno(std::string_view context);

  bool NotFound() const;  // ENOENT or ENOTDIR
  bool Is(const ErrorKind& k) const { return kind == &k; }
  const std::string& what() const { return message; }

  // The same failure with `context` in front, as "context: message"; code
  // and kind are kept. An empty context leaves the text as it is.
  Error Wrapped(std::string_view context) const&;
  Error Wrapped(std::string_view context) &&;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Context for a failure travelling up:
//   TRY(core::ReadFile(path) | Wrap("loading '" + path + "'"));
// turns "No such file or directory" into
// "loading 'x': No such file or directory", keeping the code and kind; a
// success passes through untouched.
struct Wrap {
  explicit Wrap(std::string c) : context(std::move(c)) {}
  std::string context;
};

template <class T>
std::expected<T, Error> operator|(std::expected<T, Error> result, const Wrap& wrap) {
  if (!result) return std::unexpected(std::move(result).error().Wrapped(wrap.context));
  return result;
}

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
