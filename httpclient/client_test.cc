#include "httpclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "errors/matchers.h"
#include "tests/support/cdn_standin.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback socket that accepts connections (the kernel does, through the backlog) and never answers.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one; getsockname
  // then reads back which it was. Tests running side by side therefore cannot collide on a port.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // conn_ stays -1 unless AwaitRequest accepted a connection, so only then is there a second
  // descriptor to close.
  ~SilentListener() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

  // Takes the first connection and reads until the client's request head is in: from then on the
  // client waits for an answer that never comes. False when that does not happen within 10 s (a guard).
  bool AwaitRequest() {
    // Polling before accept4 keeps a client that never connects from blocking the test for good.
    // Each poll in this method has its own 10 s.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    std::string got;
    char buf[4096];
    // The head may arrive in several reads and the blank line that ends it may be split between
    // two, so the search runs over all the text gathered so far.
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd c{conn_, POLLIN, 0};
      if (poll(&c, 1, 10000) != 1) return false;
      ssize_t n = read(conn_, buf, sizeof buf);
      // 0 means the client closed the connection before its head was complete, a negative value
      // that the read failed.
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

TEST(HttpClientTimeouts, HeaderWaitEndsWithTheSentinel) {
  SilentListener server;
  Client client;
  Request req{.url = server.Url(), .header_timeout = 300ms};
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do(req, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(ErrHeaderTimeout()));
  EXPECT_EQ(r.error().message(), "Get \"" + server.Url() + "\": timeout awaiting response headers");
  // Only the lower bound is checked: a busy machine may take longer, but ending sooner would mean
  // that something other than the limit stopped the request.
  EXPECT_GE(took, 300ms);
}

TEST(HttpClientTimeouts, ATlsHandshakeThatNeverEndsHasItsOwnLimit) {
  SilentListener server;  // accepts TCP, never answers the TLS client hello
  Client client;
  std::string url = server.Url();
  url.replace(0, 4, "https");
  // The header limit is far longer than the handshake limit, so the two cannot be confused: an
  // exchange that fell under the wrong one would run for 60 s and end with another cause.
  Request req{.url = url, .header_timeout = 60s, .tls_handshake_timeout = 300ms};
  auto r = client.Do(req, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(ErrTLSHandshakeTimeout()));
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": TLS handshake timeout");
}

// Every hop has the handshake limit, not only the first: a server (plain or TLS) answers at once with
// a redirect to one that accepts TCP and never answers the TLS client hello.
TEST(HttpClientTimeouts, TheHandshakeLimitHoldsAfterARedirect) {
  SilentListener silent;
  std::string target = silent.Url();
  target.replace(0, 4, "https");
  // With a TLS first hop, one handshake has already succeeded in the exchange, so the limit must
  // also hold for a second one.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    auto cdn = testsupport::CdnStandin::Start({.tls = tls});
    ASSERT_TRUE(cdn) << cdn.error().message();
    (*cdn)->Set("/hop", {.redirect_to = target});
    Client client;
    Request req{.url = (*cdn)->Url() + "/hop", .header_timeout = 60s, .verify_tls = false,
                .connect_timeout = 60s, .tls_handshake_timeout = 300ms};
    auto r = client.Do(req, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r, errors::testing::CauseIs(ErrTLSHandshakeTimeout()));
    // One hit proves that the first hop was answered, so the handshake that timed out was the one
    // with the redirect's target.
    EXPECT_EQ((*cdn)->Hits("/hop"), 1);
  }
}

TEST(HttpClientTimeouts, StopTokenCancelsAWaitingRequest) {
  SilentListener server;
  Client client;
  std::stop_source stop;
  Request req{.url = server.Url(), .stop = stop.get_token()};
  // Waiting for the request head before stopping makes sure that the cancel meets a request
  // already on the wire, not one that has yet to start.
  std::thread canceller([&] {
    EXPECT_TRUE(server.AwaitRequest());
    stop.request_stop();
  });
  auto r = client.Do(req, {});
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process. It also keeps server and stop
  // alive while the thread uses them.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(errors::ErrCanceled()));
}

TEST(HttpClientTimeouts, TotalLimitCoversTheWholeExchange) {
  SilentListener server;
  Client client;
  Request req{.url = server.Url(), .total_timeout = 200ms};
  auto r = client.Do(req, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(ErrTotalTimeout()));
}

