// The router: from a request head to where the request goes, without any I/O.
//
//   routeRequest(head).kind == Route::Kind::kProxy   -> route.forwardTarget goes to the child
//
// A request is refused here when its framing or its target would let the child see something
// other than what the gate judges: a Transfer-Encoding whose final coding is not chunked (or, with
// codings before a final chunked, that sentrel would have to decode: 501), a raw
// "#", a target that is not a path, a malformed escape, CONNECT. Absolute-form targets are judged
// and forwarded as their path; a backslash is forwarded escaped. Unclean paths are redirected to
// their clean form, as a request router does, before the gate sees them.
#pragma once

#include <string>

#include "sentrel/http_head.h"
#include "sentrel/reply.h"

namespace sentrel {

struct Route {
  enum class Kind {
    kReply,     // answered by the router itself (bad request, CONNECT, redirect)
    kTeardown,  // the host's teardown endpoint
    kProxy,     // for the gate, then the child
  };
  Kind kind = Kind::kReply;
  Reply reply;
  /// The reply ends the connection whatever the client asked.
  bool close = false;
  /// The percent-decoded, clean path the gate judges.
  std::string path;
  /// The path and query as received, for the log.
  std::string logPath;
  /// The origin-form target the child receives (the judged path, only re-escaped where needed).
  std::string forwardTarget;
};

Route routeRequest(const Head& req);

}  // namespace sentrel
