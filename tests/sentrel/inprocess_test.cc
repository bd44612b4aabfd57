// `run` driven in-process with short delays, for the behaviours whose production delays (30 s
// grace, 5 s fast-exit window, 10 s header limit, 120 s idle limit) a test must not wait out.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "sentrel/run.h"
#include "tests/sentrel/harness.h"
#include "tests/support/rpc_standin.h"
#include "tests/support/scoped_env.h"

namespace sentrel_test {
namespace {

// `run` on a thread of its own, its output and log in files.
class InProcess {
 public:
  InProcess(std::vector<std::string> args, sentrel::Timings t) {
    ::setenv("SENTREL_TOKEN", "tok", 1);
    outFd_ = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    errFd_ = ::open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    result_ = std::async(std::launch::async, [=, this] { return sentrel::run(args, outFd_, errFd_, t); });
  }
  ~InProcess() {
    if (result_.valid()) teardownAndWait();
    ::close(outFd_);
    ::close(errFd_);
  }
  std::string err() const { return readFile(dir_.file("err")); }
  int port() {
    int port = -1;
    WaitFor([&] {
      std::string o = readFile(dir_.file("out"));
      if (o.find('\n') == std::string::npos) return false;
      port = std::atoi(o.c_str() + 27);
      return true;
    });
    return port;
  }
  bool waitLog(const std::string& text) { return WaitFor([&] { return err().find(text) != std::string::npos; }); }
  /// Ends the program through its teardown endpoint; returns run's status (-1 on a hang).
  int teardownAndWait() {
    get(port(), "/__sentrel/teardown", {"X-Sentrel-Token: tok"}, "POST");
    if (result_.wait_for(30s) != std::future_status::ready) return -1;
    return result_.get();
  }
  /// Waits for `run` to return by itself; its status, or -1 on a hang.
  int waitExit(std::chrono::seconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return -1;
    return result_.get();
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  int outFd_ = -1, errFd_ = -1;
  std::future<int> result_;
};

TEST(InProcess, StubbornChildIsKilledAfterTheGrace) {
  sentrel::Timings t;
  t.killGrace = 300ms;
  InProcess p({"--listen-port", "0", "--child-port", "0", "--", childPath(), "ignore-term", "{child-port}"}, t);
  ASSERT_GT(p.port(), 0);
  ASSERT_TRUE(WaitFor([&] { return statusOf(get(p.port(), "/", {"X-Sentrel-Token: tok"})) == 200; }));
  EXPECT_EQ(p.teardownAndWait(), 0);
  std::string err = p.err();
  EXPECT_NE(err.find("INFO propagating SIGTERM to child"), std::string::npos);
  EXPECT_NE(err.find("WARNING child did not exit in time; sending SIGKILL"), std::string::npos) << err;
  EXPECT_NE(err.find("INFO child stopped after signal; shutting down"), std::string::npos);
}

TEST(InProcess, NineFastExitsThenOneLongRun) {
  TempDir dir;
  sentrel::Timings t;
  t.fastExitWindow = 400ms;
  InProcess p({"--listen-port", "0", "--", childPath(), "runs", dir.file("count"), "10", "900"}, t);
  ASSERT_TRUE(p.waitLog("INFO starting child [cmd: ")) << p.err();
  ASSERT_TRUE(WaitFor([&] { return count(p.err(), "INFO starting child") >= 12; })) << p.err();
  std::string err = p.err();
  for (int i = 1; i <= 9; i++)
    EXPECT_NE(err.find("child exited unexpectedly [code: 0, fast-exits: " + std::to_string(i) + "]"), std::string::npos);
  // The tenth run lasted longer than the window: the count starts again and supervision goes on.
  size_t tenth = 0;
  for (int i = 0; i < 10; i++) tenth = err.find("child exited unexpectedly", tenth + 1);
  EXPECT_EQ(err.substr(tenth, err.find('\n', tenth) - tenth), "child exited unexpectedly [code: 0, fast-exits: 0]");
  EXPECT_NE(err.find("fast-exits: 1]", tenth), std::string::npos);
  EXPECT_EQ(err.find("giving up"), std::string::npos);
}

TEST(InProcess, HeaderLimitAndIdleLimit) {
  sentrel::Timings t;
  t.headerTimeout = 300ms;
  t.idleTimeout = 400ms;
  InProcess p({"--listen-port", "0", "--child-port", "0", "--", childPath(), "http", "{child-port}"}, t);
  int port = p.port();
  ASSERT_TRUE(WaitFor([&] { return statusOf(get(port, "/", {"X-Sentrel-Token: tok"})) == 200; }));

  // Headers that never finish: the server drops the connection (recv sees the end, not our own
  // 20 s guard).
  int slow = connectTo(port);
  sendAll(slow, "GET / HTTP/1.1\r\nHost: h\r\n");
  char c;
  EXPECT_EQ(::recv(slow, &c, 1, 0), 0);
  ::close(slow);

  // An idle kept-alive connection is closed after the idle limit.
  int idle = connectTo(port);
  sendAll(idle, "GET / HTTP/1.1\r\nHost: h\r\nX-Sentrel-Token: tok\r\n\r\n");
  std::string first = readUntil(idle, "X-Child");
  EXPECT_EQ(statusOf(first), 200);
  std::string rest = readAll(idle);  // ends when the server closes
  ::close(idle);
  EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos);

