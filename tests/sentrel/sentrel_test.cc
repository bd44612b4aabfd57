// sentrel as its users see it: the built binary, a real stand-in child, real clients.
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

// True while `pid` runs (a zombie nobody reaped has ended).
bool running(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// What /proc says of a process: its name, state, parent and process group.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::vector<ProcStat> processes() {
  std::vector<ProcStat> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // gone meanwhile
    ProcStat p;
    p.pid = std::atoi(name.c_str());
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    rest >> p.state >> p.ppid >> p.pgrp;
    out.push_back(p);
  }
  return out;
}

// sentrel's keeper (its child of that name), or 0.
pid_t keeperOf(pid_t sentrel) {
  for (const auto& p : processes())
    if (p.ppid == sentrel && p.comm == "sentrel-keeper") return p.pid;
  return 0;
}

// The processes of process group `pgrp` that still run (zombies have ended).
std::vector<pid_t> runningIn(pid_t pgrp) {
  std::vector<pid_t> out;
  for (const auto& p : processes())
    if (p.pgrp == pgrp && p.state != 'Z') out.push_back(p.pid);
  return out;
}

// sentrel in front of the HTTP stand-in, ready to serve.
struct Proxy {
  explicit Proxy(std::vector<std::string> flags, std::map<std::string, std::string> env = baseEnv())
      : proc([&] {
          flags.insert(flags.begin(), {"--listen-port", "0", "--child-port", "0"});
          for (const auto& a : {std::string("--"), childPath(), std::string("http"), std::string("{child-port}")})
            flags.push_back(a);
          return flags;
        }(),
             env) {
    port = proc.waitBanner();
    std::string token = env.count("SENTREL_TOKEN") ? "X-Sentrel-Token: " + env["SENTREL_TOKEN"] : "X-None: 1";
    // The child needs a moment to listen; until then the proxy answers 503.
    ready = WaitFor([&] { return statusOf(get(port, "/", {token})) == 200; });
  }
  Sentrel proc;
  int port = -1;
  bool ready = false;
};

TEST(SentrelCli, InvalidArgumentsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{}, "tok", "no child command given; usage: sentrel [flags] -- <command> [args...]"},
      {{"--listen-port", "70000", "app"}, "tok", "--listen-port must be between 0 and 65535, got 70000"},
      {{"--child-port", "0", "app"}, "tok", "--child-port 0 requires {child-port} somewhere"},
      {{"--allow-path", "[", "app"}, "tok", "invalid --allow-path pattern \"[\": syntax error in pattern"},
      {{"app"}, "", "SENTREL_TOKEN is required; pass --insecure to run without authentication"},
      {{"--bogus", "app"}, "tok", "flag provided but not defined: -bogus"},
      {{"-h"}, "tok", "flag: help requested"},
  };
  for (const auto& c : cases) {
    Sentrel s(c.args, baseEnv(c.token));
    int st = s.wait();
    ASSERT_TRUE(WIFEXITED(st)) << testing::PrintToString(c.args);
    EXPECT_EQ(WEXITSTATUS(st), 2) << testing::PrintToString(c.args);
    EXPECT_NE(s.err().find("[sentrel] ERROR invalid arguments [error: " + c.log), std::string::npos) << s.err();
    EXPECT_EQ(s.out(), "");
  }
  Sentrel help({"-h"}, baseEnv());
  help.wait();
  EXPECT_NE(help.err().find("Usage of sentrel:\n"), std::string::npos);
  EXPECT_NE(help.err().find("-allow-path value"), std::string::npos);
}

