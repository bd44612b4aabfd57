// HTTP/2 on the TLS port: real clients (curl, nghttp, h2load) for what a browser does, the raw frame
// client for what an attacker does.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tests/sentrel/h2_client.h"
#include "tests/sentrel/harness.h"

namespace sentrel_test {
namespace {

// sentrel with a certificate in front of the HTTP stand-in (or `child` args), ready to serve.
struct TlsProxy {
  explicit TlsProxy(std::vector<std::string> flags, std::vector<std::string> child = {"http", "{child-port}"},
                    bool waitReady = true)
      : proc(
            [&] {
              flags.insert(flags.begin(), {"--listen-port", "0", "--child-port", "0"});
              flags.push_back("--");
              flags.push_back(childPath());
              flags.insert(flags.end(), child.begin(), child.end());
              return flags;
            }(),
            [&] {
              auto env = baseEnv();
              env["KV_SESSION_SSL_CERT_PATH"] = certs.dir.file("a-cert.pem");
              env["KV_SESSION_SSL_CERT_KEY_PATH"] = certs.dir.file("a-key.pem");
              return env;
            }()) {
    port = proc.waitBanner();
    base = "https://127.0.0.1:" + std::to_string(port);
    if (waitReady) ready = WaitFor([&] { return curl("-o /dev/null -w '%{http_code}' -H '" + kTok + "' " + base + "/") == "200"; });
  }
  // curl over HTTP/2 (and TLS without verification) with `args`; its standard output.
  static std::string curl(const std::string& args) {
    std::string out;
    shell("curl -sk --http2 " + args, &out);
    return out;
  }
  Certs certs;
  Sentrel proc;
  int port = -1;
  std::string base;
  bool ready = false;
};

struct Got {
  std::string version, status, headers, body;
};

// One request with curl: the protocol version it used, the status, the head and the body.
Got curlGet(const TlsProxy& px, const std::string& target, const std::vector<std::string>& headers,
            const std::string& method = "GET") {
  TempDir d;
  std::string args = "-X " + method + " -D " + d.file("h") + " -o " + d.file("b") + " -w '%{http_version} %{http_code}'";
  for (const auto& h : headers) args += " -H '" + h + "'";
  std::string out = TlsProxy::curl(args + " '" + px.base + target + "'");
  Got g;
  g.version = out.substr(0, out.find(' '));
  g.status = out.substr(out.find(' ') + 1);
  g.headers = readFile(d.file("h"));
  g.body = readFile(d.file("b"));
  return g;
}

TEST(SentrelH2, AlpnPrefersH2AndKeepsHttp1) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  const std::string p = std::to_string(px.port);
  struct Case {
    std::string offer, chosen;
  };
  for (const Case& c : std::vector<Case>{{"h2,http/1.1", "h2"}, {"http/1.1,h2", "h2"}, {"http/1.1", "http/1.1"}}) {
    std::string out;
    shell("openssl s_client -connect 127.0.0.1:" + p + " -alpn " + c.offer + " </dev/null 2>&1", &out);
    EXPECT_NE(out.find("ALPN protocol: " + c.chosen), std::string::npos) << c.offer << "\n" << out;
  }
  std::string none;
  shell("openssl s_client -connect 127.0.0.1:" + p + " </dev/null 2>&1", &none);
  EXPECT_NE(none.find("No ALPN negotiated"), std::string::npos) << none;
  // curl that asks for HTTP/1.1 only gets it, exactly as before.
  std::string out = TlsProxy::curl("--http1.1 -o /dev/null -w '%{http_version} %{http_code}' -H '" + kTok + "' " + px.base + "/");
  EXPECT_EQ(out, "1.1 200");
  // The plain port speaks no HTTP/2, neither by prior knowledge nor by upgrade: see SentrelH2.NoH2c.
}

TEST(SentrelH2, NoH2cOnThePlainPort) {
  Sentrel s({"--listen-port", "0", "--child-port", "0", "--", childPath(), "http", "{child-port}"}, baseEnv());
  int port = s.waitBanner();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitFor([&] { return statusOf(get(port, "/", {kTok})) == 200; }));
  std::string out;
  shell("curl -s --http2 -o /dev/null -w '%{http_version} %{http_code}' -H '" + kTok + "' " + base + "/", &out);
  EXPECT_EQ(out, "1.1 200");  // the upgrade offer is passed over
  shell("curl -s --http2-prior-knowledge -o /dev/null -w '%{http_version}' -H '" + kTok + "' " + base + "/", &out);
  EXPECT_NE(out, "2");
}