  // An upgraded connection is not cut by the idle limit.
  int ws = connectTo(port);
  sendAll(ws,
          "GET /ws HTTP/1.1\r\nHost: h\r\nX-Sentrel-Token: tok\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_NE(readUntil(ws, "welcome").find("welcome"), std::string::npos);
  std::this_thread::sleep_for(1000ms);
  std::string frame = "\x81\x82";
  frame += std::string("\0\0\0\0", 4) + "hi";
  sendAll(ws, frame);
  EXPECT_NE(readUntil(ws, "echo: hi").find("echo: hi"), std::string::npos);
  ::close(ws);
}

// True once the server has closed `fd` (without waiting).
bool closedByPeer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A crowd of connections that never finish their head, or their TLS handshake, and keep trickling
// bytes: each is dropped at the header deadline however it trickles, while a normal client is served
// meanwhile.
TEST(InProcess, StalledHeadsAndHandshakesAreDroppedWhileOthersAreServed) {
  TempDir certs;
  ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
                  "-keyout " + certs.file("key.pem") + " -out " + certs.file("cert.pem") + " 2>/dev/null"),
            0);
  struct Case {
    bool tls;
    std::string opening;  // then one byte of `trickle` at a time
    char trickle;
  };
  const std::vector<Case> cases = {
      {false, "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", 'a'},
      // The record header of a 512-byte handshake message, whose body never completes.
      {true, std::string("\x16\x03\x01\x02\x00", 5), '\x01'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls ? "TLS handshake" : "request head");
    std::optional<testsupport::ScopedEnv> cert, key;
    if (c.tls) {
      cert.emplace("KV_SESSION_SSL_CERT", readFile(certs.file("cert.pem")));
      key.emplace("KV_SESSION_SSL_CERT_KEY", readFile(certs.file("key.pem")));
    }
    sentrel::Timings t;
    t.headerTimeout = 3s;
    InProcess p({"--listen-port", "0", "--child-port", "0", "--", childPath(), "http", "{child-port}"}, t);
    const int port = p.port();
    cert.reset();
    key.reset();
    ASSERT_GT(port, 0) << p.err();
    auto normalClient = [&] {
      if (!c.tls) return statusOf(get(port, "/", {"X-Sentrel-Token: tok"}));
      std::string code;
      shell("curl -sk -o /dev/null -w '%{http_code}' -H 'X-Sentrel-Token: tok' https://127.0.0.1:" +
                std::to_string(port) + "/",
            &code);
      return std::atoi(code.c_str());
    };
    ASSERT_TRUE(WaitFor([&] { return normalClient() == 200; }));

    std::vector<int> crowd;
    for (int i = 0; i < 100; i++) {
      int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      sendAll(fd, c.opening);
      crowd.push_back(fd);
    }
    EXPECT_EQ(normalClient(), 200);
    size_t open = 0;
    for (int fd : crowd) open += !closedByPeer(fd);
    EXPECT_EQ(open, crowd.size()) << "the crowd was still waiting while the normal client was served";

    // Trickling does not renew the deadline.
    std::vector<bool> dropped(crowd.size(), false);
    bool allDropped = WaitFor(
        [&] {
          bool all = true;
          for (size_t i = 0; i < crowd.size(); i++) {
            if (!dropped[i] && closedByPeer(crowd[i])) dropped[i] = true;
            if (!dropped[i]) {
              all = false;
              ::send(crowd[i], &c.trickle, 1, MSG_NOSIGNAL);
            }
          }
          return all;
        },
        20s);
    EXPECT_TRUE(allDropped);
    for (int fd : crowd) ::close(fd);
    EXPECT_EQ(normalClient(), 200);
    if (c.tls) {
      // The fixture's teardown speaks plain HTTP; this one goes through TLS.
      shell("curl -sk -o /dev/null -X POST -H 'X-Sentrel-Token: tok' https://127.0.0.1:" + std::to_string(port) +
            "/__sentrel/teardown");
      EXPECT_EQ(p.waitExit(30s), 0);
    }
  }
}

// Once the child has exited, nothing more of a reply can come: a download whose client stopped
// reading can no longer finish, and the shutdown gives it up instead of waiting out its grace (an
// hour here), while a download whose client reads on gets what the child sent of it to the end.
TEST(InProcess, StalledDownloadsDoNotHoldTheShutdownOnceTheChildIsGone) {
  sentrel::Timings t;
  t.shutdownTimeout = std::chrono::hours(1);
  t.stalledClient = 500ms;
  InProcess p({"--listen-port", "0", "--child-port", "0", "--", childPath(), "http", "{child-port}"}, t);
  const int port = p.port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitFor([&] { return statusOf(get(port, "/", {"X-Sentrel-Token: tok"})) == 200; })) << p.err();
  const std::string download =
      "GET /download?n=1073741824 HTTP/1.1\r\nHost: h\r\nX-Sentrel-Token: tok\r\nConnection: close\r\n\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < 3; i++) {
    int fd = connectTo(port);
    sendAll(fd, download);
    ASSERT_EQ(statusOf(readUntil(fd, "\r\n\r\n")), 200);
    stalled.push_back(fd);
  }
  const int reading = connectTo(port);
  sendAll(reading, download);
  std::atomic<long long> got{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(reading, buf, sizeof buf, 0)) > 0) got += n;
    ended = true;
  });
  ASSERT_TRUE(WaitFor([&] { return got > (1 << 20); }));
  EXPECT_EQ(p.teardownAndWait(), 0) << p.err();
  EXPECT_NE(p.err().find("INFO giving up requests whose client stopped reading after the child exited [count: 3]"),
            std::string::npos)
      << p.err();
  // Closed by sentrel itself: no error line for them.
  EXPECT_EQ(p.err().find("ERROR proxy error [path: /download"), std::string::npos) << p.err();
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(got, 1073741824LL);
  ::close(reading);
  for (int fd : stalled) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the connection was left open";
    ::close(fd);
  }
}

