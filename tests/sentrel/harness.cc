/*
 * Starts the program under test, talks to it over loopback and inspects what it left in files and
 * in /proc. A Sentrel object sends the program's output to scratch files, so waitBanner and
 * waitLog simply reread those files until the wanted text shows up. The port from waitBanner goes
 * to get or rawHttp, which build on connectTo, sendAll and readAll, and the response text goes on
 * to statusOf, bodyOf and headerOf. Failures come back as plain values such as -1, 0 or an empty
 * string, which the caller has to check.
 */
#include "tests/sentrel/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"

namespace sentrel_test {

std::string binDir() { return BIN_DIR; }
std::string childPath() { return std::string(BIN_DIR) + "/sentrel_child"; }

size_t openFdsOf(pid_t pid) {
  size_t n = 0;
  // Throws when the process has no /proc entry. Asked about the calling process, the count
  // includes the descriptor this iteration itself holds open.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) n++;
  return n;
}

bool programChosen() {
  const char* p = std::getenv("SENTREL_PROGRAM");
  // A variable that is set but empty counts as unset.
  return p && *p;
}
std::string sentrelProgram() { return programChosen() ? std::getenv("SENTREL_PROGRAM") : binDir() + "/sentrel"; }

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string; the /proc helpers below rely on that
  // for processes that have just ended.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

Sentrel::Sentrel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& launcher, const std::string& program) {
  std::vector<std::string> argv = launcher;
  argv.push_back(program.empty() ? sentrelProgram() : program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  base::ProcessSpec spec{.argv = argv, .env = envs};
  const int out = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  spec.stdout_mode = base::Output::kFd;
  spec.stdout_fd = out;
  spec.stderr_mode = base::Output::kFd;
  spec.stderr_fd = err;
  // Without both output files nothing is started: pid_ stays -1 and the destructor has nothing to
  // stop.
  if (out >= 0 && err >= 0) {
    if (auto child = base::StartProcess(spec)) pid_ = child->pid;
  }
  // The parent's copies are no longer needed, as out() and err() reopen the files by path.
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

Sentrel::~Sentrel() {
  if (pid_ > 0 && !reaped_) {
    // A graceful stop takes the child down too; SIGKILL only if that hangs.
    ::kill(pid_, SIGTERM);
    if (wait(10s) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

int Sentrel::waitBanner() {
  int port = -1;
  WaitFor([&] {
    std::string o = out();
    auto at = o.find("Session proxy listening on ");
    // The file may be read while the line is half written, so the newline is required first;
    // otherwise port 43210 could be taken as 432. The 27 below is the length of the searched text,
    // which puts atoi on the first digit.
    if (at == std::string::npos || o.find('\n', at) == std::string::npos) return false;
    port = std::atoi(o.c_str() + at + 27);
    return true;
  });
  return port;
}

bool Sentrel::waitLog(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor([&] { return err().find(text) != std::string::npos; }, limit);
}

void Sentrel::signal(int sig) { ::kill(pid_, sig); }

int Sentrel::wait(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so the first status is kept and later calls, the
  // destructor's included, answer from it.
  if (reaped_) return status_;
  bool done = WaitFor(
      [&] {
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        // With WNOHANG the call returns 0 while the process still runs, and the polling goes on.
        if (r == pid_) {
          status_ = st;
          reaped_ = true;
        }
        return reaped_;
      },
      limit);
  // The status is still encoded: an exit code of 3 comes back as 768, so callers need WIFEXITED
  // and WEXITSTATUS.
  return done ? status_ : -1;
}

std::map<std::string, std::string> baseEnv(const std::string& token) {
  std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  // An empty token leaves the variable out altogether instead of setting it empty; Proxy tests for
  // its presence to choose the header it sends.
  if (!token.empty()) env["SENTREL_TOKEN"] = token;
  return env;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test process. A send may take only part of the data, hence the offset.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The peer's close, an error and the receive time-out all end the loop alike, so a silent peer
    // yields what had arrived so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readUntil(int fd, const std::string& marker) {
  std::string out;
  char buf[4096];
  // Searching all that was gathered, not just the last chunk, finds a marker split across two
  // reads.
  while (out.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string rawHttp(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, request);
  std::string r = readAll(fd);
  ::close(fd);
  return r;
}

std::string get(int port, const std::string& target, const std::vector<std::string>& headers,
                const std::string& method) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: browser.example\r\nConnection: close\r\n";
  for (auto& h : headers) req += h + "\r\n";
  return rawHttp(port, req + "\r\n");
}

int statusOf(const std::string& response) {
  // "HTTP/1.1 " takes 9 characters and the code 3 more, so anything under 12 holds no full status
  // and gives 0.
  if (response.size() < 12) return 0;
  return std::atoi(response.c_str() + 9);
}

std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string headerOf(const std::string& response, const std::string& name) {
  std::string head = response.substr(0, response.find("\r\n\r\n"));
  std::string lname = name;
  std::transform(lname.begin(), lname.end(), lname.begin(), ::tolower);
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // Skips lines without a colon, such as "HTTP/1.1 200 OK".
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    if (k == lname) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      return v;
    }
  }
  return "";
}

Certs::Certs() {
  for (auto name : {"a", "b"})
    shell(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                      "/CN=localhost -keyout ") +
          dir.file(std::string(name) + "-key.pem") + " -out " + dir.file(std::string(name) + "-cert.pem") +
          " 2>/dev/null");
}

int shell(const std::string& cmd, std::string* out) {
  base::ProcessSpec spec{.argv = {"/bin/sh", "-c", cmd}};
  spec.stdout_mode = base::Output::kCapture;
  spec.stderr_mode = base::Output::kInherit;
  auto r = base::RunProcess(spec);
  if (out) *out = r ? r->out : "";
  // A command that could not be run and one ended by a signal both give -1.
  return r && r->signal == 0 ? r->exit_code : -1;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Resumes after the whole match, so overlaps are not counted: "aa" occurs once in "aaa". The
  // needle must not be empty, or the search would never advance.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) n++;
  return n;
}

std::vector<ProcStat> processes() {
  std::vector<ProcStat> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    // The name stands in parentheses and may itself contain spaces or parentheses, so it ends at
    // the last one: "42 (a) b) S 1 42" gives the name "a) b", state S, parent 1 and group 42.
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

bool running(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // The state letter follows ") ", two characters past the parenthesis. An ended and reaped
  // process has no stat file, reads as empty and counts as not running.
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// The kernel cuts process names to 15 characters; "sentrel-keeper" has 14, so the exact comparison
// works.
pid_t keeperOf(pid_t sentrel) {
  for (const auto& p : processes())
    if (p.ppid == sentrel && p.comm == "sentrel-keeper") return p.pid;
  return 0;
}

std::vector<pid_t> runningIn(pid_t pgrp) {
  std::vector<pid_t> out;
  for (const auto& p : processes())
    if (p.pgrp == pgrp && p.state != 'Z') out.push_back(p.pid);
  return out;
}

// Builds one final text frame: 0x81, the length with the mask bit, four mask bytes, then the text
// XORed with the mask in turn. "hi" becomes 81 82 11 22 33 44 79 4b. The text may be at most 125
// bytes, because larger values of the length byte announce an extended length field.
std::string clientFrame(const std::string& text) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | text.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); i++) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

}  // namespace sentrel_test