TEST(SentrelH2, GateRepliesAndLogLinesAsForHttp1) {
  TlsProxy px({"--allow-path", "/api/*", "--allow-path", "/"});
  ASSERT_TRUE(px.ready) << px.proc.err();
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string method, status, body;
  };
  const std::vector<Case> cases = {
      {"/api/x", {}, "GET", "401", "unauthorized\n"},
      {"/api/x", {"X-Sentrel-Token: toka"}, "GET", "401", "unauthorized\n"},
      {"/other", {kTok}, "GET", "403", "forbidden\n"},
      {"/api/x%2Fy", {kTok}, "GET", "403", "forbidden\n"},
      {"/__sentrel/teardown", {kTok}, "GET", "405", "method not allowed\n"},
      {"/__sentrel/teardown", {"X-Sentrel-Token: nope"}, "POST", "403", "forbidden\n"},
      {"/api/%78", {kTok}, "GET", "200", ""},
  };
  for (const auto& c : cases) {
    Got g = curlGet(px, c.target, c.headers, c.method);
    EXPECT_EQ(g.version, "2") << c.target;
    EXPECT_EQ(g.status, c.status) << c.target << "\n" << g.headers;
    if (c.status != "200") {
      EXPECT_EQ(g.body, c.body) << c.target;
      EXPECT_EQ(headerOf(g.headers, "content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(headerOf(g.headers, "x-content-type-options"), "nosniff");
      EXPECT_EQ(headerOf(g.headers, "content-length"), std::to_string(c.body.size()));
    } else {
      // The allow-list judged the decoded path; the child got the path as sent.
      EXPECT_NE(g.body.find("GET /api/%78 HTTP/1.1\n"), std::string::npos) << g.body;
    }
  }
  EXPECT_EQ(headerOf(curlGet(px, "/__sentrel/teardown", {kTok}).headers, "allow"), "POST");
  Got moved = curlGet(px, "/api/%2e%2e/secret?x=1", {kTok});
  EXPECT_EQ(moved.status, "301");
  EXPECT_EQ(headerOf(moved.headers, "location"), "/secret?x=1");

  ASSERT_TRUE(px.proc.waitLog("INFO request [method: GET, path: /api/%78]\n")) << px.proc.err();
  const std::string err = px.proc.err();
  EXPECT_NE(err.find("INFO request [method: GET, path: /api/x]\n"), std::string::npos);
  EXPECT_NE(err.find("WARNING unauthorized request [method: GET, path: /api/x]\n"), std::string::npos);
  EXPECT_NE(err.find("WARNING path not in allow-list [method: GET, path: /other]\n"), std::string::npos);

  // The accepted teardown answers, then ends the program with status 0.
  Got down = curlGet(px, "/__sentrel/teardown", {kTok}, "POST");
  EXPECT_EQ(down.version, "2");
  EXPECT_EQ(down.status, "200");
  EXPECT_EQ(down.body, "tearing down\n");
  int st = px.proc.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(px.proc.err().find("INFO host-triggered teardown requested"), std::string::npos);
}

TEST(SentrelH2, WhatTheChildReceives) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  Got g = curlGet(px, "/echo?q=1", {kTok, "Cookie: a=1", "Cookie: b=2", "X-Other: yes"});
  EXPECT_EQ(g.version, "2");
  EXPECT_EQ(g.status, "200");
  const std::string& b = g.body;
  EXPECT_EQ(b.find("GET /echo?q=1 HTTP/1.1\n"), 0u) << b;
  EXPECT_NE(b.find("\nHost: 127.0.0.1:"), std::string::npos) << b;
  EXPECT_EQ(b.find("localhost"), std::string::npos) << b;  // :authority is replaced like Host
  EXPECT_EQ(b.find("tok"), std::string::npos) << b;        // the token never reaches the child
  EXPECT_NE(b.find("\ncookie: a=1; b=2\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\nx-other: yes\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\nX-Forwarded-For: 127.0.0.1\n"), std::string::npos) << b;
  // The child's reply fields reach the client, without its framing.
  EXPECT_EQ(headerOf(g.headers, "x-child"), "yes");
}