// The whole wiring with the liveness task: the host first says the session is alive, then that it is
// gone; run stops the child and returns 0.
TEST(InProcess, HostEndsTheSessionThroughTheLivenessPoll) {
  auto host = testsupport::RpcStandin::Start({});
  ASSERT_TRUE(host);
  (*host)->Script({testsupport::RpcAnswer::Alive(), testsupport::RpcAnswer::NotAlive("session closed by user")});
  testsupport::ScopedEnv cookie("KV_SESSION_RPC_COOKIE", "rpc-cookie");
  testsupport::ScopedEnv address("KV_SERVER_ADDRESS", "127.0.0.1");
  sentrel::Timings t;
  std::vector<std::chrono::nanoseconds> waits;
  std::mutex mu;
  t.livenessSleep = [&](std::stop_token st, std::chrono::nanoseconds d) {
    {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(d);
    }
    std::this_thread::sleep_for(50ms);  // stands for the grace and the interval
    return st.stop_requested();
  };
  InProcess p({"--listen-port", "0", "--child-port", "0", "--liveness-url",
               (*host)->Url() + "/rpc/service_session_status", "--liveness-id", "sess-9", "--liveness-interval-minutes",
               "2", "--", childPath(), "http", "{child-port}"},
              t);
  ASSERT_GT(p.port(), 0);
  EXPECT_EQ(p.waitExit(30s), 0) << p.err();
  std::string err = p.err();
  EXPECT_NE(err.find("INFO liveness check enabled [url: " + (*host)->Url() + "/rpc/service_session_status, "
                     "interval-minutes: 2]"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("INFO forgewell reports this service session should no longer be running; shutting down "
                     "[reason: session closed by user]"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("INFO propagating SIGTERM to child"), std::string::npos) << err;
  auto reqs = (*host)->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-KV-Session-Server-RPC-Cookie"), "rpc-cookie");
  EXPECT_EQ(reqs[0].body,
            "{\"method\":\"/rpc/service_session_status\",\"kwparams\":{\"service\":\"voruziviri\","
            "\"session_id\":\"sess-9\"}}\n");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::chrono::nanoseconds(std::chrono::minutes(15)));
  EXPECT_EQ(waits[1], std::chrono::nanoseconds(std::chrono::minutes(2)));
}

}  // namespace
}  // namespace sentrel_test
