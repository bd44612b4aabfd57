#include "base/process.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "base/tempfile.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace base {
namespace {

TEST(ProcessTest, CapturesOutputAndStatusSeparately) {
  ProcessSpec spec{.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}};
  spec.stdout_mode = Output::kCapture;
  spec.stderr_mode = Output::kCapture;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->Success());
  EXPECT_EQ(r->ExitError().message(), "exit status 3");
}

TEST(ProcessTest, StdinIsTheNullDeviceAndEnvironmentIsAsGiven) {
  ProcessSpec spec{.argv = {"sh", "-c", "cat; echo \"[$FOO][$HOME]\""}, .env = std::vector<std::string>{"FOO=bar"}};
  spec.stdout_mode = Output::kCapture;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[bar][]\n");
  EXPECT_TRUE(r->Success());
}

TEST(ProcessTest, SignalEndsAreReported) {
  ProcessSpec spec{.argv = {"sh", "-c", "kill -KILL $$"}};
  auto r = RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->ExitError().message(), "signal: killed");
}

TEST(ProcessTest, StartFailures) {
  auto missing = RunProcess({.argv = {"no-such-program-xyz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  auto not_exec = RunProcess({.argv = {"/tmp"}});  // a directory cannot run
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().message(), "fork/exec /tmp: permission denied");
}

TEST(ProcessTest, StopTokenEndsTheChildEvenWhenItIgnoresTerm) {
  // The stop is requested once the child says it ignores TERM and waits, so that it is the running
  // child that is ended, not the start that is skipped.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  std::stop_source src;
  ProcessSpec spec{.argv = {"sh", "-c", "trap '' TERM; sleep 30 & echo ready; wait; sleep 30"},
                   .kill_grace = std::chrono::milliseconds(200)};
  spec.stdout_mode = Output::kFd;
  spec.stdout_fd = ready[1];
  std::thread t([&] {
    char line[7] = {};
    struct pollfd p {ready[0], POLLIN, 0};
    // Bounded as a guard only: without the line the test fails below.
    if (::poll(&p, 1, 10000) == 1) {
      EXPECT_EQ(::read(ready[0], line, 6), 6);
    }
    EXPECT_STREQ(line, "ready\n");
    src.request_stop();
  });
  auto r = RunProcess(spec, src.get_token());
  t.join();
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrStopped()));
}

TEST(ProcessTest, BlockedSignalsAreNotInherited) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  ProcessSpec spec{.argv = {"sh", "-c", "kill -TERM $$; sleep 5"}};
  auto r = RunProcess(spec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGTERM);
}