TEST(HttpClientErrors, RefusedConnectionCarriesTheSystemError) {
  int port = 0;
  {
    SilentListener s;  // take a free port, then close it
    // Cuts off the prefix, leaving for example "4000/x"; stoi stops at the slash and gives 4000.
    port = std::stoi(s.Url().substr(std::string("http://127.0.0.1:").size()));
  }
  Client client;
  auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::ErrnoIs(ECONNREFUSED));
}

TEST(HttpClientErrors, OnlyHttpAndHttpsAreSpoken) {
  Client client;
  auto r = client.Do({.url = "file:///etc/passwd"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

class HttpClientAgainstCdn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testsupport::CdnStandin::Start({});
    ASSERT_TRUE(c) << c.error().message();
    cdn_ = std::move(*c);
  }
  std::string Url(const std::string& path) const { return cdn_->Url() + path; }
  // Declared before client_, so it is destroyed after it: the server outlives the client that
  // talks to it.
  std::unique_ptr<testsupport::CdnStandin> cdn_;
  Client client_;
};

TEST_F(HttpClientAgainstCdn, HeadersComeFirstThenTheBodyInPieces) {
  cdn_->Set("/big", {.headers = {{"X-Kind", "generated"}}, .generated_size = 5'000'000});
  std::vector<std::string> events;
  std::string body;
  uint64_t last_progress = 0;
  std::optional<uint64_t> progress_total;
  Handlers h{
      .on_headers = [&](const Response& r) -> errors::Status {
        // The header was set as "X-Kind" and is looked up as "x-kind", which also checks that the
        // lookup ignores case.
        events.push_back("headers " + std::to_string(r.status) + " " + r.Header("x-kind").value_or("?"));
        EXPECT_EQ(r.content_length, 5'000'000u);
        return errors::Ok();
      },
      .on_data = [&](std::string_view chunk) -> errors::Status {
        // A run of chunks is recorded once, so the expected list does not depend on how the body
        // is split. Headers reported again after data would still show up as an extra entry.
        if (events.back() != "data") events.push_back("data");
        body.append(chunk);
        return errors::Ok();
      },
      .on_progress = [&](uint64_t got, std::optional<uint64_t> total) {
        // Equal values are allowed, since progress may be reported again with no new bytes; only
        // going backwards is wrong.
        EXPECT_GE(got, last_progress);
        last_progress = got;
        progress_total = total;
      }};
  auto r = client_.Do({.url = Url("/big")}, h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(events, (std::vector<std::string>{"headers 200 generated", "data"}));
  EXPECT_EQ(body, testsupport::GeneratedBody(5'000'000));
  EXPECT_EQ(last_progress, 5'000'000u);
  EXPECT_EQ(progress_total, 5'000'000u);
}

TEST_F(HttpClientAgainstCdn, ABodyCutShortIsAnError) {
  cdn_->Set("/cut", {.generated_size = 100000, .cut_after = 40000});
  auto r = client_.Fetch({.url = Url("/cut")}, 1 << 20);
  ASSERT_FALSE(r);
  // Only the start of the message is pinned down; the reason that follows it is left open.
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + Url("/cut") + "\": ")) << r.error().message();
}

TEST_F(HttpClientAgainstCdn, IdleLimitCountsFromTheHeadersAndBetweenPieces) {
  // No piece of the body ever arrives here, so the limit can only fire if it counts from the
  // headers.
  cdn_->Set("/silent", {.generated_size = 10, .silence_after_headers = true});
  cdn_->Set("/trickle", {.body = "abcd", .trickle = 100ms});
  auto silent = client_.Fetch({.url = Url("/silent"), .idle_timeout = 300ms}, 100);
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent, errors::testing::CauseIs(ErrIdleTimeout()));

  // Each gap is shorter than the limit, the whole exchange is longer: not idle.
  auto trickle = client_.Fetch({.url = Url("/trickle"), .idle_timeout = 1000ms}, 100);
  ASSERT_TRUE(trickle) << trickle.error().message();
  EXPECT_EQ(trickle->body, "abcd");
}

