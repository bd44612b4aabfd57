// sentrel starting up as its users see it: the command line, the banner and the child's environment,
// the listen port, the event loop a host allows, and the session certificate.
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

// Each case runs sentrel to its end, then checks the exit status, the logged error and that
// standard output stayed empty. Status 2 sets a rejected command line apart from a start that
// fails later, for which the tests below expect 1.
TEST(SentrelCli, InvalidArgumentsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    // The beginning of the expected error. The search string has no closing bracket after it, so a
    // longer message still matches.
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
    // WEXITSTATUS means something only after a normal exit, so a run that a signal ended stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(st)) << testing::PrintToString(c.args);
    EXPECT_EQ(WEXITSTATUS(st), 2) << testing::PrintToString(c.args);
    EXPECT_NE(s.err().find("[sentrel] ERROR invalid arguments [error: " + c.log), std::string::npos) << s.err();
    EXPECT_EQ(s.out(), "");
  }
  // Asking for help counts as an argument error in the table above; this second run checks that
  // the usage text reaches standard error as well.
  Sentrel help({"-h"}, baseEnv());
  help.wait();
  EXPECT_NE(help.err().find("Usage of sentrel:\n"), std::string::npos);
  EXPECT_NE(help.err().find("-allow-path value"), std::string::npos);
}

// Both ports are given as 0, so the real numbers have to be read back: the listen port from the
// banner and the child port from the log. The dump child writes its arguments and environment to a
// file, which is then compared with those numbers and with the variables set here.
TEST(SentrelStart, BannerPortSubstitutionAndChildEnvironment) {
  TempDir dir;
  std::string dump = dir.file("dump");
  auto env = baseEnv();
  // Two different homes make the source visible: the child must get HOME from VXF_SERVICE_HOME,
  // not the inherited value.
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
  // Comparing the whole of standard output, not searching it, also proves that nothing but the
  // banner was printed there.
  EXPECT_EQ(s.out(), "Session proxy listening on " + std::to_string(port) + "\n");
  // The banner says nothing about how far the child has come, so the test waits until the dump
  // file has content.
  ASSERT_TRUE(WaitFor([&] { return !readFile(dump).empty(); }));

  std::string err = s.err();
  auto at = err.find("INFO sentrel starting [listen-port: 0, child-port: ");
  ASSERT_NE(at, std::string::npos) << err;
  // 51 is the length of the text searched for above, so atoi starts at the first digit of the
  // child port and stops at the comma after it. Changing that log text means changing this number
  // too.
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
  // One argument holds the placeholder twice, so replacing just the first occurrence would fail
  // here.
  EXPECT_NE(d.find("arg=--bind=127.0.0.1:" + p + "/" + p + "\n"), std::string::npos) << d;
  // The names end in "=", so SENTREL_TOKEN_EXTRA does not match SENTREL_TOKEN. HOME is listed with
  // its inherited value because the variable itself must still be present.
  for (auto gone : {"env=SENTREL_TOKEN=", "env=KV_SESSION_RPC_COOKIE=", "env=KV_SERVER_ADDRESS=",
                    "env=KV_SESSION_SSL_CERT_PATH=", "env=KV_SESSION_SSL_CERT_KEY_PATH=", "env=HOME=/home/inherited"})
    EXPECT_EQ(d.find(gone), std::string::npos) << gone;
  EXPECT_NE(d.find("env=SENTREL_TOKEN_EXTRA=kept\n"), std::string::npos);
  EXPECT_NE(d.find("env=VXF_SERVICE_HOME=/srv/session-home\n"), std::string::npos);
  // The wrapper's order is kept, HOME comes last.
  EXPECT_LT(d.find("env=A_FIRST=1"), d.find("env=PATH="));
  // The text from the last "env=" to the end of the dump must be exactly the HOME line, which
  // proves both its value and its position.
  EXPECT_EQ(d.substr(d.rfind("env=")), "env=HOME=/srv/session-home\n");

  // A prompt child: SIGTERM is passed on, no SIGKILL, status 0.
  s.signal(SIGTERM);
  int st = s.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The earlier copy of the log was taken before the signal, so it has to be fetched again to
  // contain the shutdown messages.
  err = s.err();
  EXPECT_NE(err.find("INFO propagating SIGTERM to child [pid: "), std::string::npos);
  EXPECT_NE(err.find("INFO child stopped after signal; shutting down"), std::string::npos);
  EXPECT_EQ(err.find("SIGKILL"), std::string::npos);
}