TEST(SentrelH2, ManyStreamsOnOneConnection) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  std::string out;
  // 400 requests, 100 at a time, on one connection.
  ASSERT_EQ(shell("h2load -n 400 -c 1 -m 100 -H '" + kTok + "' " + px.base + "/many 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("requests: 400 total, 400 started, 400 done, 400 succeeded"), std::string::npos) << out;
  EXPECT_NE(out.find("status codes: 400 2xx"), std::string::npos) << out;
  EXPECT_NE(out.find("Application protocol: h2"), std::string::npos) << out;
  // nghttp fetches several on one connection too, each answered with its own request.
  ASSERT_EQ(shell("nghttp -H '" + kTok + "' " + px.base + "/a " + px.base + "/b " + px.base + "/c", &out), 0) << out;
  for (const char* path : {"/a", "/b", "/c"})
    EXPECT_EQ(count(out, std::string("GET ") + path + " HTTP/1.1\n"), 1u) << out;
}

TEST(SentrelH2, LargeBodiesStreamedBothWays) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  TempDir dir;
  const long long kSize = 64LL * 1024 * 1024;
  std::string out;
  ASSERT_EQ(shell("truncate -s " + std::to_string(kSize) + " " + dir.file("zeros")), 0);
  out = TlsProxy::curl("-H '" + kTok + "' -T " + dir.file("zeros") + " " + px.base + "/upload");
  EXPECT_EQ(out, "bytes=" + std::to_string(kSize) + " sum=0");
  // Without a length: the child gets it chunked.
  shell("yes abcdefghi | head -c " + std::to_string(kSize) + " | curl -sk --http2 -H '" + kTok + "' -T - " + px.base +
            "/upload",
        &out);
  long long sum = 0;
  const std::string line = "abcdefghi\n";
  for (long long i = 0; i < kSize; i++) sum += static_cast<unsigned char>(line[static_cast<size_t>(i % 10)]);
  EXPECT_EQ(out, "bytes=" + std::to_string(kSize) + " sum=" + std::to_string(sum));
  // Download, byte for byte.
  const size_t kDown = 3 * 1024 * 1024 + 17;
  out = TlsProxy::curl("-H '" + kTok + "' -o " + dir.file("d") + " -w '%{http_version} %{size_download}' '" + px.base +
                       "/download?n=" + std::to_string(kDown) + "'");
  EXPECT_EQ(out, "2 " + std::to_string(kDown));
  std::string expected(kDown, '\0');
  for (size_t i = 0; i < kDown; i++) expected[i] = static_cast<char>((i % (1 << 16)) % 251);
  EXPECT_TRUE(readFile(dir.file("d")) == expected);
  out = TlsProxy::curl("-H '" + kTok + "' -o /dev/null -w '%{size_download}' '" + px.base + "/download?n=" +
                       std::to_string(kSize) + "'");
  EXPECT_EQ(out, std::to_string(kSize));
  // Nothing was held whole.
  std::string status = readFile("/proc/" + std::to_string(px.proc.pid()) + "/status");
  auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  if (!kSanitized) {
    EXPECT_LT(std::atol(status.c_str() + at + 6), 40 * 1024) << status;
  }
}

