// sentrel in front of a real stand-in child, with real clients: what the gate answers and logs, and
// what the proxy carries both ways (bodies, streams, WebSockets).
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

TEST(SentrelGate, RepliesAndLogLines) {
  Proxy px({"--allow-path", "/api/*", "--allow-path", "/"});
  ASSERT_TRUE(px.ready) << px.proc.err();
  int port = px.port;

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/x", {}, 401, "unauthorized\n"},
      {"/api/x", {"X-Sentrel-Token: to"}, 401, "unauthorized\n"},
      {"/api/x", {"X-Sentrel-Token: toka"}, 401, "unauthorized\n"},
      {"/other", {kTok}, 403, "forbidden\n"},
      {"/api/x/y", {kTok}, 403, "forbidden\n"},
      // An encoded slash does not get past a one-segment pattern.
      {"/api/x%2Fy", {kTok}, 403, "forbidden\n"},
      {"/api/x?q=/a/b", {kTok}, 200, ""},
      {"/", {kTok}, 200, ""},
      {"/api/%78", {kTok}, 200, ""},
  };
  for (const auto& c : cases) {
    std::string r = get(port, c.target, c.headers);
    EXPECT_EQ(statusOf(r), c.status) << c.target << "\n" << r;
    if (c.status != 200) {
      EXPECT_EQ(bodyOf(r), c.body);
      EXPECT_EQ(headerOf(r, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(headerOf(r, "X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(headerOf(r, "X-Child"), "yes");
    }
  }
  // The allow-list judged the decoded path; the child got the path as sent.
  EXPECT_NE(bodyOf(get(port, "/api/%78", {kTok})).find("GET /api/%78 HTTP/1.1\n"), std::string::npos);

  // A line goes out once the loop has run what was ready, which may be just after the reply: wait for
  // the last request's line (every earlier line comes before it).
  ASSERT_TRUE(WaitFor([&] { return count(px.proc.err(), "INFO request [method: GET, path: /api/%78]\n") == 2; }))
      << px.proc.err();
  std::string err = px.proc.err();
  EXPECT_NE(err.find("INFO request [method: GET, path: /api/x]\n"), std::string::npos);
  EXPECT_NE(err.find("WARNING unauthorized request [method: GET, path: /api/x]\n"), std::string::npos);
  EXPECT_NE(err.find("WARNING path not in allow-list [method: GET, path: /other]\n"), std::string::npos);
  EXPECT_NE(err.find("INFO request [method: GET, path: /api/x?q=/a/b]\n"), std::string::npos);
  EXPECT_NE(err.find("INFO path allow-list active\n"), std::string::npos);
  // The "request" line comes before the refusal.
  EXPECT_LT(err.find("INFO request [method: GET, path: /api/x]"), err.find("WARNING unauthorized request"));

  // Unclean paths are redirected before the gate.
  std::string r = get(port, "/api/%2e%2e/secret?x=1", {kTok});
  EXPECT_EQ(statusOf(r), 301);
  EXPECT_EQ(headerOf(r, "Location"), "/secret?x=1");
  r = get(port, "//api//x", {kTok});
  EXPECT_EQ(statusOf(r), 301);
  EXPECT_EQ(headerOf(r, "Location"), "/api/x");

  // Teardown refusals: wrong method (with or without token), wrong token, trailing slash.
  for (auto headers : {std::vector<std::string>{}, std::vector<std::string>{kTok}}) {
    r = get(port, "/__sentrel/teardown", headers);
    EXPECT_EQ(statusOf(r), 405);
    EXPECT_EQ(headerOf(r, "Allow"), "POST");
    EXPECT_EQ(bodyOf(r), "method not allowed\n");
  }
  r = get(port, "/__sentrel/teardown", {"X-Sentrel-Token: nope"}, "POST");
  EXPECT_EQ(statusOf(r), 403);
  EXPECT_EQ(bodyOf(r), "forbidden\n");
  r = get(port, "/__sentrel/teardown/", {kTok}, "POST");
  EXPECT_EQ(statusOf(r), 403);  // the gate's answer: not in the allow-list
  EXPECT_TRUE(px.proc.waitLog("WARNING path not in allow-list [method: POST, path: /__sentrel/teardown/]"))
      << px.proc.err();

  // The accepted teardown ends the program with status 0.
  r = get(port, "/__sentrel/teardown", {kTok}, "POST");
  EXPECT_EQ(statusOf(r), 200);
  EXPECT_EQ(bodyOf(r), "tearing down\n");
  int st = px.proc.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(px.proc.err().find("INFO host-triggered teardown requested"), std::string::npos);
}

TEST(SentrelProxy, WhatTheChildReceives) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  std::string r = rawHttp(px.port,
                          "POST /echo?a=1 HTTP/1.1\r\nHost: browser.example\r\nX-Sentrel-Token: tok\r\n"
                          "x-sentrel-token: second\r\nX-Forwarded-For: 10.0.0.1\r\nConnection: close, X-Drop\r\n"
                          "X-Drop: 1\r\nKeep-Alive: timeout=5\r\nProxy-Authorization: Basic eA==\r\nTE: trailers\r\n"
                          "X-Keep: yes\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_EQ(statusOf(r), 200) << r;
  std::string seen = bodyOf(r);
  EXPECT_NE(seen.find("POST /echo?a=1 HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(seen.find("browser.example"), std::string::npos);
  EXPECT_NE(seen.find("X-Forwarded-For: 10.0.0.1, 127.0.0.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Keep: yes\n"), std::string::npos);
  for (auto gone : {"oken", "X-Drop", "Keep-Alive", "Proxy-Authorization", "TE:"})
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << "\n" << seen;
  EXPECT_EQ(seen.substr(seen.size() - 6), "\nhello");
  // The child's own headers come back; hop-by-hop ones do not.
  EXPECT_EQ(headerOf(r, "X-Child"), "yes");

  // Several requests on one kept-alive client connection.
  int fd = connectTo(px.port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /one HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\n";
  ASSERT_TRUE(sendAll(fd, req + "\r\n" + req + "Connection: close\r\n\r\n"));
  std::string two = readAll(fd);
  ::close(fd);
  EXPECT_GE(count(two, "HTTP/1.1 200 OK"), 2u) << two;

  // A reply that ends with the connection reaches the client whole.
  r = get(px.port, "/close-delimited", {kTok});
  EXPECT_EQ(statusOf(r), 200);
  EXPECT_NE(r.find("until the end"), std::string::npos) << r;
  // HEAD gets the length and no body.
  r = get(px.port, "/head", {kTok}, "HEAD");
  EXPECT_EQ(statusOf(r), 200);
  EXPECT_EQ(bodyOf(r), "");
  EXPECT_NE(headerOf(r, "Content-Length"), "");
}

TEST(SentrelGate, AuthenticationOff) {
  Proxy px({"--insecure"}, baseEnv(""));
  ASSERT_TRUE(px.ready) << px.proc.err();
  EXPECT_NE(px.proc.err().find("WARNING authentication disabled (--insecure): proxy is open and teardown endpoint "
                               "disabled"),
            std::string::npos);
  // Forwarded without a token, and a token header never reaches the child.
  std::string r = get(px.port, "/x", {"X-Sentrel-Token: anything"});
  EXPECT_EQ(statusOf(r), 200);
  EXPECT_EQ(bodyOf(r).find("oken"), std::string::npos) << r;
  // The teardown endpoint does not exist: 404, and the program keeps running.
  r = get(px.port, "/__sentrel/teardown", {"X-Sentrel-Token: anything"}, "POST");
  EXPECT_EQ(statusOf(r), 404);
  EXPECT_EQ(bodyOf(r), "404 page not found\n");
  EXPECT_EQ(statusOf(get(px.port, "/__sentrel/teardown")), 405);
  EXPECT_EQ(statusOf(get(px.port, "/x")), 200);
  // Once the last request's line is out, any teardown line would be too.
  ASSERT_TRUE(WaitFor([&] { return count(px.proc.err(), "INFO request [method: GET, path: /x]") == 2; }))
      << px.proc.err();
  EXPECT_EQ(px.proc.err().find("teardown requested"), std::string::npos);
}

// A small chunked body ends with exactly one last chunk: a surplus one would stay on the pooled
// connection to the child and spoil the next request sent over it.
TEST(SentrelProxy, ChunkedBodyLeavesAReusedConnectionClean) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(px.port);
  for (int i = 0; i < 3; i++) {
    std::string out;
    ASSERT_EQ(shell("echo hello | curl -sS -H '" + kTok + "' -T - " + base + "/upload", &out), 0);
    EXPECT_EQ(out, "bytes=6 sum=" + std::to_string(int('h') + 'e' + 'l' + 'l' + 'o' + '\n'));
    ASSERT_EQ(shell("curl -sS -H '" + kTok + "' -o /dev/null -w '%{size_download}' '" + base + "/download?n=1000'",
                    &out),
              0);
    EXPECT_EQ(out, "1000") << "round " << i;
  }
}

TEST(SentrelProxy, HundredMegabytesStreamedBothWays) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  TempDir dir;
  const std::string base = "http://127.0.0.1:" + std::to_string(px.port);
  const long long kSize = 100LL * 1024 * 1024;
  std::string out;

  // Upload with a length (a sparse file of zeros) ...
  ASSERT_EQ(shell("truncate -s " + std::to_string(kSize) + " " + dir.file("zeros")), 0);
  ASSERT_EQ(shell("curl -sS -H '" + kTok + "' -T " + dir.file("zeros") + " " + base + "/upload", &out), 0);
  EXPECT_EQ(out, "bytes=" + std::to_string(kSize) + " sum=0");
  // ... and chunked, from a pipe, with a known byte sum.
  ASSERT_EQ(shell("yes abcdefghi | head -c " + std::to_string(kSize) + " | curl -sS -H '" + kTok + "' -T - " + base +
                      "/upload",
                  &out),
            0);
  long long sum = 0;
  const std::string line = "abcdefghi\n";
  for (char c : line) sum += static_cast<unsigned char>(c);
  sum *= kSize / 10;
  EXPECT_EQ(out, "bytes=" + std::to_string(kSize) + " sum=" + std::to_string(sum));
  // Download.
  ASSERT_EQ(shell("curl -sS -H '" + kTok + "' -o /dev/null -w '%{size_download}' '" + base +
                      "/download?n=" + std::to_string(kSize) + "'",
                  &out),
            0);
  EXPECT_EQ(out, std::to_string(kSize));

  // Nothing was held whole: the proxy's peak memory stayed far below the 100 MB it relayed.
  std::string status = readFile("/proc/" + std::to_string(px.proc.pid()) + "/status");
  auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  long hwmKb = std::atol(status.c_str() + at + 6);
  if (!kSanitized) {
    EXPECT_LT(hwmKb, 40 * 1024) << status;
  }
}

// Large bodies of known length are moved between the sockets by the kernel: every byte arrives in
// order, both ways, and the connections serve the next request afterwards.
TEST(SentrelProxy, LargeBodiesArriveByteForByte) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  TempDir dir;
  const std::string base = "http://127.0.0.1:" + std::to_string(px.port);
  const size_t kSize = 3 * 1024 * 1024 + 17;
  std::string out;
  // Two downloads over one kept-alive client connection, then a small request.
  ASSERT_EQ(shell("curl -sS -H '" + kTok + "' -o " + dir.file("a") + " '" + base + "/download?n=" + std::to_string(kSize) +
                      "' -o " + dir.file("b") + " '" + base + "/download?n=" + std::to_string(kSize) + "'"),
            0);
  std::string expected(kSize, '\0');
  for (size_t i = 0; i < kSize; i++) expected[i] = static_cast<char>((i % (1 << 16)) % 251);
  for (const char* name : {"a", "b"}) {
    const std::string got = readFile(dir.file(name));
    ASSERT_EQ(got.size(), kSize) << name;
    EXPECT_TRUE(got == expected) << name << ": the bytes differ";
  }
  EXPECT_EQ(statusOf(get(px.port, "/x", {kTok})), 200);
  // An upload of random bytes with a length: the child counts them and sums them.
  ASSERT_EQ(shell("head -c " + std::to_string(kSize) + " /dev/urandom > " + dir.file("up")), 0);
  const std::string up = readFile(dir.file("up"));
  long long sum = 0;
  for (char c : up) sum += static_cast<unsigned char>(c);
  ASSERT_EQ(shell("curl -sS -H '" + kTok + "' -T " + dir.file("up") + " " + base + "/upload", &out), 0);
  EXPECT_EQ(out, "bytes=" + std::to_string(kSize) + " sum=" + std::to_string(sum));
}

TEST(SentrelProxy, StreamedReplyArrivesPieceByPiece) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  int fd = connectTo(px.port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /stream HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n");
  // The child holds the second event back until /release: the first must arrive on its own.
  std::string first = readUntil(fd, "data: first");
  EXPECT_NE(first.find("data: first"), std::string::npos) << first;
  EXPECT_EQ(first.find("data: second"), std::string::npos);
  EXPECT_EQ(statusOf(get(px.port, "/release", {kTok})), 200);
  std::string rest = first + readAll(fd);
  ::close(fd);
  EXPECT_NE(rest.find("data: second"), std::string::npos) << rest;
  EXPECT_NE(rest.find("\r\n0\r\n\r\n"), std::string::npos);  // chunked to the client, properly ended
}

TEST(SentrelProxy, WebSocketBothWays) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  int fd = connectTo(px.port);
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "GET /ws HTTP/1.1\r\nHost: h\r\n" + kTok +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string got = readUntil(fd, "welcome");
  EXPECT_EQ(statusOf(got), 101) << got;
  EXPECT_EQ(headerOf(got, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(headerOf(got, "Upgrade"), "websocket");
  EXPECT_NE(got.find("welcome"), std::string::npos);  // child to client
  for (std::string msg : {"hello", "again"}) {          // client to child and back
    sendAll(fd, clientFrame(msg));
    std::string echo = readUntil(fd, "echo: " + msg);
    EXPECT_NE(echo.find("echo: " + msg), std::string::npos);
  }
  ::close(fd);
}

// Two self-signed certificates with their keys: a-cert.pem/a-key.pem and b-cert.pem/b-key.pem.
// When the child ends the upgraded stream, the client gets the child's last frame and then the end
// of the stream, over plain TCP and over TLS alike, in both builds. The frames come with the upgrade
// request itself, so the child gets them only after its 101.
TEST(SentrelProxy, WebSocketEndsWhenTheChildEndsIt) {
  std::vector<std::string> programs = {binDir() + "/sentrel"};
#ifdef SENTREL_EPOLL_BUILT
  programs.push_back(binDir() + "/sentrel-epoll");
#endif
  const std::string talk =
      "GET /ws HTTP/1.1\r\nHost: h\r\n" + kTok +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n" +
      clientFrame("hello") + std::string("\x88\x80\0\0\0\0", 6);  // then a close frame
  struct Run {
    std::string program;
    bool tls;
  };
  std::vector<Run> runs;
  for (const auto& program : programs)
    for (bool tls : {false, true}) runs.push_back({program, tls});
  Certs certs;
  ASSERT_TRUE(std::filesystem::exists(certs.dir.file("a-key.pem")));
  for (const auto& [program, tls] : runs) {
    SCOPED_TRACE(program + (tls ? ", TLS" : ", plain TCP"));
    auto env = baseEnv();
    if (tls) {
      env["KV_SESSION_SSL_CERT_PATH"] = certs.dir.file("a-cert.pem");
      env["KV_SESSION_SSL_CERT_KEY_PATH"] = certs.dir.file("a-key.pem");
    }
    Sentrel s({"--listen-port", "0", "--child-port", "0", "--", childPath(), "http", "{child-port}"}, env, {},
              program);
    const int port = s.waitBanner();
    ASSERT_GT(port, 0) << s.err();
    const std::string p = std::to_string(port);
    std::string got;
    bool ended = false;  // the stream ended, rather than the client giving up on it
    if (tls) {
      ASSERT_TRUE(WaitFor([&] {
        std::string code;
        shell("curl -sk -o /dev/null -w '%{http_code}' -H '" + kTok + "' https://127.0.0.1:" + p + "/", &code);
        return code == "200";
      }));
      writeFile(certs.dir.file("talk"), talk);
      const int rc = shell("timeout 20 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" + p + " < " +
                               certs.dir.file("talk") + " 2>/dev/null",
                           &got);
      ended = rc != 124;
    } else {
      ASSERT_TRUE(WaitFor([&] { return statusOf(get(port, "/", {kTok})) == 200; }));
      int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      sendAll(fd, talk);
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ended = n == 0;
          break;
        }
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    }
    EXPECT_TRUE(ended) << got;
    EXPECT_EQ(statusOf(got), 101) << got;
    EXPECT_NE(got.find("welcome"), std::string::npos) << got;
    EXPECT_NE(got.find("echo: hello"), std::string::npos) << got;
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(got.size() - 2), std::string("\x88\0", 2)) << got;  // the child's close frame, last
  }
}

}  // namespace
}  // namespace sentrel_test
