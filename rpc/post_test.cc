#include "rpc/post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers the first connection with `reply`, byte by byte when `trickle` is set,
// then closes it. It reads the request's head and as much body as its Content-Length announces first.
class OneReply {
 public:
  OneReply(std::string reply, bool trickle) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/rpc";
    thread_ = std::thread([this, reply = std::move(reply), trickle] { serve(reply, trickle); });
  }
  ~OneReply() {
    done_ = true;
    thread_.join();
  }
  const std::string& url() const { return url_; }
  std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve(const std::string& reply, bool trickle) {
    pollfd p{listener_.get(), POLLIN, 0};
    while (!done_ && ::poll(&p, 1, 20) == 0) {
    }
    if (done_) return;
    base::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    std::string got;
    char buf[4096];
    for (;;) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        if (auto cl = got.find("Content-Length: "); cl != std::string::npos) length = std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + length) break;
      }
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = got;
    }
    int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (trickle) {
      for (char c : reply) {
        (void)!::write(conn.get(), &c, 1);
        std::this_thread::sleep_for(1ms);
      }
    } else {
      (void)!::write(conn.get(), reply.data(), reply.size());
    }
    ::shutdown(conn.get(), SHUT_WR);
    while (::read(conn.get(), buf, sizeof buf) > 0) {
    }
  }

  base::UniqueFd listener_;
  std::string url_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::string request_;  // set before the reply is sent
};

errors::Status acceptAll(int, const std::string&) { return {}; }

// The head (and empty body) a post of "{}" to `url` sends.
std::string postOfEmptyObject(const std::string& url) {
  return "POST /rpc HTTP/1.1\r\nHost: " + url.substr(7, url.size() - 11) + "\r\nContent-Length: 2\r\n\r\n{}";
}

// A peer answers only its first connection: when a well-formed post made after refused ones gets that
// answer and the peer saw that post's request, none of the refused ones connected.
void expectNothingWasSentBefore(const OneReply& peer) {
  auto r = Post({.url = peer.url(), .body = "{}", .timeout = 5s}, acceptAll);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(peer.request(), postOfEmptyObject(peer.url()));
}

// Accepts the next connection on `listener` and reads until its request head is in, so that its client
// is then waiting for the reply. An invalid descriptor when that does not happen within 10 s (a guard).
base::UniqueFd acceptRequest(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return {};
  base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  std::string got;
  char buf[4096];
  while (conn && got.find("\r\n\r\n") == std::string::npos) {
    pollfd c{conn.get(), POLLIN, 0};
    ssize_t n = ::poll(&c, 1, 10000) == 1 ? ::read(conn.get(), buf, sizeof buf) : -1;
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
  return conn;
}

TEST(PostTest, ReadsEveryFramingOfTheReplyAndNamesTheBrokenOnes) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;   // when it succeeds
    std::string error;  // the cause after `Post "<url>": ` when it fails
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}", "{\"a\":1}", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n", "{\"a\":1}", ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}", "{\"a\":1}", ""},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", ""},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "", "partial message"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "", "partial message"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a", "", "partial message"},
      {"nothing", "", "", "end of stream"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", "bad version"},
  };
  for (const Case& c : cases) {
    for (bool trickle : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trickle ? ", a byte at a time" : ""));
      OneReply peer(c.reply, trickle);
      auto r = Post({.url = peer.url(), .body = "{}", .timeout = 5s}, acceptAll);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.body);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Post \"" + peer.url() + "\": " + c.error);
      }
      EXPECT_EQ(peer.request(), postOfEmptyObject(peer.url()));
    }
  }
}

TEST(PostTest, TheCheckSeesTheHeadBeforeTheBody) {
  // The second body is malformed: a refused head is reported as refused, not as a broken body.
  for (const char* reply : {"HTTP/1.1 503 Busy\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbusy",
                            "HTTP/1.1 503 Busy\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    SCOPED_TRACE(reply);
    OneReply peer(reply, false);
    int status = 0;
    std::string type;
    auto r = Post({.url = peer.url(), .timeout = 5s}, [&](int s, const std::string& t) -> errors::Status {
      status = s;
      type = t;
      return errors::Failf("refused {}", s);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refused 503");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(type, "text/plain");
  }
}

// A field that could end its line would let its giver write further fields or a body of their own.
TEST(PostTest, AFieldThatWouldEndItsLineIsRefusedBeforeAnythingIsSent) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Cookie", "a\r\nX-Admin: 1"}, {"X-Cookie", "a\nb"}, {"X-Cookie", std::string("a\0b", 3)},
           {"X Cookie", "a"}, {"X-Cookie:", "a"}, {"", "a"}}) {
    SCOPED_TRACE(name);
    OneReply peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
    auto r = Post({.url = peer.url(), .headers = {{name, value}}, .timeout = 5s}, acceptAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Post \"" + peer.url() + "\": invalid header field " + name);
    expectNothingWasSentBefore(peer);
  }
}

TEST(PostTest, AURLThatWouldSplitTheRequestLineIsRefused) {
  OneReply peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
  const std::string base = peer.url().substr(0, peer.url().size() - 4);
  for (const std::string& url : {base + "/a b", base + "/a\r\nX-Admin: 1", base + "/a\tb", std::string("http://ho st:1/x")}) {
    SCOPED_TRACE(url);
    auto r = Post({.url = url, .timeout = 5s}, acceptAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Post \"" + url + "\": invalid character in request URL");
  }
  expectNothingWasSentBefore(peer);
}

TEST(PostTest, AStalledPeerEndsByTheDeadlineOrTheStop) {
  // The peer never answers: its listener's backlog takes the connection (and for the stop, the test
  // reads the request first).
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/rpc";

  auto timedOut = Post({.url = url, .timeout = 150ms}, acceptAll);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(errors::Is(timedOut.error(), ErrTimeout())) << timedOut.error().message();
  EXPECT_EQ(timedOut.error().message(), "Post \"" + url + "\": timeout exceeded while awaiting the reply");

  // The timed-out post's connection waits in the backlog still: taken away, the next one accepted is
  // the second post's, and the stop is requested once that post waits for its reply.
  base::UniqueFd first = acceptRequest(listener.get());
  ASSERT_TRUE(first);
  std::stop_source stop;
  base::UniqueFd second;
  std::thread stopper([&] {
    second = acceptRequest(listener.get());
    EXPECT_TRUE(second);
    stop.request_stop();
  });
  auto canceled = Post({.url = url, .stop = stop.get_token()}, acceptAll);
  stopper.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), errors::ErrCanceled())) << canceled.error().message();
}

}  // namespace
}  // namespace rpc
