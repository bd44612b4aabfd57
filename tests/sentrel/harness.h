// Helpers for sentrel's tests: a private temporary directory, the sentrel binary (or `run`) as a
// process with its output in files, sentrel in front of the stand-in child ready to serve, raw HTTP and
// WebSocket frames over loopback, waiting for log lines, and the processes /proc lists.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/support/wait_for.h"

namespace sentrel_test {

using namespace std::chrono_literals;

/// The token header of a usual start (baseEnv's token).
inline const std::string kTok = "X-Sentrel-Token: tok";

// Under the sanitizers the allocator keeps freed memory in quarantine and beside its shadow, so the
// resident size says nothing about sentrel's own; and their runtime needs descriptors of its own for
// its checks, so it reports falsely once they run out. Those checks run in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

/// The descriptors process `pid` has open.
size_t openFdsOf(pid_t pid);

std::string binDir();
std::string childPath();  // the stand-in child program
/// The sentrel program under test: $SENTREL_PROGRAM when set (the suite runs once more on
/// sentrel-epoll that way), else the built sentrel.
std::string sentrelProgram();
/// True when the suite runs on another program than the built sentrel.
bool programChosen();

/// The scratch directory, with the name of a file in it.
class TempDir : public testsupport::ScratchDir {
 public:
  TempDir() : ScratchDir("sentrel-test-*") {}
  std::string file(const std::string& name) const { return path() + "/" + name; }
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

using testsupport::WaitFor;

/// The sentrel binary started with `args` and exactly the environment `env`. `launcher`, when given,
/// is started instead, with the program's path and `args` after its own arguments; `program` replaces
/// the built binary.
class Sentrel {
 public:
  Sentrel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& launcher = {}, const std::string& program = "");
  ~Sentrel();
  std::string out() const { return readFile(dir_.file("out")); }
  std::string err() const { return readFile(dir_.file("err")); }
  /// The port of the banner, or -1 when none appeared.
  int waitBanner();
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 20s);
  void signal(int sig);
  /// The raw wait status, or -1 when the process did not end in time.
  int wait(std::chrono::milliseconds limit = 20s);
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

/// The environment of a usual start: PATH, and the token when given.
std::map<std::string, std::string> baseEnv(const std::string& token = "tok");

/// A connected TCP socket to 127.0.0.1:port (with 20 s time-outs on receiving and sending), or -1.
int connectTo(int port);
bool sendAll(int fd, const std::string& data);
/// Everything until the peer closes.
std::string readAll(int fd);
/// Reads until `marker` has arrived; returns what was read (without consuming beyond one recv).
std::string readUntil(int fd, const std::string& marker);

/// Sends one request (it should say "Connection: close") and returns the whole response.
std::string rawHttp(int port, const std::string& request);
/// GET with the headers given, Connection: close.
std::string get(int port, const std::string& target, const std::vector<std::string>& headers = {},
                const std::string& method = "GET");

int statusOf(const std::string& response);
std::string bodyOf(const std::string& response);
/// The value of a response header (first, case-insensitive), "" when absent.
std::string headerOf(const std::string& response, const std::string& name);

/// Two self-signed key pairs for localhost: a-cert.pem/a-key.pem and b-cert.pem/b-key.pem in `dir`.
struct Certs {
  Certs();
  TempDir dir;
};

/// Runs a shell command, returns its exit status and standard output.
int shell(const std::string& cmd, std::string* out = nullptr);

/// Number of occurrences of `needle` in `hay`.
size_t count(const std::string& hay, const std::string& needle);

// What /proc says of a process: its name, state, parent and process group.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

/// Every process on the machine, as /proc lists them.
std::vector<ProcStat> processes();
/// True while `pid` runs (a zombie nobody reaped has ended).
bool running(pid_t pid);
/// sentrel's keeper (its child of that name), or 0.
pid_t keeperOf(pid_t sentrel);
/// The processes of process group `pgrp` that still run (zombies have ended).
std::vector<pid_t> runningIn(pid_t pgrp);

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

/// A minimal WebSocket client frame: text, masked as clients must.
std::string clientFrame(const std::string& text);

}  // namespace sentrel_test
