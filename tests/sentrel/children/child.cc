// The stand-in child that sentrel's tests supervise. One program, several behaviours:
//
//   sentrel_child http <port>            HTTP/1.1 server on 127.0.0.1:<port> (routes below)
//   sentrel_child exit <code>            exits at once with <code>
//   sentrel_child ignore-term <port>     ignores SIGTERM, serves HTTP like "http"
//   sentrel_child dump <file> [args...]  writes its argv and environment to <file>, then waits
//   sentrel_child runs <file> <n> <ms>   counts its starts in <file>; start number <n> lives <ms>
//                                        milliseconds, every other start exits at once
//
// HTTP routes: /upload reads the body and answers "bytes=<n> sum=<s>"; /download?n=<n> sends n
// bytes of a fixed pattern; /stream sends one chunk, then the next only after /release was
// requested; /ws answers a WebSocket upgrade, greets, and echoes text frames; /close-delimited
// answers without a length and closes; /vanish reads the request, counts it and closes without an
// answer, /count answers that count; /unasked answers, then writes an answer nobody asked for on the
// same connection a moment later, /unasked-sent says whether it has; /big-header?n=<n> answers with
// a header of n bytes; everything else answers with the request head it got.
// Plain sockets and one thread per connection: the stand-in must be simple, not fast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::atomic<int> vanished{0};
std::atomic<bool> unaskedSent{false};
std::mutex releaseMu;
std::condition_variable releaseCv;
bool released = false;

bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// Buffered reading from a connection.
struct Conn {
  int fd;
  std::string buf;

