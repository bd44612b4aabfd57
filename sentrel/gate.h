// The gate: routes a request and judges whether it may reach the child, without any I/O.
//
//   Decision d = decide(head, GateConfig{token, patterns}, childFailed);
//   d.kind == Decision::Kind::kForward  -> relay d.route.forwardTarget to the child
//
// The token header is checked here and never forwarded (see forwardedRequestHead). The teardown
// endpoint is answered here too: POST with the token stops the session; another method gets 405, a
// wrong token 403, and with authentication off the endpoint does not exist (404).
#pragma once

#include <string>
#include <vector>

#include "sentrel/http_head.h"
#include "sentrel/reply.h"
#include "sentrel/router.h"

namespace sentrel {

struct GateConfig {
  /// Empty: authentication off (everything forwarded, teardown answers 404).
  std::string token;
  std::vector<std::string> patterns;
};

struct Decision {
  enum class Kind {
    kReply,     // answer with `reply`
    kTeardown,  // answer with `reply`, then stop the session
    kForward,   // relay to the child
  };
  /// The warning the log gives about the request.
  enum class Note { kNone, kUnauthorized, kNotAllowed };
  Kind kind = Kind::kReply;
  Note note = Note::kNone;
  Route route;
  Reply reply;
  bool close = false;
};

/// Routes and judges one request. `childFailed`: the supervisor has given up on the child.
Decision decide(const Head& req, const GateConfig& cfg, bool childFailed);

}  // namespace sentrel