TEST(SentrelH2, ChildAwayGets503) {
  TempDir d;
  // A child that runs but never listens.
  TlsProxy px({}, {"dump", d.file("dump"), "{child-port}"}, false);
  ASSERT_GT(px.port, 0) << px.proc.err();
  Got g = curlGet(px, "/x", {kTok});
  EXPECT_EQ(g.version, "2");
  EXPECT_EQ(g.status, "503");
  EXPECT_EQ(g.body, "child temporarily unavailable\n");
  EXPECT_TRUE(px.proc.waitLog("ERROR proxy error [path: /x")) << px.proc.err();
}

// A stream the client resets ends its exchange at once: the child connection is closed, not kept,
// and the connection serves the next stream.
TEST(SentrelH2, ResetStreamClosesItsChildConnection) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  H2Client c(px.port);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.alpn(), "h2");
  // The child holds /stream's second piece until /release: its connection stays busy.
  ASSERT_TRUE(c.send(c.request(3, "GET", "/stream", true)));
  auto data = c.until([](const Frame& f) { return f.stream == 3 && f.type == kData; });
  ASSERT_TRUE(data);
  EXPECT_NE(data->payload.find("data: first"), std::string::npos);
  const size_t during = openFdsOf(px.proc.pid());
  ASSERT_TRUE(c.send(u32Frame(kRstStream, 3, kCancel)));
  EXPECT_TRUE(WaitFor([&] { return openFdsOf(px.proc.pid()) < during; })) << openFdsOf(px.proc.pid());
  ASSERT_TRUE(c.send(c.request(5, "GET", "/after", true)));
  auto head = c.until([](const Frame& f) { return f.stream == 5 && f.type == kHeaders; });
  ASSERT_TRUE(head);
  EXPECT_EQ(fieldOf(c.decode(*head), ":status"), "200");
}


// Hostile clients: each gets the protocol's answer (GOAWAY or RST_STREAM with the right code), and
// another client on another connection is served meanwhile.
TEST(SentrelH2, HostileFramesGetTheirAnswer) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  auto repeat = [](const std::string& bytes, int n) {
    std::string out;
    out.reserve(bytes.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; i++) out += bytes;
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(H2Client&)> attack;
    uint8_t answer;  // kGoAway or kRstStream
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"rapid reset",
       [](H2Client& c) {
         std::string b;
         for (uint32_t id = 1; id < 4000; id += 2) b += c.request(id, "GET", "/r", true) + u32Frame(kRstStream, id, kCancel);
         c.send(b);
       },
       kGoAway, kEnhanceYourCalm},
      {"endless continuation",
       [&](H2Client& c) {
         std::string b = frame(kHeaders, 0, 1, c.block({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}));
         // Small valid fields, frame after frame, never ending the block.
         std::string more;
         for (int i = 0; i < 200; i++) more += frame(kContinuation, 0, 1, c.block({{"x-more", std::to_string(i)}}));
         c.send(b + more);
       },
       kGoAway, ~0u},
      {"ping flood", [&](H2Client& c) { c.send(repeat(frame(kPing, 0, 0, "12345678"), 100000)); }, kGoAway,
       kEnhanceYourCalm},
      {"settings flood", [&](H2Client& c) { c.send(repeat(frame(kSettings, 0, 0, ""), 100000)); }, kGoAway,
       kEnhanceYourCalm},
      {"empty data flood",
       [&](H2Client& c) { c.send(c.request(1, "POST", "/upload", false) + repeat(frame(kData, 0, 1, ""), 5000)); },
       kGoAway, kEnhanceYourCalm},
      {"window overflow", [](H2Client& c) { c.send(u32Frame(kWindowUpdate, 0, 0x7fffffff)); }, kGoAway,
       kFlowControlError},
      {"stream window overflow",
       [](H2Client& c) { c.send(c.request(1, "POST", "/upload", false) + u32Frame(kWindowUpdate, 1, 0x7fffffff)); },
       kRstStream, kFlowControlError},
      {"hpack table beyond the limit",
       [](H2Client& c) {
         // A dynamic table size update to 65,535 bytes, above the 4,096 the server allows.
         c.send(frame(kHeaders, kEndHeaders | kEndStream, 1, std::string("\x3f\xe0\xff\x03\x82\x87\x84", 7)));
       },
       kGoAway, kCompressionError},
      {"data on an idle stream", [](H2Client& c) { c.send(frame(kData, kEndStream, 7, "x")); }, kGoAway, kProtocolError},
      {"data on a closed stream",
       [](H2Client& c) {
         c.send(c.request(1, "GET", "/done", true));
         c.until([](const Frame& f) { return f.stream == 1 && (f.flags & kEndStream); });
         c.send(frame(kData, 0, 1, "late"));
       },
       kGoAway, kStreamClosed},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client c(px.port);
    ASSERT_TRUE(c.ok());
    k.attack(c);
    std::optional<Frame> got;
    if (k.answer == kGoAway) got = c.goAwayThenEnd();
    else got = c.until([](const Frame& f) { return f.type == kRstStream || f.type == kGoAway; });
    ASSERT_TRUE(got) << "no answer";
    EXPECT_EQ(got->type, k.answer);
    if (k.code != ~0u) {
      EXPECT_EQ(got->errorCode(), k.code);
    }
    // Another client is served meanwhile.
    Got g = curlGet(px, "/other-client", {kTok});
    EXPECT_EQ(g.version + " " + g.status, "2 200");
  }
}

