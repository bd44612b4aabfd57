/*
 * Runs programs for the tests and reports what they wrote and how they ended. SpawnWithPipes
 * starts a child with a pipe on each standard stream and hands the parent's ends to its caller,
 * which must close them and reap the process; Collect and RunAndKill do so. StartUser instead
 * captures nothing and waits until /proc shows the program running, and its pid is later given to
 * StopUser. The remaining helpers scan /proc for processes that carry a given argument.
 */
#include "tests/liftwell/run_binary.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace testing_support {

std::string BinPath(const std::string& name) { return std::string(BIN_DIR) + "/" + name; }

namespace {

// The test's own environment with `env` entries ("NAME=value") added or replacing theirs.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    // Keyed by the text before '=', so "A=2" from the caller replaces an inherited "A=1" and the
    // child gets one entry per name.
    vars[s.substr(0, s.find('='))] = s;
  }
  for (const auto& s : env) vars[s.substr(0, s.find('='))] = s;
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(std::move(entry));
  return out;
}

}  // namespace

Spawned SpawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold the write
  // end of its own input and never see it finish.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  base::ProcessSpec spec{.argv = argv, .env = EnvironmentWith(env)};
  spec.stdin_fd = in[0];
  spec.stdout_mode = base::Output::kFd;
  spec.stdout_fd = out[1];
  spec.stderr_mode = base::Output::kFd;
  spec.stderr_fd = err[1];
  auto child = base::StartProcess(spec);
  // The child's ends must be closed here, or reading its output would never reach the end while
  // this process still held a write end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!child) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("spawn " + argv[0] + ": " + child.error().message());
  }
  Spawned sp;
  sp.pid = child->pid;
  sp.in = in[1];
  sp.out = out[0];
  sp.err = err[0];
  return sp;
}

namespace {

// Feeds the input, collects both outputs (a stream in `unread` is closed at once, as by a reader that
// has gone) and reaps the process.
RunResult Collect(Spawned sp, const std::string& stdin_text, int unread) {
  const pid_t pid = sp.pid;

  RunResult r;
  size_t written = 0;
  int in_fd = sp.in;
  // No input means end of file at once; -1 marks a closed descriptor from here on.
  if (stdin_text.empty()) close(in_fd), in_fd = -1;
  int fds[2] = {sp.out, sp.err};
  if (unread == 1 || unread == 2) close(fds[unread - 1]), fds[unread - 1] = -1;
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[65536];
  // Runs until both outputs reach their end, not until the process exits, so a background child
  // that keeps an output open prolongs it.
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd p[3];
    int n = 0;
    // Maps a poll slot to its stream, since closed ones are skipped: with stdout gone, stderr
    // takes slot 0 and idx[0] is 1.
    int idx[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) idx[n] = i, p[n++] = {fds[i], POLLIN, 0};
    }
    if (in_fd >= 0) idx[n] = 2, p[n++] = {in_fd, POLLOUT, 0};
    // After EINTR every revents is still 0, so the pass does nothing and the set is rebuilt.
    if (poll(p, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte gives the child its end of input.
        if (w < 0 || written == stdin_text.size()) close(in_fd), in_fd = -1;
        continue;
      }
      int i = idx[k];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  // Still open when the child closed its outputs before taking all the input.
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

RunResult RunBinary(const std::vector<std::string>& argv, const std::string& stdin_text,
                    const std::vector<std::string>& env) {
  return Collect(SpawnWithPipes(argv, env), stdin_text, 0);
}

pid_t StartUser(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
                const std::string& mapped) {
  auto child = base::StartProcess(base::ProcessSpec{.argv = argv, .env = EnvironmentWith(env), .dir = dir});
  if (!child) throw std::runtime_error("start " + argv[0] + ": " + child.error().message());
  const pid_t pid = child->pid;
  // The exe link in /proc holds a resolved path, so a symlink in argv[0] must be resolved before
  // comparing.
  char* real = realpath(argv[0].c_str(), nullptr);
  const std::string program = real != nullptr ? real : argv[0];
  free(real);
  const std::string proc = "/proc/" + std::to_string(pid);
  // 2000 tries 5 ms apart give the program about ten seconds.
  for (int i = 0; i < 2000; ++i) {
    char buf[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf);
    bool ready = n > 0 && std::string(buf, static_cast<size_t>(n)) == program;
    if (ready && !mapped.empty()) {
      int fd = open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
      std::string maps;
      for (ssize_t got; fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0;) maps.append(buf, static_cast<size_t>(got));
      if (fd >= 0) close(fd);
      // If the maps could not be read the text is empty, which counts as not ready yet.
      ready = maps.find(mapped) != std::string::npos;
    }
    if (ready) return pid;
    usleep(5000);
  }
  // Kills and reaps first, because the caller gets no pid once this throws.
  StopUser(pid);
  throw std::runtime_error("process did not start: " + argv[0]);
}

void StopUser(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

RunResult RunWithoutReader(const std::vector<std::string>& argv, int stream, const std::vector<std::string>& env) {
  return Collect(SpawnWithPipes(argv, env), "", stream);
}

void RunAndKill(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::microseconds delay) {
  Spawned sp = SpawnWithPipes(argv, env);
  close(sp.in);
  std::this_thread::sleep_for(delay);
  // A child that has already exited keeps its pid until waitpid, so this cannot hit another
  // process.
  kill(sp.pid, SIGKILL);
  waitpid(sp.pid, nullptr, 0);
  close(sp.out);
  close(sp.err);
}

namespace {

// True when /proc/<pid>/stat says the process is a zombie, or it is gone already.
bool Ended(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain ')', so the last one counts: in "12 (a) b)
  // Z" it is at 8 and the state at 10.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

std::vector<pid_t> ProcessesWithArgument(const std::string& word) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/cmdline");
    std::string arg;
    bool has = false;
    while (!has && std::getline(in, arg, '\0')) has = arg == word;
    // The process may have ended since its arguments were read.
    if (has && !Ended(name)) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

bool AwaitNoProcessWithArgument(const std::string& word) {
  return testsupport::WaitFor([&] { return ProcessesWithArgument(word).empty(); });
}

}  // namespace testing_support
