// The router and the gate as pure functions of a request head.
#include "sentrel/gate.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

// Builds a head directly, with no parsing, so a row can hold a target or field that a parser might
// turn down first. Fields default to none, which makes a request without a token.
Head request(std::string method, std::string target, std::vector<Field> fields = {}) {
  Head h;
  // Copied rather than moved, because the next line still reads the method to derive the verb. The
  // two must agree: code elsewhere tests the verb, not the text.
  h.method = method;
  h.verb = http::string_to_verb(method);
  h.target = std::move(target);
  h.fields = std::move(fields);
  return h;
}

// The value must equal the token given to GateConfig in these tests; if they differ, rows meant to
// pass the token check end in 401 or 403.
const Field kTok{"X-Sentrel-Token", "tok"};

TEST(Gate, DecisionTable) {
  using K = Decision::Kind;
  struct Case {
    std::string name;
    Head req;
    std::vector<std::string> patterns;
    K kind;
    // A 0 in the forwarding rows is a filler, since the status is not compared for them.
    unsigned status;           // with kReply/kTeardown
    std::string forwardTarget;  // with kForward
    std::string path;           // the judged path, with kForward
  };
  // Rows that pass {} instead have no allow-list: there even "/x" is forwarded.
  const std::vector<std::string> js = {"/static/*.js"};
  // Several rows also pin the order of the checks. CONNECT to "evil.example:22" gives 405, not the
  // 400 a GET in authority form gets, so the method is judged first. "/static/../secret.js"
  // resolves to "/secret.js", outside the pattern, yet gets 301 rather than 403: the redirect
  // comes before the allow-list. Teardown succeeds with a pattern that does not match its path.
  const std::vector<Case> cases = {
      {"allowed", request("GET", "/static/app.js?v=1", {kTok}), js, K::kForward, 0, "/static/app.js?v=1", "/static/app.js"},
      {"no token", request("GET", "/static/app.js"), js, K::kReply, 401, "", ""},
      {"wrong token", request("GET", "/x", {{"X-Sentrel-Token", "tok2"}}), {}, K::kReply, 401, "", ""},
      {"outside the allow-list", request("GET", "/static/config.json", {kTok}), js, K::kReply, 403, "", ""},
      {"a raw # cannot pick the pattern's text", request("GET", "/static/config.json#.js", {kTok}), js, K::kReply, 400, "", ""},
      {"an escaped # is judged as part of the path", request("GET", "/static/config.json%23.js", {kTok}), js, K::kForward, 0,
       "/static/config.json%23.js", "/static/config.json#.js"},
      {"absolute form judged and forwarded as its path", request("GET", "http://evil.example/static/a.js?q", {kTok}), js,
       K::kForward, 0, "/static/a.js?q", "/static/a.js"},
      {"absolute form with no path", request("GET", "HTTPS://evil.example", {kTok}), {}, K::kForward, 0, "/", "/"},
      {"authority form", request("GET", "evil.example:443", {kTok}), {}, K::kReply, 400, "", ""},
      {"asterisk form", request("OPTIONS", "*", {kTok}), {}, K::kReply, 400, "", ""},
      {"CONNECT refused", request("CONNECT", "/static/a.js", {kTok}), {}, K::kReply, 405, "", ""},
      {"CONNECT authority refused", request("CONNECT", "evil.example:22", {kTok}), {}, K::kReply, 405, "", ""},
      {"backslash escaped", request("GET", "/static/..\\secret.js", {kTok}), js, K::kForward, 0, "/static/..%5Csecret.js",
       "/static/..\\secret.js"},
      {"bad escape", request("GET", "/a%zz", {kTok}), {}, K::kReply, 400, "", ""},
      {"dot segments redirected", request("GET", "/static/../secret.js", {kTok}), js, K::kReply, 301, "", ""},
      {"escaped dot segments redirected", request("GET", "/static/%2e%2e/secret.js", {kTok}), js, K::kReply, 301, "", ""},
      {"chunked not final", request("POST", "/x", {kTok, {"Transfer-Encoding", "chunked, identity"}}), {}, K::kReply, 400, "", ""},
      {"chunked lookalike", request("POST", "/x", {kTok, {"Transfer-Encoding", "xchunked"}}), {}, K::kReply, 400, "", ""},
      {"empty coding", request("POST", "/x", {kTok, {"Transfer-Encoding", ""}}), {}, K::kReply, 400, "", ""},
      {"chunked alone", request("POST", "/x", {kTok, {"Transfer-Encoding", "Chunked"}}), {}, K::kForward, 0, "/x", "/x"},
      {"a coding before chunked", request("POST", "/x", {kTok, {"Transfer-Encoding", "gzip, chunked"}}), {}, K::kReply, 501, "", ""},
      {"chunked twice", request("POST", "/x", {kTok, {"Transfer-Encoding", "chunked, chunked"}}), {}, K::kReply, 400, "", ""},
      {"teardown needs POST", request("GET", "/__sentrel/teardown", {kTok}), {}, K::kReply, 405, "", ""},
      {"teardown needs the token", request("POST", "/__sentrel/teardown"), {}, K::kReply, 403, "", ""},
      {"teardown", request("POST", "/__sentrel/teardown", {kTok}), js, K::kTeardown, 200, "", ""},
      {"teardown through an absolute form", request("POST", "http://h/__sentrel/teardown", {kTok}), js, K::kTeardown, 200, "", ""},
  };
  for (const auto& c : cases) {
    Decision d = decide(c.req, GateConfig{"tok", c.patterns}, false);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    // Branches on the expected kind, so a wrong decision still shows its target or status beside
    // the kind mismatch. EXPECT lets the remaining rows run.
    if (c.kind == K::kForward) {
      EXPECT_EQ(d.route.forwardTarget, c.forwardTarget) << c.name;
      EXPECT_EQ(d.route.path, c.path) << c.name;
    } else {
      EXPECT_EQ(d.reply.status, c.status) << c.name;
    }
  }
}

