/*
 * Builds errors as immutable shared nodes and answers questions about them by walking from the
 * error itself down through its causes. Adding a number copies the node, so other holders of the
 * original see no change. In a node, 0 means that no number was set.
 */
#include "errors/error.h"

#include <cerrno>
#include <cstring>

namespace errors {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message)})) {}

// The copy keeps the message and the cause but is a new node, so SameAs and Is no longer match it
// to the original. A sentinel that needs a number must get it before it is handed out.
Error Error::WithErrno(int errnum) const {
  Node n = *node_;
  n.sys_errno = errnum;
  return Error(std::make_shared<const Node>(std::move(n)));
}

Error Error::WithHTTPStatus(int status) const {
  Node n = *node_;
  n.http_status = status;
  return Error(std::make_shared<const Node>(std::move(n)));
}

Error Error::Wrapping(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause))}));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Lowers a leading capital only when no second capital follows: "Permission denied" becomes
  // "permission denied", while "RFS specific error" keeps its acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error FromErrno(int errnum) { return Error(ErrnoText(errnum)).WithErrno(errnum); }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum))).WithErrno(errnum);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// Expects a nonzero errnum: a link without a number holds 0, so asking for 0 would match it.
bool HasErrno(const Error& err, int errnum) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() == errnum) return true;
  }
  return false;
}

// The outermost number wins: with EACCES on a wrapper and ENOENT on its cause, the result is
// EACCES.
int FindErrno(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() != 0) return e->sys_errno();
  }
  return 0;
}

int FindHTTPStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->http_status() != 0) return e->http_status();
  }
  return 0;
}

bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }
bool IsPermission(const Error& err) { return HasErrno(err, EACCES) || HasErrno(err, EPERM); }

const Error& ErrCanceled() {
  static const Error e = New("context canceled");
  return e;
}

}  // namespace errors
