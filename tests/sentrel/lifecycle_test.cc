// sentrel's child and session over time: restarts and giving up, leftovers of earlier runs, and
// shutdown on a signal or when sentrel itself is killed, with nothing left behind.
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

}  // namespace
}  // namespace sentrel_test
