// cdn_standin: serves a directory tree as the CDN does, for the demo, manual runs and benchmarks.
//
//   cdn_standin --root DIR [--tls] [--host 127.0.0.1] [--port 0]
//
// Once listening it prints one line on standard output and flushes it:
//   ready url=http://127.0.0.1:PORT
//   ready url=https://127.0.0.1:PORT ca_file=/tmp/test-server-tls-XXXXXX/ca.pem
// and serves until SIGINT or SIGTERM, then removes its certificate files and exits with status 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/cdn_standin.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: cdn_standin --root DIR [--tls] [--host ADDRESS] [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::CdnStandin::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      options.tls = true;
    } else if ((a == "--root" || a == "--host" || a == "--port") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--root") options.root = v;
      if (a == "--host") options.host = v;
      if (a == "--port") {
        try {
          options.port = std::stoi(v);
        } catch (...) {
          return Usage();
        }
      }
    } else {
      return Usage();
    }
  }
  if (options.root.empty()) return Usage();

  // The signals are waited for on this thread; the server's threads must not take them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cdn = testsupport::CdnStandin::Start(options);
  if (!cdn) {
    std::fprintf(stderr, "cdn_standin: %s\n", cdn.error().message().c_str());
    return 1;
  }
  std::string line = "ready url=" + (*cdn)->Url();
  if (options.tls) line += " ca_file=" + (*cdn)->CaFile();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*cdn)->Stop();
  return 0;
}