  bool fill() {
    char tmp[65536];
    ssize_t n;
    do n = ::recv(fd, tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string& line) {
    for (;;) {
      size_t at = buf.find("\r\n");
      if (at != std::string::npos) {
        line = buf.substr(0, at);
        buf.erase(0, at + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Calls `sink` with the next n bytes.
  template <class F>
  bool readN(uint64_t n, F&& sink) {
    while (n > 0) {
      if (buf.empty() && !fill()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      sink(buf.data(), take);
      buf.erase(0, take);
      n -= take;
    }
    return true;
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Request {
  std::string head;  // request line and header lines as received, "\n"-separated
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string get(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return "";
  }
};

bool readRequest(Conn& c, Request& r) {
  std::string line;
  if (!c.readLine(line)) return false;
  r.head = line + "\n";
  size_t a = line.find(' '), b = line.rfind(' ');
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  r.version = line.substr(b + 1);
  for (;;) {
    if (!c.readLine(line)) return false;
    if (line.empty()) break;
    r.head += line + "\n";
    size_t colon = line.find(':');
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  return true;
}

// Reads the request body, handing each piece to `sink`.
template <class F>
bool readBody(Conn& c, const Request& r, F&& sink) {
  if (lower(r.get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::string line;
      if (!c.readLine(line)) return false;
      uint64_t n = std::strtoull(line.c_str(), nullptr, 16);
      if (n == 0) {
        while (c.readLine(line) && !line.empty()) {
        }
        return true;
      }
      if (!c.readN(n, sink) || !c.readLine(line)) return false;
    }
  }
  std::string cl = r.get("Content-Length");
  return cl.empty() || c.readN(std::strtoull(cl.c_str(), nullptr, 10), sink);
}

std::string base64(const unsigned char* d, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
  return out;
}

void sendFrame(int fd, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>((payload.size() >> 8) & 0xFF);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  sendAll(fd, f + payload);
}

void webSocket(Conn& c, const Request& r) {
  std::string accept = r.get("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
  sendAll(c.fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    base64(digest, sizeof digest) + "\r\n\r\n");
  sendFrame(c.fd, "welcome");
  for (;;) {
    std::string hdr;
    if (!c.readN(2, [&](const char* d, size_t n) { hdr.append(d, n); })) return;
    int opcode = hdr[0] & 0x0F;
    uint64_t len = static_cast<unsigned char>(hdr[1]) & 0x7F;
    bool masked = hdr[1] & 0x80;
    std::string ext;
    if (len == 126 && !c.readN(2, [&](const char* d, size_t n) { ext.append(d, n); })) return;
    if (len == 126) len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    std::string mask, payload;
    if (masked && !c.readN(4, [&](const char* d, size_t n) { mask.append(d, n); })) return;
    if (!c.readN(len, [&](const char* d, size_t n) { payload.append(d, n); })) return;
    for (size_t i = 0; masked && i < payload.size(); i++) payload[i] ^= mask[i % 4];
    if (opcode == 8) {
      sendAll(c.fd, std::string("\x88\x00", 2));
      return;
    }
    if (opcode == 1) sendFrame(c.fd, "echo: " + payload);
  }
}

void serveConn(int fd) {
  Conn c{fd, {}};
  for (;;) {
    Request r;
    if (!readRequest(c, r)) break;
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/ws" && lower(r.get("Upgrade")) == "websocket") {
      webSocket(c, r);
      break;
    }
    if (path == "/upload") {
      uint64_t bytes = 0, sum = 0;
      if (!readBody(c, r, [&](const char* d, size_t n) {
            bytes += n;
            for (size_t i = 0; i < n; i++) sum += static_cast<unsigned char>(d[i]);
          }))
        break;
      std::string body = "bytes=" + std::to_string(bytes) + " sum=" + std::to_string(sum);
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      continue;
    }
    std::string head = r.head, body;
    if (!readBody(c, r, [&](const char* d, size_t n) { body.append(d, n); })) break;
    if (path == "/download") {
      uint64_t n = std::strtoull(r.target.substr(r.target.find("n=") + 2).c_str(), nullptr, 10);
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(n) + "\r\n\r\n"))
        break;
      std::vector<char> block(1 << 16);
      for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i % 251);
      bool ok = true;
      for (uint64_t sent = 0; ok && sent < n;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n - sent, block.size()));
        ok = sendAll(fd, block.data(), k);
        sent += k;
      }
      if (!ok) break;
      continue;
    }
    if (path == "/stream") {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      sendAll(fd, "d\r\ndata: first\n\n\r\n");
      {
        std::unique_lock lock(releaseMu);
        releaseCv.wait(lock, [] { return released; });
      }
      sendAll(fd, "e\r\ndata: second\n\n\r\n0\r\n\r\n");
      continue;
    }
    if (path == "/release") {
      {
        std::lock_guard lock(releaseMu);
        released = true;
      }
      releaseCv.notify_all();
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nreleased");
      continue;
    }
    if (path == "/vanish") {
      vanished++;
      break;
    }
    // Answers with `text`; false when the connection is to end.
    auto answer = [&](const std::string& text) {
      return sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text) &&
             lower(r.get("Connection")) != "close";
    };
    if (path == "/count") {
      if (!answer(std::to_string(vanished.load()))) break;
      continue;
    }
    if (path == "/unasked-sent") {
      if (!answer(unaskedSent ? "yes" : "no")) break;
      continue;
    }
    if (path == "/unasked") {
      unaskedSent = false;
      if (!answer("asked")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nunasked");
      unaskedSent = true;
      continue;
    }
    if (path == "/big-header") {
      size_t n = std::strtoull(r.target.substr(r.target.find("n=") + 2).c_str(), nullptr, 10);
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(n, 'b') + "\r\nContent-Length: 2\r\n\r\nok")) break;
      continue;
    }
    if (path == "/close-delimited") {
      sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
      break;
    }
    std::string reply = head + "\n" + body;
    std::string extra = r.method == "HEAD" ? "" : reply;
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Child: yes\r\nContent-Length: " +
                         std::to_string(reply.size()) + "\r\n\r\n" + extra))
      break;
  }
  ::close(fd);
}

int serveHttp(int port) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 128) != 0) {
    std::perror("child: listen");
    return 3;
  }
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serveConn, fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "http" && argc > 2) return serveHttp(std::atoi(argv[2]));
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "ignore-term" && argc > 2) {
    ::signal(SIGTERM, SIG_IGN);
    std::printf("ignoring SIGTERM\n");
    std::fflush(stdout);
    return serveHttp(std::atoi(argv[2]));
  }
  if (mode == "dump" && argc > 2) {
    std::ofstream out(std::string(argv[2]) + ".tmp");
    for (int i = 0; i < argc; i++) out << "arg=" << argv[i] << "\n";
    for (char** e = environ; *e; ++e) out << "env=" << *e << "\n";
    out.close();
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    for (;;) ::pause();
  }
  if (mode == "runs" && argc > 4) {
    int count = 0;
    {
      std::ifstream in(argv[2]);
      in >> count;
    }
    count++;
    std::ofstream(argv[2]) << count;
    if (count == std::atoi(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
    return 0;
  }
  std::fprintf(stderr, "usage: sentrel_child http|exit|ignore-term|dump|runs ...\n");
  return 2;
}