TEST(SentrelStart, BannerPortSubstitutionAndChildEnvironment) {
  TempDir dir;
  std::string dump = dir.file("dump");
  auto env = baseEnv();
  env["HOME"] = "/home/inherited";
  env["VXF_SERVICE_HOME"] = "/srv/session-home";
  env["KV_SESSION_RPC_COOKIE"] = "cookie";
  env["KV_SERVER_ADDRESS"] = "addr";
  env["KV_SESSION_SSL_CERT_PATH"] = "";
  env["KV_SESSION_SSL_CERT_KEY_PATH"] = "";
  env["SENTREL_TOKEN_EXTRA"] = "kept";  // only exact names are stripped
  env["A_FIRST"] = "1";
  Sentrel s({"--listen-port", "0", "--child-port", "0", "--", childPath(), "dump", dump, "--port={child-port}",
             "--bind=127.0.0.1:{child-port}/{child-port}"},
            env);
  int port = s.waitBanner();
  ASSERT_GT(port, 0);
  EXPECT_EQ(s.out(), "Session proxy listening on " + std::to_string(port) + "\n");
  ASSERT_TRUE(WaitFor([&] { return !readFile(dump).empty(); }));

  std::string err = s.err();
  auto at = err.find("INFO sentrel starting [listen-port: 0, child-port: ");
  ASSERT_NE(at, std::string::npos) << err;
  int childPort = std::atoi(err.c_str() + at + 51);
  ASSERT_GT(childPort, 0);
  std::string p = std::to_string(childPort);
  EXPECT_NE(err.find("child: " + childPath() + ", session-ssl: false]"), std::string::npos);
  EXPECT_NE(err.find("INFO listening [port: " + std::to_string(port) + ", child-port: " + p + ", protocol: http]"),
            std::string::npos);
  EXPECT_NE(err.find("WARNING no --allow-path given: all request paths are forwarded"), std::string::npos);
  EXPECT_NE(err.find("INFO no --liveness-url given: liveness self-check disabled"), std::string::npos);

  std::string d = readFile(dump);
  EXPECT_NE(d.find("arg=--port=" + p + "\n"), std::string::npos) << d;
  EXPECT_NE(d.find("arg=--bind=127.0.0.1:" + p + "/" + p + "\n"), std::string::npos) << d;
  for (auto gone : {"env=SENTREL_TOKEN=", "env=KV_SESSION_RPC_COOKIE=", "env=KV_SERVER_ADDRESS=",
                    "env=KV_SESSION_SSL_CERT_PATH=", "env=KV_SESSION_SSL_CERT_KEY_PATH=", "env=HOME=/home/inherited"})
    EXPECT_EQ(d.find(gone), std::string::npos) << gone;
  EXPECT_NE(d.find("env=SENTREL_TOKEN_EXTRA=kept\n"), std::string::npos);
  EXPECT_NE(d.find("env=VXF_SERVICE_HOME=/srv/session-home\n"), std::string::npos);
  // The wrapper's order is kept, HOME comes last.
  EXPECT_LT(d.find("env=A_FIRST=1"), d.find("env=PATH="));
  EXPECT_EQ(d.substr(d.rfind("env=")), "env=HOME=/srv/session-home\n");

  // A prompt child: SIGTERM is passed on, no SIGKILL, status 0.
  s.signal(SIGTERM);
  int st = s.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  err = s.err();
  EXPECT_NE(err.find("INFO propagating SIGTERM to child [pid: "), std::string::npos);
  EXPECT_NE(err.find("INFO child stopped after signal; shutting down"), std::string::npos);
  EXPECT_EQ(err.find("SIGKILL"), std::string::npos);
}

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

// A minimal WebSocket client frame: text, masked as clients must.
std::string clientFrame(const std::string& text) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | text.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); i++) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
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

// SIGTERM while downloads are in flight that their clients do not read: once the child has exited,
// the graceful shutdown gives up on them, closes their connections, and sentrel ends with status 0.
TEST(SentrelShutdown, DownloadsInFlightAtSigterm) {
  Proxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  std::vector<int> stalled;
  for (int i = 0; i < 5; i++) {
    int fd = connectTo(px.port);
    sendAll(fd, "GET /download?n=1073741824 HTTP/1.1\r\nHost: h\r\n" + kTok + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(statusOf(readUntil(fd, "\r\n\r\n")), 200);
    stalled.push_back(fd);
  }
  px.proc.signal(SIGTERM);
  int st = px.proc.wait(60s);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(px.proc.err().find("INFO child stopped after signal; shutting down"), std::string::npos) << px.proc.err();
  // Each download ends (the peer closed) well short of its length.
  for (int fd : stalled) {
    long long bytes = 0;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) bytes += n;
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the connection timed out instead of being closed";
    EXPECT_LT(bytes, 1073741824LL);
    ::close(fd);
  }
}

