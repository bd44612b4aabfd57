#include "rpc/rpc.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include "errors/matchers.h"
#include "rpc/post.h"
#include "tests/support/rpc_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using testsupport::RpcAnswer;
using testsupport::RpcStandin;

// Whole strings are compared, so member order, spacing, escapes and the final line feed are all
// pinned at once. The three requests carry no parameters, keyword parameters alone and positional
// ones alone.
TEST(EncodeRequestTest, ExactBytes) {
  EXPECT_EQ(EncodeRequest({"/status"}).value(), "{\"method\":\"/status\"}\n");
  // The keys go in as session_id, service, n and come out as n, service, session_id, because the
  // map sorts them.
  Request r{"/svc/status", {}, {{"session_id", "a<b>&c"}, {"service", "voruziviri"}, {"n", 3}}};
  EXPECT_EQ(EncodeRequest(r).value(),
            R"({"method":"/svc/status","kwparams":{"n":3,"service":"voruziviri","session_id":"a\u003cb\u003e\u0026c"}})"
            "\n");
  // Params keep their given order, but the keys b, a inside the object come out as a, b:
  // nlohmann::json sorts object keys by default.
  Request p{"/m", {nlohmann::json("x"), nlohmann::json::object({{"b", 1}, {"a", 0.5}})}, {}};
  EXPECT_EQ(EncodeRequest(p).value(), R"({"method":"/m","params":["x",{"a":0.5,"b":1}]})"
                                      "\n");
}

class RpcClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the bodies may use host_ without
  // checking it.
  void SetUp() override {
    auto h = RpcStandin::Start({});
    ASSERT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
  }
  // The 5 s limit is there to end a call that hangs; tests that need a shorter one build their own
  // client.
  Client MakeClient(std::string cookie = "c00kie") {
    return NewClientWithHTTPClient({.timeout = 5s}, host_->Url(),
                                   std::move(cookie));
  }
  std::unique_ptr<RpcStandin> host_;
};

TEST_F(RpcClientTest, PostsTheRequestAndReturnsTheBodyUnparsed) {
  // The body is deliberately not JSON: the client judges a reply by its status and content type
  // and must not parse what it hands back.
  host_->Script({{.body = "not json at all"}});
  auto body = MakeClient().CallKw({}, "/status", {{"service", "voruziviri"}, {"session_id", "s1"}});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "not json at all");
  auto reqs = host_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/status");
  // The path serves twice, as the request target and as the "method" member of the body.
  EXPECT_EQ(reqs[0].body, "{\"method\":\"/status\",\"kwparams\":{\"service\":\"voruziviri\",\"session_id\":\"s1\"}}\n");
  EXPECT_EQ(reqs[0].Header("X-KV-Session-Server-RPC-Cookie"), "c00kie");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
}

TEST_F(RpcClientTest, EmptyCookieSendsNoHeader) {
  ASSERT_TRUE(MakeClient("").CallKw({}, "/status", {}));
  // nullopt means the header is absent, which an empty header value would not satisfy.
  EXPECT_EQ(host_->Requests().at(0).Header("X-KV-Session-Server-RPC-Cookie"), std::nullopt);
}

TEST_F(RpcClientTest, StatusFailuresCarryTheStatus) {
  host_->Script({RpcAnswer::Status(404)});
  auto r = MakeClient().CallKw({}, "/status", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RPC request /status failed with status code 404");
  EXPECT_EQ(StatusCode(r.error()), 404);
  EXPECT_THAT(r, errors::testing::CauseIs(ErrNonOKStatus()));
  // The two sentinels must stay distinct, or a caller could not tell a refused status from a reply
  // of the wrong type.
  EXPECT_FALSE(errors::Is(r.error(), ErrNonJSONResponse()));
}

TEST_F(RpcClientTest, ContentTypeMustBeExactlyJSON) {
  // The added charset parameter alone causes the refusal; the body is valid JSON.
  host_->Script({{.content_type = "application/json; charset=utf-8", .body = "{}"}});
  auto r = MakeClient().CallKw({}, "/status", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RPC request /status failed: non-JSON response");
  EXPECT_THAT(r, errors::testing::CauseIs(ErrNonJSONResponse()));
  // The reply's status was accepted, so the failure carries none and StatusCode gives 0.
  EXPECT_EQ(StatusCode(r.error()), 0);
}

// A reply is a small object: one past the limit is refused as soon as that shows, without waiting for
// the rest. Each refused reply here stays open after what it sent, so a client that read on would end
// by its time-out instead.
TEST_F(RpcClientTest, RepliesPastTheLimitAreRefusedUnread) {
  const std::string full(kReplyLimit, 'x');
  struct Case {
    const char* name;
    RpcAnswer answer;
    bool accepted;
  };
  // The limit is inclusive: 1048576 bytes pass and 1048577 do not. It is checked once against an
  // announced length, where 2^40 is refused although only "{}" arrives, and once against the bytes
  // received when no length is announced (-1).
  const Case cases[] = {
      {"announced past the limit", {.body = "{}", .content_length = int64_t{1} << 40, .hold = true}, false},
      {"grows past the limit", {.body = full + "x", .content_length = -1, .hold = true}, false},
      {"announced at the limit", {.body = full}, true},
      {"ends at the limit with the connection", {.body = full, .content_length = -1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Script({c.answer});
    auto r = MakeClient().CallKw({}, "/status", {});
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), kReplyLimit);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("RPC request /status failed: ")) << r.error().message();
      // The limit is spelled out in this text, so a change of kReplyLimit has to be made here too.
      EXPECT_TRUE(r.error().message().ends_with(": reply body larger than 1048576 bytes")) << r.error().message();
    }
  }
}

