// sentrel under hostile and heavy traffic: odd heads, replays, floods, stalled readers and running
// out of descriptors, with the built binary and a real stand-in child.
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/sentrel/harness.h"

namespace sentrel_test {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The highest resident size of a process so far, in KiB.
long highWaterKib(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// CPU time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Heads of every size up to the 1 MiB limit are served, larger ones refused, and none ends the
// process: single fields beyond 64 KiB, from the client (with or without a token) and the child,
// and in the trailers of a chunked body.
TEST(SentrelHardening, LargeHeadersAreServedOrRefusedNeverCrash) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  const std::string cookie(66 * 1024, 'c');
  const std::string name(70 * 1024, 'n');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"66 KiB cookie without a token", "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n", 401},
      {"70 KiB header name without a token", "GET / HTTP/1.1\r\nHost: h\r\n" + name + ": v\r\nConnection: close\r\n\r\n", 401},
      {"960 KB header with the token",
       "GET / HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nX-Big: " + std::string(960'000, 'x') + "\r\nConnection: close\r\n\r\n",
       200},
      {"a head beyond 1 MiB", "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(1 << 20, 'c') + "\r\n\r\n", 431},
      {"70 KB trailer", "POST /upload HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                        "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(70'000, 't') + "\r\n\r\n", 200},
      {"child answers with a 900 KB header", "GET /big-header?n=900000 HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    std::string r = rawHttp(px.port, c.request);
    EXPECT_EQ(statusOf(r), c.status) << c.name << "\n" << r.substr(0, 300) << px.proc.err().substr(0, 2000);
  }
  // The 66 KiB cookie reaches the child whole.
  std::string r = rawHttp(px.port, "GET / HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(bodyOf(r).find("Cookie: " + cookie + "\n"), std::string::npos);
  EXPECT_EQ(headerOf(rawHttp(px.port, "GET /big-header?n=900000 HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n"),
                     "X-Big").size(), 900'000u);
  EXPECT_EQ(::kill(px.proc.pid(), 0), 0);
  EXPECT_EQ(statusOf(get(px.port, "/", {kTok})), 200);
}

// What the child receives is what the gate judged: no fragment, no foreign authority, one framing.
TEST(SentrelHardening, TheChildSeesWhatTheGateJudged) {
  Proxy px({"--allow-path", "/static/*.js", "--allow-path", "/*"});
  ASSERT_TRUE(px.ready) << px.proc.err();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string childSees;  // in the echoed head, when 200
    std::string childNever;
  };
  const std::vector<Case> cases = {
      {"raw # refused", "GET /static/config.json#.js HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n", 400, "", ""},
      {"absolute form goes in origin form with the child's Host",
       "GET http://evil.example/api?x=1 HTTP/1.1\r\nHost: evil.example\r\n" + kTok + "\r\nConnection: close\r\n\r\n", 200,
       "GET /api?x=1 HTTP/1.1\n", "evil.example"},
      {"CONNECT refused", "CONNECT /static/a.js HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n", 405, "", ""},
      {"chunked not final refused",
       "POST /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\n\r\n", 400, "", ""},
      {"xchunked refused", "POST /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400, "", ""},
      {"repeated length sent once", "POST /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nContent-Length: 5, 5\r\nConnection: close\r\n\r\nhello",
       200, "Content-Length: 5\n", "5, 5"},
      {"conflicting lengths refused", "POST /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, "", ""},
      {"length and chunked refused",
       "POST /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "", ""},
      {"backslash escaped", "GET /a\\b HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n", 200, "GET /a%5Cb HTTP/1.1\n", "\\"},
      {"bad chunk after the head went out: 400",
       "POST /upload HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", 400, "", ""},
      {"length in trailers: 400",
       "POST /upload HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: 3\r\n\r\n",
       400, "", ""},
      // A coding sentrel would have to decode before the child could read the body.
      {"gzip before chunked: 501",
       "POST /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\n\x1f\x8b\x08\r\n0\r\n\r\n",
       501, "", ""},
      {"chunked twice refused",
       "POST /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "", ""},
      // Only WebSocket is tunnelled: another upgrade goes on as an ordinary request, without its
      // Upgrade header, so that whatever follows on the connection still meets the gate.
      {"h2c upgrade goes as an ordinary request",
       "GET /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: Upgrade, HTTP2-Settings, close\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n", 200, "GET /x HTTP/1.1\n", "pgrade"},
      {"a made-up protocol likewise",
       "GET /x HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: upgrade, close\r\nUpgrade: foo\r\n\r\n", 200,
       "GET /x HTTP/1.1\n", "foo"},
  };
  for (const auto& c : cases) {
    std::string r = rawHttp(px.port, c.request);
    EXPECT_EQ(statusOf(r), c.status) << c.name << "\n" << r;
    // One answer only: nothing after the head was read as another request.
    EXPECT_EQ(count(r, "HTTP/1.1 "), 1u) << c.name << "\n" << r;
    if (!c.childSees.empty()) {
      EXPECT_NE(bodyOf(r).find(c.childSees), std::string::npos) << c.name << "\n" << r;
    }
    if (!c.childNever.empty()) {
      EXPECT_EQ(bodyOf(r).find(c.childNever), std::string::npos) << c.name << "\n" << r;
    }
  }
}

// The pooled connections to the child: a request is sent again only when it may be repeated, and
// an answer nobody asked for never reaches a client.
TEST(SentrelHardening, PooledConnectionsNeitherReplayNorCrossAnswers) {
  const int childPort = freePort();
  Proxy px({"--child-port", std::to_string(childPort)});
  ASSERT_TRUE(px.ready) << px.proc.err();
  auto onKeptConnection = [&](const std::string& method) {
    // A first request leaves a connection to the child in the pool; the second goes over it.
    int fd = connectTo(px.port);
    sendAll(fd, "GET /count HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\n\r\n");
    readUntil(fd, "\r\n\r\n");
    sendAll(fd, method + " /vanish HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::string r = readAll(fd);
    ::close(fd);
    return statusOf(r.substr(r.rfind("HTTP/1.1 ")));
  };
  auto count = [&] { return bodyOf(get(childPort, "/count")); };
  EXPECT_EQ(onKeptConnection("POST"), 503);
  EXPECT_EQ(count(), "1");  // not replayed
  EXPECT_EQ(onKeptConnection("DELETE"), 503);
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(onKeptConnection("GET"), 503);  // sent twice, as both copies vanish
  EXPECT_EQ(count(), "4");

  // The child answers, then writes an answer nobody asked for on the pooled connection.
  EXPECT_EQ(bodyOf(get(px.port, "/unasked", {kTok})), "asked");
  ASSERT_TRUE(WaitFor([&] { return bodyOf(get(childPort, "/unasked-sent")) == "yes"; }));
  std::string r = get(px.port, "/next", {kTok});
  EXPECT_EQ(statusOf(r), 200);
  EXPECT_EQ(bodyOf(r).find("unasked"), std::string::npos) << r;
  EXPECT_NE(bodyOf(r).find("GET /next HTTP/1.1"), std::string::npos) << r;

  // The same over one kept-alive client connection: its next request is not answered from the
  // pooled connection either.
  int fd = connectTo(px.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /unasked HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\n\r\n"));
  EXPECT_NE(readUntil(fd, "asked").find("asked"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return bodyOf(get(childPort, "/unasked-sent")) == "yes"; }));
  ASSERT_TRUE(sendAll(fd, "GET /after HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n"));
  r = readAll(fd);
  ::close(fd);
  EXPECT_EQ(r.find("unasked"), std::string::npos) << r;
  EXPECT_NE(r.find("GET /after HTTP/1.1"), std::string::npos) << r;
}

// Clients that do not read what they asked for hold sentrel back, not its memory: downloads of
// 1 GiB that nobody reads stay stalled in the sockets while another client downloads 200 MB.
TEST(SentrelPressure, StalledReadersAndAWebSocketFloodKeepMemoryBounded) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(px.port);
  std::vector<int> stalled;
  for (int i = 0; i < 20; i++) {
    int fd = connectTo(px.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /download?n=1073741824 HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n");
    stalled.push_back(fd);
  }
  std::string head = readUntil(stalled.front(), "\r\n\r\n");
  EXPECT_EQ(statusOf(head), 200);
  EXPECT_EQ(headerOf(head, "Content-Length"), "1073741824");
  std::string out;
  ASSERT_EQ(shell("curl -sS -H '" + kTok + "' -o /dev/null -w '%{size_download}' '" + base + "/download?n=209715200'",
                  &out),
            0);
  EXPECT_EQ(out, "209715200");

  // 100 MB of WebSocket frames towards the child, then a text frame whose echo proves that all went
  // through in order.
  int ws = connectTo(px.port);
  ASSERT_GE(ws, 0);
  sendAll(ws,
          "GET /ws HTTP/1.1\r\nHost: h\r\n" + kTok +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_NE(readUntil(ws, "welcome").find("welcome"), std::string::npos);
  // A binary frame of 65,535 bytes, masked with zeros (the payload goes as it is).
  std::string frame = "\x82\xfe\xff\xff";
  frame += std::string(4, '\0') + std::string(65535, 'w');
  for (int i = 0; i < 1600; i++) ASSERT_TRUE(sendAll(ws, frame)) << i;
  sendAll(ws, clientFrame("done"));
  EXPECT_NE(readUntil(ws, "echo: done").find("echo: done"), std::string::npos);
  ::close(ws);

  if (!kSanitized) {
    EXPECT_LT(highWaterKib(px.proc.pid()), 40 * 1024);
  }
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(statusOf(get(px.port, "/", {kTok})), 200);
}

// A flood of unfinished heads far beyond the common budget (300 connections of up to 960 KB each, no
// token): the oldest heads are shed and their connections closed, while the server goes on accepting
// and serving, and the child is never taken for dead.
TEST(SentrelPressure, AFloodOfUnfinishedHeadsIsShedWhileServingGoesOn) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-Pad: " + std::string(120, 'p') + "\r\n";
  std::vector<int> heads;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 300; i++) {
      int fd = connectTo(px.port);
      ASSERT_GE(fd, 0) << i << px.proc.err();
      bool open = sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n");
      for (int k = 0; open && k < 15; k++) open = sendAll(fd, lines);
      heads.push_back(fd);
    }
    // Served while the flood's survivors still hold their heads open.
    for (int i = 0; i < 20; i++) ASSERT_EQ(statusOf(get(px.port, "/", {kTok})), 200) << round << px.proc.err();
  }
  // More than the budget was sent: the connections of shed heads were closed under their senders.
  auto closedByServer = [](int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  EXPECT_TRUE(WaitFor([&] { return std::count_if(heads.begin(), heads.end(), closedByServer) > 0; }))
      << "no head was shed";
  for (int fd : heads) ::close(fd);
  EXPECT_EQ(statusOf(get(px.port, "/", {kTok})), 200) << px.proc.err();
  const std::string err = px.proc.err();
  EXPECT_EQ(err.find("proxy server stopped"), std::string::npos) << err.substr(0, 3000);
  EXPECT_EQ(err.find("failed to start child"), std::string::npos) << err.substr(0, 3000);
  EXPECT_EQ(count(err, "starting child"), 1u) << err.substr(0, 3000);
}

// Out of descriptors, sentrel waits for them instead of retrying the accept in a busy loop, and
// serves again once they are back.
TEST(SentrelPressure, DescriptorExhaustionNeitherSpinsNorSticks) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime itself fails without descriptors";
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  const rlimit low{64, 64};
  ASSERT_EQ(::prlimit(px.proc.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  auto openFds = [&] { return openFdsOf(px.proc.pid()); };
  std::vector<int> hogs;
  for (int i = 0; i < 80; i++) {
    int fd = connectTo(px.port);
    ASSERT_GE(fd, 0);
    hogs.push_back(fd);
  }
  // Every descriptor is taken; the rest of the connections wait in the listen queue.
  ASSERT_TRUE(WaitFor([&] { return openFds() >= 62; })) << openFds();
  const long ticks = cpuTicks(px.proc.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);  // the window in which a busy accept loop would burn the CPU
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long used = cpuTicks(px.proc.pid()) - ticks;
  EXPECT_LT(used, static_cast<long>(wall * static_cast<double>(::sysconf(_SC_CLK_TCK)) / 4))
      << "CPU ticks while out of descriptors";
  for (int fd : hogs) ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return statusOf(get(px.port, "/", {kTok})) == 200; })) << px.proc.err();
}

// Started with a soft limit of 64 descriptors, as a host may start it: sentrel holds 300 client
// connections at once and serves a request on each, while the child starts with the 64 it was given.
TEST(SentrelPressure, TheSoftDescriptorLimitIsRaisedForTheProxyAndNotForTheChild) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  const rlim_t hard = std::min<rlim_t>(mine.rlim_max, 4096);
  if (hard < 1024) GTEST_SKIP() << "the hard limit here is " << hard;
  TempDir dir;
  const std::string seen = dir.file("child-limit");
  Sentrel s({"--listen-port", "0", "--child-port", "0", "--", "/bin/sh", "-c",
             "ulimit -Sn > \"$0\"; exec \"$1\" http \"$2\"", seen, childPath(), "{child-port}"},
            baseEnv(), {"/usr/bin/prlimit", "--nofile=64:" + std::to_string(hard), "--"});
  const int port = s.waitBanner();
  ASSERT_GT(port, 0) << s.err();
  ASSERT_TRUE(WaitFor([&] { return statusOf(get(port, "/", {kTok})) == 200; })) << s.err();
  EXPECT_EQ(readFile(seen), "64\n");

  constexpr int kConns = 300;
  std::vector<int> conns;
  for (int i = 0; i < kConns; i++) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0) << i;
    conns.push_back(fd);
  }
  // One request after the other, each on its own connection, all of them kept open: the child sees
  // one connection at a time, sentrel all of the clients'.
  for (int i = 0; i < kConns; i++) {
    ASSERT_TRUE(sendAll(conns[i], "GET / HTTP/1.1\r\nHost: x\r\n" + kTok + "\r\n\r\n"));
    ASSERT_EQ(statusOf(readUntil(conns[i], "\r\n\r\n")), 200) << "connection " << i << "\n" << s.err();
  }
  EXPECT_GE(openFdsOf(s.pid()), static_cast<size_t>(kConns));
  for (int fd : conns) ::close(fd);

  // Each connection the pool keeps idle holds one of the child's descriptors too, so the pool keeps
  // a quarter of the child's 64, not of sentrel's raised limit: after 40 replies at once, 16 stay.
  pid_t child = 0;
  for (const auto& p : processes())
    if (p.ppid == s.pid() && p.comm != "sentrel-keeper") child = p.pid;
  ASSERT_GT(child, 0);
  const size_t before = openFdsOf(child);
  std::vector<int> streams;
  for (int i = 0; i < 40; i++) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    streams.push_back(fd);
    ASSERT_TRUE(sendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n" + kTok + "\r\n\r\n"));
    ASSERT_NE(readUntil(fd, "data: first").find("data: first"), std::string::npos) << i;
  }
  EXPECT_GE(openFdsOf(child), before + 39);
  ASSERT_EQ(statusOf(get(port, "/release", {kTok})), 200);
  for (int fd : streams) EXPECT_NE(readUntil(fd, "0\r\n\r\n").find("data: second"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return openFdsOf(child) <= before + 16; })) << openFdsOf(child) << " open, " << before << " before";
  for (int fd : streams) ::close(fd);
}

}  // namespace
}  // namespace sentrel_test