TEST(SentrelSupervise, TenFastExitsThenGiveUp) {
  auto env = baseEnv();
  Sentrel s({"--listen-port", "0", "--allow-path", "/ok", "--", childPath(), "exit", "0"}, env);
  int port = s.waitBanner();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(s.waitLog("ERROR child exited too many times; giving up but staying up [max: 10]")) << s.err();
  std::string err = s.err();
  for (int i = 1; i <= 10; i++)
    EXPECT_NE(err.find("WARNING child exited unexpectedly [code: 0, fast-exits: " + std::to_string(i) + "]"),
              std::string::npos)
        << i;
  EXPECT_EQ(count(err, "INFO starting child"), 10u);

  std::string r = get(port, "/ok", {kTok});
  EXPECT_EQ(statusOf(r), 503);
  EXPECT_EQ(bodyOf(r), "child failed to start after 10 attempts\n");
  EXPECT_EQ(headerOf(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(statusOf(get(port, "/other", {kTok})), 403);
  EXPECT_EQ(statusOf(get(port, "/ok", {"X-Sentrel-Token: bad"})), 401);

  // Given up, a shutdown returns at once.
  s.signal(SIGTERM);
  int st = s.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(SentrelSupervise, MissingProgramAndUnreachableChild) {
  Sentrel missing({"--listen-port", "0", "--", "no-such-program-sentrel-test"}, baseEnv());
  ASSERT_TRUE(missing.waitLog("giving up but staying up")) << missing.err();
  std::string err = missing.err();
  EXPECT_EQ(count(err, "ERROR failed to start child [error: exec: \"no-such-program-sentrel-test\": executable file not "
                       "found in $PATH]"),
            10u)
      << err;
  EXPECT_EQ(count(err, "WARNING child exited unexpectedly [code: -1, fast-exits: "), 10u);

  // A child that never listens: each forwarded request is a 503 with a "proxy error" line. Its port is
  // one the system chose, so that nothing else listens there either.
  TempDir dir;
  Sentrel quiet({"--listen-port", "0", "--child-port", "0", "--", childPath(), "dump", dir.file("d"), "{child-port}"},
                baseEnv());
  int port = quiet.waitBanner();
  ASSERT_TRUE(WaitFor([&] { return !readFile(dir.file("d")).empty(); }));
  std::string r = get(port, "/x?y=1", {kTok});
  EXPECT_EQ(statusOf(r), 503);
  EXPECT_EQ(bodyOf(r), "child temporarily unavailable\n");
  EXPECT_TRUE(quiet.waitLog("ERROR proxy error [path: /x, error: dial tcp 127.0.0.1:"));
  EXPECT_NE(quiet.err().find(": connect: connection refused]"), std::string::npos) << quiet.err();
}


// The child's whole tree ends with the session: what the child left behind is ended at shutdown,
// and the child itself never outlives a sentrel that was killed.
TEST(SentrelShutdown, NothingOfTheChildOutlivesTheSession) {
  auto script = [](const TempDir& dir) {
    return "sleep 300 & echo $! > " + dir.file("orphan") + "; echo $$ > " + dir.file("child") + "; exec " +
           childPath() + " http {child-port}";
  };
  {
    TempDir dir;
    Sentrel s({"--listen-port", "0", "--child-port", "0", "--", "sh", "-c", script(dir)}, baseEnv());
    ASSERT_GT(s.waitBanner(), 0);
    ASSERT_TRUE(WaitFor([&] { return !readFile(dir.file("orphan")).empty(); }));
    pid_t orphan = std::atoi(readFile(dir.file("orphan")).c_str());
    ASSERT_TRUE(running(orphan));
    const pid_t keeper = keeperOf(s.pid());
    ASSERT_GT(keeper, 0);
    s.signal(SIGTERM);
    int st = s.wait();
    ASSERT_TRUE(WIFEXITED(st)) << s.err();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(running(orphan)) << s.err();
    EXPECT_NE(s.err().find("INFO ending processes the child left behind [count: 1]"), std::string::npos) << s.err();
    // The keeper's work ends with sentrel: it does not outlive it either.
    EXPECT_TRUE(WaitFor([&] { return runningIn(keeper).empty(); }));
  }
  {
    TempDir dir;
    Sentrel s({"--listen-port", "0", "--child-port", "0", "--", "sh", "-c", script(dir)}, baseEnv());
    ASSERT_GT(s.waitBanner(), 0);
    ASSERT_TRUE(WaitFor([&] { return !readFile(dir.file("child")).empty() && !readFile(dir.file("orphan")).empty(); }));
    pid_t child = std::atoi(readFile(dir.file("child")).c_str());
    pid_t orphan = std::atoi(readFile(dir.file("orphan")).c_str());
    ASSERT_TRUE(running(child));
    ASSERT_TRUE(running(orphan));
    s.signal(SIGKILL);
    s.wait();
    EXPECT_TRUE(WaitFor([&] { return !running(child); }));
    EXPECT_TRUE(WaitFor([&] { return !running(orphan); })) << "what the child started outlived the killed sentrel";
  }
}

// However and whenever sentrel ends, no process of the session outlives it. Each run kills sentrel
// at another point of its life (and a random moment after it, a few milliseconds at most), with a
// child that is a shell leaving behind a helper that ignores SIGTERM, then turning into the server;
// then every process of the session's group must end, the keeper included.
TEST(SentrelShutdown, NothingOfTheSessionOutlivesAKilledSentrel) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Moment {
    const char* name;
    std::function<bool(Sentrel&, const TempDir&, int port)> reach;
  };
  const std::vector<Moment> moments = {
      {"the banner is out", [](Sentrel&, const TempDir&, int) { return true; }},
      {"the child is starting", [](Sentrel& s, const TempDir&, int) { return s.waitLog("INFO starting child"); }},
      {"the helper runs",
       [](Sentrel&, const TempDir& d, int) { return WaitFor([&] { return !readFile(d.file("helper")).empty(); }); }},
      {"requests are served",
       [](Sentrel&, const TempDir&, int port) {
         return WaitFor([&] { return statusOf(get(port, "/", {kTok})) == 200; });
       }},
      {"the shutdown ends the helper",
       [](Sentrel& s, const TempDir& d, int) {
         if (!WaitFor([&] { return !readFile(d.file("helper")).empty(); })) return false;
         s.signal(SIGTERM);
         return s.waitLog("INFO ending processes the child left behind");
       }},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const std::string script = "(trap '' TERM; exec sleep 300) & echo $! > " + dir.file("helper") + "; exec " +
                               childPath() + " http {child-port}";
    Sentrel s({"--listen-port", "0", "--child-port", "0", "--", "sh", "-c", script}, baseEnv());
    const int port = s.waitBanner();
    ASSERT_GT(port, 0) << s.err();
    pid_t keeper = 0;
    ASSERT_TRUE(WaitFor([&] { return (keeper = keeperOf(s.pid())) > 0; }));
    ASSERT_TRUE(m.reach(s, dir, port)) << s.err();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    s.signal(SIGKILL);
    int st = s.wait();
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_TRUE(WaitFor([&] { return runningIn(keeper).empty(); })) << "left running: " << runningIn(keeper).size();
    const std::string helper = readFile(dir.file("helper"));
    if (!helper.empty()) {
      EXPECT_TRUE(WaitFor([&] { return !running(std::atoi(helper.c_str())); }));
    }
  }
}

// What a restarted child leaves behind is collected as it ends, not at shutdown: each run of this
// child leaves a short-lived process behind and exits; sentrel restarts it until it gives up, and
// stays up. No process of those runs may remain, not even as a zombie, while sentrel runs on.
TEST(SentrelSupervise, LeftoversOfEarlierRunsAreReapedAsTheyEnd) {
  TempDir dir;
  const std::string script = "sleep 0.3 & echo $! >> " + dir.file("leftovers") + "; exit 0 # {child-port}";
  Sentrel s({"--listen-port", "0", "--child-port", "0", "--", "sh", "-c", script}, baseEnv());
  ASSERT_GT(s.waitBanner(), 0);
  ASSERT_TRUE(s.waitLog("child exited too many times; giving up but staying up")) << s.err();
  std::vector<pid_t> leftovers;
  std::istringstream in(readFile(dir.file("leftovers")));
  for (pid_t pid; in >> pid;) leftovers.push_back(pid);
  ASSERT_EQ(leftovers.size(), 10u);
  auto present = [](pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); };
  EXPECT_TRUE(WaitFor([&] { return std::none_of(leftovers.begin(), leftovers.end(), present); }))
      << "left over (zombies are present too)";
  // Supervision itself was not disturbed: every run's end was seen with its status.
  EXPECT_EQ(count(s.err(), "WARNING child exited unexpectedly [code: 0, "), 10u) << s.err();
  s.signal(SIGTERM);
  int st = s.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(SentrelShutdown, SecondSignalEndsAtOnce) {
  // The stubborn child and the keeper that ends it outlive their sentrel for a moment: they become
  // ours, so that we can reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Sentrel s({"--listen-port", "0", "--child-port", "0", "--", childPath(), "ignore-term", "{child-port}"}, baseEnv());
  ASSERT_GT(s.waitBanner(), 0);
  ASSERT_TRUE(WaitFor([&] { return s.out().find("ignoring SIGTERM") != std::string::npos; }));
  s.signal(SIGTERM);
  ASSERT_TRUE(s.waitLog("INFO propagating SIGTERM to child [pid: "));
  std::string err = s.err();
  pid_t child = std::atoi(err.c_str() + err.find("[pid: ") + 6);
  s.signal(SIGTERM);
  int st = s.wait();
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  for (const auto& p : processes())
    if (p.ppid == ::getpid() && p.comm == "sentrel-keeper") ::waitpid(p.pid, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_EQ(s.err().find("SIGKILL"), std::string::npos);
}

TEST(SentrelStart, BusyListenPort) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);
  Sentrel s({"--listen-port", std::to_string(port), "--", childPath(), "http", "{child-port}"}, baseEnv());
  int st = s.wait();
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(s.err().find("ERROR failed to bind listen port [port: " + std::to_string(port) + ", error: listen tcp :" +
                         std::to_string(port) + ": bind: address already in use]"),
            std::string::npos)
      << s.err();
  EXPECT_EQ(s.err().find("starting child"), std::string::npos);
  EXPECT_EQ(s.out(), "");
}

// A host that refuses io_uring (a container's seccomp policy, kernel.io_uring_disabled, a kernel
// without it) gets the epoll build, which starts, gates and proxies the same way; a host that allows
// it keeps sentrel itself.
TEST(SentrelStart, HostsThatRefuseIoUringGetTheEpollBuild) {
#ifndef SENTREL_EPOLL_BUILT
  GTEST_SKIP() << "this build has no sentrel-epoll";
#endif
  if (programChosen()) GTEST_SKIP() << "the hand-over starts from the built sentrel";
  struct Case {
    std::string refusal;  // how io_uring_setup fails, "none" when it does not
    std::string runs;     // the program that serves
  };
  const std::vector<Case> cases = {{"none", "sentrel"}, {"EPERM", "sentrel-epoll"}, {"ENOSYS", "sentrel-epoll"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    Sentrel proc({"--listen-port", "0", "--child-port", "0", "--allow-path", "/api/*", "--", childPath(), "http",
                  "{child-port}"},
                 baseEnv(), {binDir() + "/refuse_io_uring", c.refusal});
    const int port = proc.waitBanner();
    ASSERT_GT(port, 0) << proc.err();
    ASSERT_TRUE(WaitFor([&] { return statusOf(get(port, "/api/x", {kTok})) == 200; })) << proc.err();
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(proc.pid()) + "/exe").filename(), c.runs);
    EXPECT_EQ(statusOf(get(port, "/api/x")), 401);
    EXPECT_EQ(statusOf(get(port, "/other", {kTok})), 403);
    const bool handedOver = proc.err().find("INFO io_uring is not available; starting the epoll build") != std::string::npos;
    EXPECT_EQ(handedOver, c.refusal != "none") << proc.err();
    EXPECT_EQ(count(proc.out(), "Session proxy listening on "), 1u) << proc.out();
  }
}