// DATA the client sent before it learnt that sentrel had reset the stream is dropped, not taken for
// DATA on a stream the client ended: the connection goes on serving.
TEST(SentrelH2, LateDataOnAStreamSentrelResetIsDropped) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  H2Client c(px.port);
  ASSERT_TRUE(c.ok());
  // Without the token the upload is answered at once, before its body: the stream is reset.
  c.send(frame(kHeaders, kEndHeaders, 1,
               c.block({{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/upload"}})));
  auto reset = c.until([](const Frame& f) { return f.type == kRstStream && f.stream == 1; });
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->errorCode(), kNoError);
  c.send(frame(kData, 0, 1, "late") + c.request(3, "GET", "/after", true));
  auto next = c.until([](const Frame& f) { return (f.stream == 3 && (f.flags & kEndStream)) || f.type == kGoAway; });
  ASSERT_TRUE(next) << "no answer";
  EXPECT_EQ(next->type, kData);
  EXPECT_EQ(next->stream, 3u);
}

// A header list beyond 1 MiB, made from a small block by HPACK references to one large field, is
// refused for its stream alone (431); the connection serves the next stream.
TEST(SentrelH2, HeaderListBeyondTheLimit) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  H2Client c(px.port);
  ASSERT_TRUE(c.ok());
  // The request's fields without the client's table (static indexes and literals), then a literal
  // with incremental indexing that puts the 4,000-byte field into the table (index 62), then 300
  // single bytes 0xbe that each refer to it again.
  auto literal = [](const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
  };
  std::string block = "\x82\x87";  // :method GET, :scheme https
  block += literal(":path", "/big") + literal(":authority", "localhost") + literal("x-sentrel-token", "tok");
  block += std::string("\x40\x05x-big", 7);
  block += "\x7f";  // the value's length, 4000 = 127 + 3873, as a prefix integer
  for (unsigned rest = 4000 - 127;; rest >>= 7) {
    if (rest < 128) {
      block += static_cast<char>(rest);
      break;
    }
    block += static_cast<char>(0x80 | (rest & 0x7f));
  }
  block += std::string(4000, 'v');
  block += std::string(300, '\xbe');
  ASSERT_TRUE(c.send(frame(kHeaders, kEndHeaders | kEndStream, 1, block)));
  auto reply = c.until([](const Frame& f) { return f.stream == 1 && f.type == kHeaders; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(fieldOf(c.decode(*reply), ":status"), "431");
  ASSERT_TRUE(c.send(c.request(3, "GET", "/next", true)));
  auto next = c.until([](const Frame& f) { return f.stream == 3 && f.type == kHeaders; });
  ASSERT_TRUE(next);
  EXPECT_EQ(fieldOf(c.decode(*next), ":status"), "200");
}

// The bytes of the child's reply, as the stand-in sends them for /download.
std::string downloadBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i % (1 << 16)) % 251);
  return s;
}

// Replies reach the client whole and in order however the client opens its windows: streams of
// several sizes on one connection, each stream's window opened on its own. A stream the client gives
// no window holds up none of the others, and, opened later in odd steps, gets every byte of its reply
// (which passed through sentrel in pieces that fit neither the child's reads nor the DATA frames).
TEST(SentrelH2, RepliesWholeAsTheClientOpensEachStreamsWindow) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  H2Client c(px.port);
  ASSERT_TRUE(c.ok());
  struct Case {
    uint32_t stream;
    size_t size;
  };
  // Stream 1 waits; the others cover a short reply, a reply of one DATA frame, one as large as what a
  // stream may hold in sentrel, one just above it, and one of many frames.
  const size_t kHeld = 3 * 1024 * 1024 + 13;
  const Case cases[] = {{1, kHeld}, {3, 1}, {5, 1000}, {7, 16384}, {9, 65536}, {11, 65537}, {13, 500009}};
  // No stream may receive anything until its window is opened; the connection's window is wide.
  std::string start = frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) +
                      u32Frame(kWindowUpdate, 0, 0x40000000);
  for (const Case& k : cases) start += c.request(k.stream, "GET", "/download?n=" + std::to_string(k.size), true);
  ASSERT_TRUE(c.send(start));
  std::map<uint32_t, std::string> got;
  std::set<uint32_t> ended;
  auto read = [&](auto done) {
    return c.until([&](const Frame& f) {
      if (f.type == kData) got[f.stream] += f.payload;
      if (f.type == kData && (f.flags & kEndStream)) ended.insert(f.stream);
      if (f.type == kRstStream && f.errorCode() != kNoError) return true;
      return done();
    });
  };
  // Every stream but the first is given its whole reply's window and ends. (A stream ends with a DATA
  // frame, empty when the reply's bytes went before it, and even that one needs a window above zero.)
  std::string open;
  for (const Case& k : cases)
    if (k.stream != 1) open += u32Frame(kWindowUpdate, k.stream, static_cast<uint32_t>(k.size + 1));
  ASSERT_TRUE(c.send(open));
  auto progress = [&] {
    std::string p;
    for (const auto& [id, bytes] : got) p += " " + std::to_string(id) + ":" + std::to_string(bytes.size());
    return p;
  };
  ASSERT_TRUE(read([&] { return ended.size() == std::size(cases) - 1; })) << "streams did not end:" << progress();
  for (const Case& k : cases) {
    if (k.stream == 1) continue;
    SCOPED_TRACE("stream " + std::to_string(k.stream));
    EXPECT_TRUE(ended.count(k.stream));
    EXPECT_EQ(got[k.stream].size(), k.size);
    EXPECT_TRUE(got[k.stream] == downloadBytes(k.size));
  }
  EXPECT_TRUE(got[1].empty());
  // Stream 1's window opens step by step; each step's bytes arrive before the next step.
  const size_t kStep = 40009;
  for (size_t granted = 0; granted < kHeld;) {
    const size_t step = std::min(kStep, kHeld - granted);
    ASSERT_TRUE(c.send(u32Frame(kWindowUpdate, 1, static_cast<uint32_t>(step))));
    granted += step;
    ASSERT_TRUE(read([&] { return got[1].size() >= granted; })) << "stalled at " << got[1].size();
    ASSERT_EQ(got[1].size(), granted);
  }
  if (!ended.count(1)) {
    ASSERT_TRUE(c.send(u32Frame(kWindowUpdate, 1, 1)));
    ASSERT_TRUE(read([&] { return ended.count(1) > 0; }));
  }
  EXPECT_TRUE(got[1] == downloadBytes(kHeld));
  // The connection serves the next stream.
  ASSERT_TRUE(c.send(c.request(15, "GET", "/download?n=100", true) + u32Frame(kWindowUpdate, 15, 101)));
  ASSERT_TRUE(read([&] { return ended.count(15) > 0; }));
  EXPECT_TRUE(got[15] == downloadBytes(100));
}

