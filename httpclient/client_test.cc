#include "httpclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback socket that accepts connections (the kernel does, through the backlog) and never answers.
class SilentListener {
 public:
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
  ~SilentListener() { close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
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
  EXPECT_TRUE(errors::Is(r.error(), ErrHeaderTimeout()));
  EXPECT_EQ(r.error().message(), "Get \"" + server.Url() + "\": timeout awaiting response headers");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // ends near the limit, not after some default
}

TEST(HttpClientTimeouts, StopTokenCancelsAWaitingRequest) {
  SilentListener server;
  Client client;
  std::stop_source stop;
  Request req{.url = server.Url(), .stop = stop.get_token()};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto r = client.Do(req, {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled()));
}

TEST(HttpClientTimeouts, TotalLimitCoversTheWholeExchange) {
  SilentListener server;
  Client client;
  Request req{.url = server.Url(), .total_timeout = 200ms};
  auto r = client.Do(req, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTotalTimeout()));
}

TEST(HttpClientErrors, RefusedConnectionCarriesTheSystemError) {
  int port = 0;
  {
    SilentListener s;  // take a free port, then close it
    port = std::stoi(s.Url().substr(std::string("http://127.0.0.1:").size()));
  }
  Client client;
  auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::HasErrno(r.error(), ECONNREFUSED)) << r.error().message();
}

TEST(HttpClientErrors, OnlyHttpAndHttpsAreSpoken) {
  Client client;
  auto r = client.Do({.url = "file:///etc/passwd"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

}  // namespace
}  // namespace httpclient