TEST_F(HttpClientAgainstCdn, HeaderWaitStartsAgainOnEachRedirect) {
  // Two hops of 250 ms each: longer than the 400 ms limit together, shorter each.
  cdn_->Set("/a", {.redirect_to = "/b", .header_delay = 250ms});
  cdn_->Set("/b", {.body = "done", .header_delay = 250ms});
  auto r = client_.Fetch({.url = Url("/a"), .header_timeout = 400ms}, 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
  // The response carries the URL that finally answered, not the one asked for.
  EXPECT_EQ(r->response.url, Url("/b"));

  // The counterpart: a single wait of 600 ms against a limit of 200 ms must still fail.
  cdn_->Set("/slow", {.body = "late", .header_delay = 600ms});
  auto slow = client_.Fetch({.url = Url("/slow"), .header_timeout = 200ms}, 100);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow, errors::testing::CauseIs(ErrHeaderTimeout()));
}

TEST_F(HttpClientAgainstCdn, TenRedirectsAreFollowedAndTheEleventhIsNot) {
  // hop0 to hop10 redirect and hop11 answers, so starting at hop1 takes ten redirects and starting
  // at hop0 takes eleven.
  for (int i = 0; i < 11; ++i) {
    cdn_->Set("/hop" + std::to_string(i), {.redirect_to = "/hop" + std::to_string(i + 1)});
  }
  cdn_->Set("/hop11", {.body = "end"});
  cdn_->Set("/loop", {.status = 301, .redirect_to = "/loop"});

  auto ten = client_.Fetch({.url = Url("/hop1")}, 100);  // hop1 .. hop11: ten redirects
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end");

  auto eleven = client_.Fetch({.url = Url("/hop0")}, 100);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "Get \"" + Url("/hop0") + "\": stopped after 10 redirects");
  auto loop = client_.Fetch({.url = Url("/loop")}, 100);
  ASSERT_FALSE(loop);
  // The first request plus ten followed redirects make 11 hits; the redirect in the eleventh
  // answer is not followed.
  EXPECT_EQ(cdn_->Hits("/loop"), 11);
}

TEST_F(HttpClientAgainstCdn, RequestsCarryOnlyTheCallersHeaders) {
  cdn_->Set("/rpc", {.body = "{}"});
  std::string big(2 << 20, 'x');  // large enough for curl to want "Expect: 100-continue"
  auto r = client_.Fetch({.method = "POST", .url = Url("/rpc"), .headers = {{"X-Token", "t"}}, .body = big}, 100);
  ASSERT_TRUE(r) << r.error().message();
  auto get = client_.Fetch({.url = Url("/rpc")}, 100);
  ASSERT_TRUE(get);
  auto reqs = cdn_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) names.push_back(k);
  // The whole list is compared, so a header that curl adds by itself, such as Accept, Content-Type
  // or Expect, fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Token", "Content-Length"}));
  names.clear();
  for (const auto& [k, v] : reqs[1].headers) names.push_back(k);
  // The GET follows the POST on the same client, so this also shows that no header of the earlier
  // request lingers.
  EXPECT_EQ(names, (std::vector<std::string>{"Host"}));
}

TEST_F(HttpClientAgainstCdn, OneClientReusesItsConnection) {
  cdn_->Set("/a", {.body = "a"});
  cdn_->Set("/b", {.redirect_to = "/a"});
  for (const char* path : {"/a", "/b", "/a"}) {
    auto r = client_.Fetch({.url = Url(path)}, 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "a");
  }
  // The three fetches make four requests, since /b leads on to /a, and all of them share one
  // connection.
  EXPECT_EQ(cdn_->Server().AcceptedConnections(), 1);
  // A second client opens its own connection, which also shows that the counter does move.
  Client other;
  ASSERT_TRUE(other.Fetch({.url = Url("/a")}, 100));
  EXPECT_EQ(cdn_->Server().AcceptedConnections(), 2);
}

TEST_F(HttpClientAgainstCdn, AHandlerErrorEndsTheExchangeUnchanged) {
  cdn_->Set("/x", {.generated_size = 1'000'000});
  const errors::Error mine("handler says no");
  auto r = client_.Do({.url = Url("/x")}, {.on_data = [&](std::string_view) -> errors::Status {
                                            return errors::Fail(mine);
                                          }});
  ASSERT_FALSE(r);
  // Compared with the handler's own error, so an error about the aborted transfer put in its place
  // would fail here.
  EXPECT_TRUE(r.error().SameAs(mine));
  // The client stays usable for the next exchange.
  cdn_->Set("/y", {.body = "ok"});
  auto next = client_.Fetch({.url = Url("/y")}, 100);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "ok");
}

}  // namespace
}  // namespace httpclient