TEST_F(RpcClientTest, InvalidPathFailsBeforeAnythingIsSent) {
  for (std::string path : {"", "status"}) {
    auto r = MakeClient().CallKw({}, path, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrInvalidPath()));
  }
  // A zero count shows that the path is checked before the request goes out, not after the host
  // has answered.
  EXPECT_EQ(host_->RequestCount(), 0u);
}

TEST_F(RpcClientTest, TransportFailuresAreNamedButTheirCausesAreNotReachable) {
  // The answer comes 3 s late, far beyond the 200 ms limit of the first client, so that call must
  // end by its time-out.
  host_->Script({{.body = "{}", .delay = 3s}});
  Client c = NewClientWithHTTPClient({.timeout = 200ms},
                                     host_->Url(), "x");
  auto r = c.CallKw({}, "/status", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("RPC request /status failed: ", 0), 0u) << r.error().message();
  EXPECT_EQ(StatusCode(r.error()), 0);
  // The time-out survives only as text in the message; errors::Is must not find it.
  EXPECT_FALSE(errors::Is(r.error(), ErrTimeout()));

  // The stop lands while the host holds the request (its answer is 3 s away), not before it is sent.
  std::stop_source stop;
  // Counted after the first call, so the wait below looks for the second request whatever the
  // first one added.
  const size_t before = host_->RequestCount();
  // CallKw blocks this thread until it ends, so the stop has to come from another one.
  std::thread t([&] {
    testsupport::WaitFor([&] { return host_->RequestCount() != before; });
    EXPECT_EQ(host_->RequestCount(), before + 1);
    stop.request_stop();
  });
  // This client waits up to 5 s, longer than the host's 3 s delay: were the stop ignored, the call
  // would succeed and the test would fail.
  auto canceled = MakeClient().CallKw(stop.get_token(), "/status", {});
  // Joined before the ASSERT, which may return early: destroying a thread that is still joinable
  // ends the program.
  t.join();
  ASSERT_FALSE(canceled);
  EXPECT_NE(canceled.error().message().find("RPC request /status failed: "), std::string::npos);
}

TEST(RpcTransportTest, ConnectionRefusedNamesTheCall) {
  // A port nothing listens on: bind one, note it, close it.
  auto probe = RpcStandin::Start({});
  ASSERT_TRUE(probe);
  std::string url = (*probe)->Url();
  (*probe)->Stop();
  auto r = NewClientWithHTTPClient({.timeout = 5s}, url, "x").CallKw({}, "/status", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RPC request /status failed: Post \"" + url + "/status\": dial tcp " +
                                     url.substr(7) + ": Connection refused");
}

TEST(RpcTLSTest, CertificateVerificationCanBeSwitchedOff) {
  auto host = RpcStandin::Start({.tls = true});
  ASSERT_TRUE(host);
  // The stand-in's CA is not trusted here: verification fails unless it is switched off.
  auto strict = NewClientWithHTTPClient({.timeout = 5s},
                                        (*host)->Url(), "x");
  auto refused = strict.CallKw({}, "/status", {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(": tls: certificate verify failed"), std::string::npos)
      << refused.error().message();
  auto lax = NewClientWithHTTPClient({.verify_tls = false, .timeout = 5s}, (*host)->Url(), "x");
  EXPECT_TRUE(lax.CallKw({}, "/status", {}));
  // Trusting the stand-in's CA through SSL_CERT_FILE makes the strict client succeed too.
  auto trusted = [&] {
    // The variable is set only inside this lambda. The client that failed above is used again, so
    // the CA file has to be looked up at the call, not when the client is made.
    testsupport::ScopedEnv ca("SSL_CERT_FILE", (*host)->CaFile());
    return strict.CallKw({}, "/status", {});
  }();
  EXPECT_TRUE(trusted) << trusted.error().message();
}

}  // namespace
}  // namespace rpc