// Without the epoll build beside it, a refused io_uring ends the start with both causes, before any
// banner or child.
TEST(SentrelStart, RefusedIoUringWithoutTheEpollBuildStopsTheStart) {
#ifndef SENTREL_ON_IO_URING
  GTEST_SKIP() << "this build runs sentrel on epoll";
#endif
  if (programChosen()) GTEST_SKIP() << "the hand-over starts from the built sentrel";
  TempDir alone;
  std::filesystem::copy_file(binDir() + "/sentrel", alone.file("sentrel"));
  std::filesystem::permissions(alone.file("sentrel"), std::filesystem::perms::owner_all);
  Sentrel proc({"--listen-port", "0", "--", childPath(), "http", "{child-port}"}, baseEnv(),
               {binDir() + "/refuse_io_uring", "EPERM"}, alone.file("sentrel"));
  const int st = proc.wait();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(proc.err().find("ERROR io_uring is not available and the epoll build could not be started "
                            "[io_uring-error: operation not permitted, path: " +
                            alone.file("sentrel-epoll") + ", error: no such file or directory]"),
            std::string::npos)
      << proc.err();
  EXPECT_EQ(proc.err().find("starting child"), std::string::npos);
  EXPECT_EQ(proc.out(), "");
}

TEST(SentrelTls, SessionCertificateFromPathsWithVariables) {
  Certs certs;
  auto env = baseEnv();
  env["HOME"] = certs.dir.path();
  env["CERTDIR"] = certs.dir.path();
  env["KV_SESSION_SSL_CERT_PATH"] = "$HOME/a-cert.pem";
  env["KV_SESSION_SSL_CERT_KEY_PATH"] = "${CERTDIR}/a-key.pem";
  Sentrel s({"--listen-port", "0", "--child-port", "0", "--", childPath(), "http", "{child-port}"}, env);
  int port = s.waitBanner();
  ASSERT_GT(port, 0) << s.err();
  EXPECT_EQ(s.out().substr(0, s.out().find('\n') + 1),
            "Session proxy listening on " + std::to_string(port) + " https\n");
  EXPECT_NE(s.err().find("session-ssl: true]"), std::string::npos);
  EXPECT_NE(s.err().find("protocol: https]"), std::string::npos);

  std::string p = std::to_string(port), out;
  EXPECT_TRUE(WaitFor([&] {
    shell("curl -sk -o /dev/null -w '%{http_code}' -H '" + kTok + "' https://127.0.0.1:" + p + "/", &out);
    return out == "200";
  }));
  // TLS 1.1 is refused even when the client offers it with every cipher; 1.2 is accepted (ALPN:
  // see the HTTP/2 tests).
  std::string s11, s12;
  int rc11 = shell("openssl s_client -connect 127.0.0.1:" + p +
                       " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' </dev/null 2>&1",
                   &s11);
  EXPECT_NE(rc11, 0) << s11;
  // The server itself refused the version (the client did offer it).
  EXPECT_NE(s11.find("alert protocol version"), std::string::npos) << s11;
  EXPECT_NE(s11.find("Cipher is (NONE)"), std::string::npos);
  int rc12 = shell("openssl s_client -connect 127.0.0.1:" + p + " -tls1_2 -alpn h2,http/1.1 </dev/null 2>&1", &s12);
  EXPECT_EQ(rc12, 0) << s12;
  EXPECT_NE(s12.find("ALPN protocol: h2"), std::string::npos) << s12;
}