// The test occupies a port itself and then asks sentrel to listen on it. The bind error must end
// the start with status 1, before a child is started or a banner printed.
TEST(SentrelStart, BusyListenPort) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  // The port in the address is still zero, so the kernel picks a free one. getsockname then fills
  // it in, in network byte order, hence the ntohs below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);
  Sentrel s({"--listen-port", std::to_string(port), "--", childPath(), "http", "{child-port}"}, baseEnv());
  // The test's socket stays open until sentrel has exited; closing it earlier could free the port
  // and let the start succeed.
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
  // With another program chosen for the run, the executable names expected below would not apply.
  if (programChosen()) GTEST_SKIP() << "the hand-over starts from the built sentrel";
  struct Case {
    std::string refusal;  // how io_uring_setup fails, "none" when it does not
    std::string runs;     // the program that serves
  };
  const std::vector<Case> cases = {{"none", "sentrel"}, {"EPERM", "sentrel-epoll"}, {"ENOSYS", "sentrel-epoll"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The last argument is a launcher placed in front of sentrel: refuse_io_uring receives the
    // wanted failure as its argument and sets the conditions under which sentrel starts.
    Sentrel proc({"--listen-port", "0", "--child-port", "0", "--allow-path", "/api/*", "--", childPath(), "http",
                  "{child-port}"},
                 baseEnv(), {binDir() + "/refuse_io_uring", c.refusal});
    const int port = proc.waitBanner();
    ASSERT_GT(port, 0) << proc.err();
    // The banner can appear before the child answers, so the first request is repeated until it
    // gets 200. The gate checks that follow need no retry.
    ASSERT_TRUE(WaitFor([&] { return statusOf(get(port, "/api/x", {kTok})) == 200; })) << proc.err();
    // The /proc link names the executable that this pid is really running, which is stronger
    // evidence than the log line checked below.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(proc.pid()) + "/exe").filename(), c.runs);
    EXPECT_EQ(statusOf(get(port, "/api/x")), 401);
    EXPECT_EQ(statusOf(get(port, "/other", {kTok})), 403);
    const bool handedOver = proc.err().find("INFO io_uring is not available; starting the epoll build") != std::string::npos;
    // This checks both directions: a refused io_uring must log the hand-over, and the "none" case
    // must not.
    EXPECT_EQ(handedOver, c.refusal != "none") << proc.err();
    // One banner in total, so a hand-over must not announce the port a second time.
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
  // Copied by itself into an empty directory, sentrel has no sentrel-epoll next to it. The error
  // expected below names that directory, so the epoll build is looked for beside the running
  // executable.
  std::filesystem::copy_file(binDir() + "/sentrel", alone.file("sentrel"));
  std::filesystem::permissions(alone.file("sentrel"), std::filesystem::perms::owner_all);
  Sentrel proc({"--listen-port", "0", "--", childPath(), "http", "{child-port}"}, baseEnv(),
               {binDir() + "/refuse_io_uring", "EPERM"}, alone.file("sentrel"));
  const int st = proc.wait();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // The message carries two separate causes: EPERM from the refused io_uring, and the missing file
  // from the attempt to start the epoll build.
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
  // The two paths use the two spellings of a variable, $NAME and ${NAME}, and both must be
  // expanded for the pair to load.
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
    // With -k curl accepts the test certificate without verifying it, and -w prints the status
    // code alone, so the output can be compared with "200" directly.
    shell("curl -sk -o /dev/null -w '%{http_code}' -H '" + kTok + "' https://127.0.0.1:" + p + "/", &out);
    return out == "200";
  }));
  // TLS 1.1 is refused even when the client offers it with every cipher; 1.2 is accepted (ALPN:
  // see the HTTP/2 tests).
  std::string s11, s12;
  // SECLEVEL=0 lowers OpenSSL's own limits so that the client is willing to offer TLS 1.1.
  // Otherwise the client could give up first and the test would say nothing about the server.
  int rc11 = shell("openssl s_client -connect 127.0.0.1:" + p +
                       " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' </dev/null 2>&1",
                   &s11);
  EXPECT_NE(rc11, 0) << s11;
  // The server itself refused the version (the client did offer it).
  EXPECT_NE(s11.find("alert protocol version"), std::string::npos) << s11;
  EXPECT_NE(s11.find("Cipher is (NONE)"), std::string::npos);
  // Empty input makes s_client finish after the handshake. The client offers both h2 and http/1.1,
  // and the server must choose h2.
  int rc12 = shell("openssl s_client -connect 127.0.0.1:" + p + " -tls1_2 -alpn h2,http/1.1 </dev/null 2>&1", &s12);
  EXPECT_EQ(rc12, 0) << s12;
  EXPECT_NE(s12.find("ALPN protocol: h2"), std::string::npos) << s12;
}

// One case gives a certificate without its key, the other pairs certificate a with the key of b.
// Both must stop the start with status 1 before a child runs, with a message naming the variables
// involved.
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
    // insert keeps entries that already exist, so a case's variables take effect only while
    // baseEnv does not set the same names.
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
