#include "base/interrupt.h"

#include <atomic>
#include <mutex>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace base {
namespace {

std::stop_source& Source() {
  static std::stop_source source;
  return source;
}
std::atomic<int> g_signal{0};

void DieBy(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);  // not reached: the default action ends the process
}

}  // namespace

void InstallInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    // Writes to a closed pipe fail with EPIPE instead of ending the process mid-work; the writers of
    // standard output and error turn that into an interrupt (InterruptForBrokenPipe).
    ::signal(SIGPIPE, SIG_IGN);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    (void)Source();
    std::thread([set] {
      for (;;) {
        int signo = 0;
        if (::sigwait(&set, &signo) != 0) continue;
        int expected = 0;
        if (g_signal.compare_exchange_strong(expected, signo)) {
          Source().request_stop();  // the command unwinds and removes what it made
        } else {
          DieBy(signo);  // a second signal while cleaning up: stop at once
        }
      }
    }).detach();
  });
}

const errors::Error& ErrInterrupted() {
  static const errors::Error err = errors::New("interrupted");
  return err;
}

std::stop_token InterruptToken() { return Source().get_token(); }

void InterruptForBrokenPipe() {
  int expected = 0;
  if (g_signal.compare_exchange_strong(expected, SIGPIPE)) Source().request_stop();
}

int InterruptSignal() { return g_signal.load(); }

void ReraiseIfInterrupted() {
  int signo = g_signal.load();
  if (signo != 0) DieBy(signo);
}

}  // namespace base