TEST(SentrelTls, HalfAPairOrAWrongKeyStopsTheStart) {
  Certs certs;
  struct Case {
    std::map<std::string, std::string> vars;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{{"KV_SESSION_SSL_CERT", readFile(certs.dir.file("a-cert.pem"))}},
       "KV_SESSION_SSL_CERT and KV_SESSION_SSL_CERT_KEY must be set together (got only KV_SESSION_SSL_CERT)"},
      {{{"KV_SESSION_SSL_CERT_PATH", certs.dir.file("a-cert.pem")},
        {"KV_SESSION_SSL_CERT_KEY_PATH", certs.dir.file("b-key.pem")}},
       "loading the certificate from KV_SESSION_SSL_CERT_PATH=\"" + certs.dir.file("a-cert.pem") +
           "\" and KV_SESSION_SSL_CERT_KEY_PATH=\"" + certs.dir.file("b-key.pem") +
           "\": private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto env = baseEnv();
    env.insert(c.vars.begin(), c.vars.end());
    Sentrel s({"--listen-port", "0", "--", childPath(), "exit", "0"}, env);
    int st = s.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(s.err().find("ERROR could not load the session-ssl certificate [error: " + c.log), std::string::npos)
        << s.err();
    EXPECT_EQ(s.out(), "");
    EXPECT_EQ(s.err().find("starting child"), std::string::npos);
  }
}

}  // namespace
}  // namespace sentrel_test