// A client that shows no window for a large reply holds one stream, not sentrel's memory; and a
// client that says nothing after the preface is told GOAWAY and closed at the header deadline.
TEST(SentrelH2, ZeroWindowAndSilentClients) {
  TlsProxy px({});
  ASSERT_TRUE(px.ready) << px.proc.err();
  H2Client stalled(px.port);
  ASSERT_TRUE(stalled.ok());
  // SETTINGS_INITIAL_WINDOW_SIZE = 0.
  ASSERT_TRUE(stalled.send(frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) +
                           stalled.request(1, "GET", "/download?n=209715200", true)));
  ASSERT_TRUE(stalled.until([](const Frame& f) { return f.stream == 1 && f.type == kHeaders; }));
  H2Client silent(px.port);
  ASSERT_TRUE(silent.ok());
  Got g = curlGet(px, "/meanwhile", {kTok});
  EXPECT_EQ(g.version + " " + g.status, "2 200");
  // The silent client is told GOAWAY (no error) at the 10 s header deadline, and its connection ends.
  auto bye = silent.goAwayThenEnd();
  ASSERT_TRUE(bye) << "no GOAWAY at the header deadline";
  EXPECT_EQ(bye->errorCode(), kNoError);
  // The stalled download was not read ahead: sentrel's memory stayed far below its 200 MB.
  std::string status = readFile("/proc/" + std::to_string(px.proc.pid()) + "/status");
  auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  if (!kSanitized) {
    EXPECT_LT(std::atol(status.c_str() + at + 6), 20 * 1024) << status;
  }
}

