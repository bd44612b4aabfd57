/*
 * Turns a request head into one decision: forward it, answer it here, or tear down. The router's
 * classification picks the path: its ready replies pass through, teardown has its own checks, and
 * proxied requests must pass token, allow-list and child state, in that order. The first failed
 * check settles the answer.
 */
#include "sentrel/gate.h"

#include "sentrel/auth.h"
#include "sentrel/supervise.h"

namespace sentrel {

namespace {

bool tokenValid(const Head& req, const std::string& token) {
  const Field* f = req.find(kTokenHeader);
  return validToken(f ? std::string_view(f->value) : std::string_view{}, token);
}

Decision answer(Route route, Reply reply, Decision::Note note = Decision::Note::kNone) {
  Decision d;
  // Read before the next line moves route away.
  d.close = route.close;
  d.route = std::move(route);
  d.reply = std::move(reply);
  d.note = note;
  return d;
}

Decision teardown(const Head& req, Route route, const GateConfig& cfg) {
  if (req.verb != http::verb::post) {
    Reply r = standardError(405, "method not allowed");
    r.headers.push_back({"Allow", "POST"});
    return answer(std::move(route), std::move(r));
  }
  // With no token configured, even a POST cannot trigger teardown.
  if (cfg.token.empty()) return answer(std::move(route), standardError(404, "404 page not found"));
  if (!tokenValid(req, cfg.token)) return answer(std::move(route), standardError(403, "forbidden"));
  Decision d = answer(std::move(route), Reply{200, "tearing down\n", {}, false});
  d.kind = Decision::Kind::kTeardown;
  return d;
}

}  // namespace

Decision decide(const Head& req, const GateConfig& cfg, bool childFailed) {
  Route route = routeRequest(req);
  switch (route.kind) {
    case Route::Kind::kReply: {
      // Copied first, since route itself is moved into the same call.
      Reply r = route.reply;
      return answer(std::move(route), std::move(r));
    }
    case Route::Kind::kTeardown: return teardown(req, std::move(route), cfg);
    case Route::Kind::kProxy: break;
  }
  // An empty configured token skips this check. Running before the allow-list, it gives a caller
  // without the token 401 on every proxied path, allowed or not.
  if (!cfg.token.empty() && !tokenValid(req, cfg.token))
    return answer(std::move(route), standardError(401, "unauthorized"), Decision::Note::kUnauthorized);
  if (!pathAllowed(route.path, cfg.patterns))
    return answer(std::move(route), standardError(403, "forbidden"), Decision::Note::kNotAllowed);
  // Last, so only admitted requests learn that the child failed.
  if (childFailed)
    return answer(std::move(route),
                  childUnavailable("child failed to start after " + std::to_string(kMaxFastExits) + " attempts"));
  Decision d;
  d.kind = Decision::Kind::kForward;
  d.route = std::move(route);
  return d;
}

}  // namespace sentrel
