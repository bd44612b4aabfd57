// Error values and results.
//
// Every fallible operation returns `Result<T>`: a value or an `Error`. An `Error` is a message plus an
// optional wrapped cause, so callers can ask, through any number of wrappings, whether a particular
// sentinel, system error number or HTTP status lies behind a failure:
//
//   // A sentinel: made once, inside a function, so it exists before any use (even from another
//   // file's static initialiser), and recognised by identity, never by its text.
//   const errors::Error& ErrStalled() {
//     static const errors::Error e = errors::New("download stalled");
//     return e;
//   }
//   ...
//   Result<std::string> r = Download(url);
//   if (!r) return errors::Fail(r.error(), "failed to download {}", url);  // "failed to download <url>: <cause>"
//   ...
//   if (errors::Is(err, ErrStalled())) ...         // identity, anywhere in the chain
//   if (errors::HasErrno(err, ENOENT)) ...         // system error number, anywhere in the chain
//
// Wrapping: Fail(cause, context...) and Annotate(cause, context...) give "<context>: <cause's message>"
// with the cause kept in the chain, the usual shape. Wrap() formats the whole text itself, for the few
// messages where the cause's text stands elsewhere ("{}; fix or delete it, then retry").
//
// Errors are immutable and cheap to copy (one shared pointer).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace errors {

class Error {
 public:
  /// A plain error with a message.
  explicit Error(std::string message);

  /// The message as the user sees it (for a wrapped error, the whole text including the cause's).
  const std::string& message() const { return node_->message; }
  /// The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  /// The system error number carried by this link of the chain (0 if none).
  int sys_errno() const { return node_->sys_errno; }
  /// The HTTP status carried by this link of the chain (0 if none).
  int http_status() const { return node_->http_status; }

  /// True when both are the same error value (a copy of the same construction).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  /// A copy of this error that also carries a system error number / HTTP status.
  Error WithErrno(int errnum) const;
  Error WithHTTPStatus(int status) const;

  /// Wraps `cause` under a new message ("%w").
  static Error Wrapping(std::string message, Error cause);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    int sys_errno = 0;
    int http_status = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// Ok() is the successful Status.
inline Status Ok() { return {}; }

/// A new error from a format string (fmt syntax).
template <class... Args>
Error New(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
inline Error New(std::string message) { return Error(std::move(message)); }

/// A new error whose whole message is formatted here and whose cause is `cause`. The text names the
/// cause's message itself where it wants it; prefer Annotate/Fail(cause, ...) for "<context>: <cause>".
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

/// `cause` wrapped under "<context>: <cause's message>", the context formatted from `f` and `args`:
/// Annotate(PathError("open", "/x", ENOENT), "cannot read {}", "/x")
///   -> "cannot read /x: open /x: no such file or directory", with the open error as its cause.
template <class... Args>
Error Annotate(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string message = fmt::format(f, std::forward<Args>(args)...);
  message += ": ";
  message += cause.message();
  return Error::Wrapping(std::move(message), cause);
}

/// std::unexpected shorthand for returning errors: `return errors::Fail(err);`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

/// Returns early with `cause` wrapped under a context, in one call:
///   if (!data) return errors::Fail(data.error(), "cannot read {}", path);
/// is Fail(Annotate(data.error(), "cannot read {}", path)): "cannot read <path>: <cause's message>".
template <class... Args>
std::unexpected<Error> Fail(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Annotate(cause, f, std::forward<Args>(args)...));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

/// The text of a system error number as users of Unix tools know it, starting in lower case
/// ("no such file or directory", "permission denied").
std::string ErrnoText(int errnum);

/// An error for a system error number: message ErrnoText(errnum), carrying the number.
Error FromErrno(int errnum);

/// An error for a failed operation on a path: "<op> <path>: <errno text>", carrying the number.
/// Example: PathError("open", "/x", ENOENT) -> "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

/// True when `err` or any error it wraps is `target` (identity).
bool Is(const Error& err, const Error& target);

/// True when `err` or any error it wraps carries the system error number `errnum`.
bool HasErrno(const Error& err, int errnum);

/// The first system error number found along the chain, or 0.
int FindErrno(const Error& err);

/// The first HTTP status found along the chain, or 0.
int FindHTTPStatus(const Error& err);

/// Does-not-exist / permission-denied tests through the chain.
bool IsNotExist(const Error& err);
bool IsPermission(const Error& err);

/// The one cancellation error ("context canceled"): whatever stops on a stop token (an HTTP exchange,
/// an RPC call, a download) returns it, wrapped with what was stopped, so callers test for it with Is().
const Error& ErrCanceled();

}  // namespace errors

/// Returns early with the error of a Status/Result expression.
#define RETURN_IF_ERROR(expr)                                          \
  do {                                                                 \
    if (auto _status = (expr); !_status)                               \
      return std::unexpected<::errors::Error>(std::move(_status).error()); \
  } while (0)

/// Evaluates a Result expression, returning early with its error, otherwise yielding its value.
#define TRY(expr)                                                      \
  ({                                                                   \
    auto _result = (expr);                                             \
    if (!_result) return std::unexpected<::errors::Error>(std::move(_result).error()); \
    std::move(*_result);                                               \
  })
