// GoogleTest matchers for errors and failed results, for tests only.
//
// They accept an errors::Error, a Result<T> or a Status; a success never matches, and a mismatch
// prints the error's whole message.
//
//   EXPECT_THAT(r, errors::testing::CauseIs(httpclient::ErrIdleTimeout()));  // identity, anywhere
//   EXPECT_THAT(r, errors::testing::ErrnoIs(ENOENT));                        // errno, anywhere
//   EXPECT_THAT(r, errors::testing::MessageIs("cannot read /x: open /x: permission denied"));
#pragma once

#include <expected>
#include <string>

#include <gmock/gmock.h>

#include "errors/error.h"

namespace errors::testing {

/// The error carried by `v`, or nullptr when `v` is a success.
inline const Error* ErrorOf(const Error& e) { return &e; }
template <class T>
const Error* ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? nullptr : &r.error();
}

namespace internal {
// Explains a failed match: a success, or the message of the error that did not match.
inline bool Explain(const Error* e, ::testing::MatchResultListener* listener) {
  if (e == nullptr) {
    *listener << "which succeeded";
    return false;
  }
  *listener << "whose message is \"" << e->message() << "\"";
  return true;
}
}  // namespace internal

/// `target` (a sentinel) lies somewhere in the chain.
MATCHER_P(CauseIs, target, "fails with \"" + target.message() + "\" in its chain") {
  const Error* e = ErrorOf(arg);
  return internal::Explain(e, result_listener) && Is(*e, target);
}

/// The system error number `errnum` lies somewhere in the chain.
MATCHER_P(ErrnoIs, errnum, "fails with \"" + ErrnoText(errnum) + "\" (errno) in its chain") {
  const Error* e = ErrorOf(arg);
  return internal::Explain(e, result_listener) && HasErrno(*e, errnum);
}

/// The outermost message is exactly `message`.
MATCHER_P(MessageIs, message, "fails with the message \"" + std::string(message) + "\"") {
  const Error* e = ErrorOf(arg);
  return internal::Explain(e, result_listener) && e->message() == std::string(message);
}

}  // namespace errors::testing