// The shutdown tells an HTTP/2 client with a stream in progress that no new stream will be served
// (GOAWAY, no error), and the stream finishes within the grace.
TEST(SentrelH2, ShutdownSendsGoAwayAndLetsOpenStreamsFinish) {
  // A child that outlives the SIGTERM passed on to it, so that its stream can finish.
  TlsProxy px({}, {"ignore-term", "{child-port}"});
  ASSERT_TRUE(px.ready) << px.proc.err();
  const std::string err = px.proc.err();
  const auto at = err.find("child-port: ");
  ASSERT_NE(at, std::string::npos) << err;
  const int childPort = std::atoi(err.c_str() + at + 12);
  H2Client c(px.port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(c.request(1, "GET", "/stream", true)));
  ASSERT_TRUE(c.until([](const Frame& f) { return f.stream == 1 && f.type == kData; }));
  px.proc.signal(SIGTERM);
  auto away = c.until([](const Frame& f) { return f.type == kGoAway; });
  ASSERT_TRUE(away);
  EXPECT_EQ(away->errorCode(), kNoError);
  // The child lets the stream go on (asked directly: the proxy takes no new connection now).
  EXPECT_EQ(statusOf(get(childPort, "/release")), 200) << px.proc.err();
  std::string rest;
  auto last = c.until([&](const Frame& f) {
    if (f.stream == 1 && f.type == kData) rest += f.payload;
    return f.stream == 1 && (f.flags & kEndStream);
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(rest, "data: second\n\n");
  int st = px.proc.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace sentrel_test