TEST(Gate, AuthenticationOffAndFailedChild) {
  Decision open = decide(request("GET", "/x"), GateConfig{"", {}}, false);
  EXPECT_EQ(open.kind, Decision::Kind::kForward);
  // With an empty token even a POST to the teardown path finds nothing, so an open gate cannot be
  // used to stop the session.
  Decision teardown = decide(request("POST", "/__sentrel/teardown"), GateConfig{"", {}}, false);
  EXPECT_EQ(teardown.reply.status, 404u);
  // The token is valid here, so the request gets past authentication and the failed child decides
  // the answer.
  Decision failed = decide(request("GET", "/x", {kTok}), GateConfig{"tok", {}}, true);
  EXPECT_EQ(failed.reply.status, 503u);
  EXPECT_EQ(failed.reply.body, "child failed to start after 10 attempts\n");
  // Unauthenticated requests learn nothing of the child.
  Decision unauth = decide(request("GET", "/x"), GateConfig{"tok", {}}, true);
  // The same failed child as above, but 401 instead of 503: the token must be checked before
  // childFailed.
  EXPECT_EQ(unauth.reply.status, 401u);
}

TEST(Gate, RedirectKeepsTheQuery) {
  // The doubled slash collapses, "." drops out and "b/.." cancels, leaving "/a/c"; the query is
  // then put back unchanged.
  Decision d = decide(request("GET", "//a/./b/../c?x=1", {kTok}), GateConfig{"tok", {}}, false);
  ASSERT_EQ(d.reply.status, 301u);
  // ASSERT, because the next line indexes the first header and must not run on an empty list.
  ASSERT_EQ(d.reply.headers.size(), 1u);
  // One leading slash matters: a client would read a location starting with "//a" as a host named
  // a.
  EXPECT_EQ(d.reply.headers[0].second, "/a/c?x=1");
}

}  // namespace
}  // namespace sentrel