// Waits (bounded, as a guard only) until the started child has ended, through its pidfd.
std::optional<ProcessResult> awaitEnd(ChildProcess& c) {
  for (int i = 0; i < 200; i++) {
    if (auto r = TryReap(c)) return r;
    struct pollfd p {c.pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return std::nullopt;
}

TEST(ProcessTest, StartedChildIsSignalledAndReapedThroughItsPidfd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A descriptor without close-on-exec stays ours all the same.
  int stray = ::open("/dev/null", O_RDONLY);
  ProcessSpec spec{.argv = {"sh", "-c", "echo \"[$FOO]\"; ls /proc/self/fd; exec sleep 30"},
                   .env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"}};
  spec.stdout_mode = Output::kFd;
  spec.stdout_fd = fds[1];
  spec.die_with_parent = true;
  auto c = StartProcess(spec);
  ::close(fds[1]);
  ASSERT_TRUE(c) << c.error().message();
  std::string out;
  char buf[256];
  while (out.find("\n", out.find("]\n") + 2) == std::string::npos) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(out.substr(0, 6), "[bar]\n");
  EXPECT_EQ(out.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << out;
  EXPECT_FALSE(TryReap(*c));
  SignalProcess(*c, SIGTERM);
  auto end = awaitEnd(*c);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGTERM);
  ::close(fds[0]);
  ::close(stray);
}

TEST(ProcessTest, StartedChildDiesWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto c = StartProcess(ProcessSpec{.argv = {"sleep", "30"}, .die_with_parent = true});
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  auto end = awaitEnd(*child);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
}

// A process that has ended: gone, or a zombie nobody has reaped yet.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits until `pid` has ended (bounded, as a guard only); false if it still runs.
bool awaitEnded(pid_t pid) {
  for (int i = 0; i < 1000 && !hasEnded(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return hasEnded(pid);
}

// The number written to `path` once it holds a whole line (bounded wait), or -1.
pid_t awaitPidFile(const std::string& path) {
  for (int i = 0; i < 1000; i++) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !in.eof()) return static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// A private directory for a file the leftover of a program writes its process id into.
struct PidDir {
  PidDir() : dir(MakeTempDir("", "process-test-*").value()), pidFile(dir + "/leftover.pid") {}
  ~PidDir() { (void)RemoveAll(dir); }
  std::string dir, pidFile;
};

// A program that leaves a process behind holding its output pipes: its output is what it wrote before
// it exited, taken at once (never waiting for the pipes to close), and the leftover is ended, first
// with SIGTERM, then with SIGKILL when it ignores that.
TEST(ProcessTest, GroupOutputIsTakenWhenTheProgramExitsAndItsLeftoversAreEnded) {
  PidDir scratch;
  const std::string& pidFile = scratch.pidFile;
  struct Case {
    const char* name;
    std::string leftover;  // a shell command whose last program runs in the background
  } cases[] = {
      {"ends on SIGTERM", "sleep 600"},
      // Ignored before the fork, so the leftover ignores it from its first moment.
      {"ignores SIGTERM", "trap '' TERM; sleep 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec{.argv = {"sh", "-c", c.leftover + " & echo $! > " + pidFile + "; echo out; echo err >&2; exit 3"},
                     .kill_grace = std::chrono::milliseconds(200)};
    spec.stdout_mode = Output::kCapture;
    spec.stderr_mode = Output::kCapture;
    spec.own_group = true;
    auto r = RunProcess(spec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_code, 3);
    const pid_t leftover = awaitPidFile(pidFile);
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(awaitEnded(leftover));
    ::unlink(pidFile.c_str());
  }
}

TEST(ProcessTest, StopTokenEndsTheWholeGroup) {
  PidDir scratch;
  const std::string& pidFile = scratch.pidFile;
  std::stop_source src;
  ProcessSpec spec{.argv = {"sh", "-c", "sleep 600 & echo $! > " + pidFile + "; exec sleep 600"},
                   .kill_grace = std::chrono::milliseconds(200)};
  spec.stdout_mode = Output::kCapture;
  spec.own_group = true;
  pid_t leftover = -1;
  std::thread t([&] {
    leftover = awaitPidFile(pidFile);
    src.request_stop();
  });
  auto r = RunProcess(spec, src.get_token());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrStopped()));
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(awaitEnded(leftover));
}

// A program that does not end in time is ended as a stop would end it, its whole group with it, and the
// failure says that the time limit did it.
TEST(ProcessTest, TimeLimitEndsTheWholeGroup) {
  PidDir scratch;
  ProcessSpec spec{.argv = {"sh", "-c", "trap '' TERM; sleep 600 & echo $! > " + scratch.pidFile + "; wait"},
                   .kill_grace = std::chrono::milliseconds(100)};
  spec.own_group = true;
  // Ample for the shell to start the leftover, which this test wants to see ended.
  spec.time_limit = std::chrono::seconds(1);
  auto r = RunProcess(spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTimeLimit())) << r.error().message();
  EXPECT_FALSE(errors::Is(r.error(), ErrStopped()));
  const pid_t leftover = awaitPidFile(scratch.pidFile);
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(awaitEnded(leftover));

  // A program that ends in time is not affected.
  ProcessSpec quick{.argv = {"sh", "-c", "echo done"}};
  quick.stdout_mode = Output::kCapture;
  quick.time_limit = std::chrono::seconds(60);
  auto done = RunProcess(quick);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "done\n");
}

TEST(ProcessTest, AGroupsProgramLeadsItAndInheritsNoOtherDescriptor) {
  // Without close-on-exec, and far above what ls opens for itself.
  const int null = ::open("/dev/null", O_RDONLY);
  const int stray = ::fcntl(null, F_DUPFD, 100);
  ::close(null);
  ProcessSpec spec{.argv = {"sh", "-c", "read -r _ _ _ _ pgid _ < /proc/$$/stat; echo $pgid $$; ls /proc/self/fd"}};
  spec.stdout_mode = Output::kCapture;
  spec.own_group = true;
  auto r = RunProcess(spec);
  ::close(stray);
  ASSERT_TRUE(r) << r.error().message();
  std::istringstream lines(r->out);
  std::string pgid, pid;
  lines >> pgid >> pid;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(std::to_string(::getpgrp()), pgid);
  EXPECT_EQ(r->out.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << r->out;
}

// A supervisor can put the programs it starts into one group of its own, to end them all at once.
TEST(ProcessTest, StartedChildJoinsTheGroupAsked) {
  for (bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "not supervised");
    auto leader = StartProcess(ProcessSpec{.argv = {"sleep", "30"}, .die_with_parent = supervised, .process_group = 0});
    ASSERT_TRUE(leader) << leader.error().message();
    EXPECT_EQ(::getpgid(leader->pid), leader->pid);
    auto member =
        StartProcess(ProcessSpec{.argv = {"sleep", "30"}, .die_with_parent = supervised, .process_group = leader->pid});
    ASSERT_TRUE(member) << member.error().message();
    EXPECT_EQ(::getpgid(member->pid), leader->pid);
    auto unchanged = StartProcess(ProcessSpec{.argv = {"sleep", "30"}, .die_with_parent = supervised});
    ASSERT_TRUE(unchanged) << unchanged.error().message();
    EXPECT_EQ(::getpgid(unchanged->pid), ::getpgrp());
    for (ChildProcess* c : {&*leader, &*member, &*unchanged}) {
      SignalProcess(*c, SIGKILL);
      EXPECT_TRUE(awaitEnd(*c));
    }
    // A group that does not exist in this session cannot be joined: the start fails.
    auto stranger =
        StartProcess(ProcessSpec{.argv = {"sleep", "30"}, .die_with_parent = supervised, .process_group = leader->pid});
    EXPECT_FALSE(stranger);
  }
}

TEST(ProcessTest, StartFailureNamesTheProgram) {
  for (bool supervised : {false, true}) {
    auto missing = StartProcess(ProcessSpec{.argv = {"no-such-program-base-test"}, .die_with_parent = supervised});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-base-test\": executable file not found in $PATH");
    auto notExec = StartProcess(ProcessSpec{.argv = {"/dev/null"}, .die_with_parent = supervised});
    ASSERT_FALSE(notExec);
    EXPECT_EQ(notExec.error().message(), "fork/exec /dev/null: permission denied") << supervised;
  }
}

}  // namespace
}  // namespace base
