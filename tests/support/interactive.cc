/*
 * Drives a child process through three pipes. Pump is the one place that reads its output: it
 * moves what is ready into result_ and marks a pipe -1 when it ends, and the waiting methods loop
 * on it until their condition holds. Finish reaps the process; the destructor kills it first if
 * that has not happened.
 */
#include "tests/support/interactive.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

Interactive::Interactive(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  testing_support::Spawned sp = testing_support::SpawnWithPipes(argv, env);
  pid_ = sp.pid;
  in_ = sp.in;
  out_ = sp.out;
  err_ = sp.err;
}

Interactive::~Interactive() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Finish();
  }
}

void Interactive::Pump(int timeout_ms) {
  // Both pipes are polled together, so a program that fills standard error does not block while
  // the test waits for standard output.
  struct pollfd p[2];
  int n = 0;
  if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
  if (n == 0) return;
  if (poll(p, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  char buf[65536];
  for (int k = 0; k < n; ++k) {
    if (!p[k].revents) continue;
    bool is_out = p[k].fd == out_;
    ssize_t got = read(p[k].fd, buf, sizeof buf);
    if (got > 0) {
      (is_out ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
    } else {
      close(p[k].fd);
      (is_out ? out_ : err_) = -1;
    }
  }
}

bool Interactive::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches everything collected since the start, so text that appeared earlier matches at once.
  while (result_.out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || (out_ < 0 && err_ < 0)) return false;
    Pump(50);
  }
  return true;
}

bool Interactive::WaitForEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_ >= 0 || err_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Pump(50);
  }
  return true;
}

void Interactive::Write(const std::string& text) {
  // Does nothing once the input is closed; a short write throws.
  if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("write to the program's input");
  }
}

void Interactive::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Interactive::Signal(int sig) { kill(pid_, sig); }

testing_support::RunResult Interactive::Finish() {
  CloseInput();
  while (out_ >= 0 || err_ >= 0) Pump(-1);
  int status = 0;
  // Waiting comes after draining, since a program stuck on a full pipe would not exit.
  if (pid_ > 0) waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

}  // namespace testsupport
