// A small HTTP/1.1 server for tests, demos and benchmarks: the core that the CDN and session RPC
// stand-ins are built on.
//
// It listens on a loopback port chosen by the system, serves each connection on a thread of its own
// (keep-alive included) and hands every request to one handler, which writes the response through a
// ResponseWriter: status and headers, body pieces, pauses, silence. With tls=true it speaks HTTPS with
// a certificate for "localhost", 127.0.0.1 and ::1 issued by a throw-away CA made at start-up; the CA
// is written to a PEM file that clients trust through SSL_CERT_FILE. A TLS server sets SIGPIPE to be
// ignored when it has its default action (a client that hangs up must not end the process).
//
//   auto server = testsupport::HttpServer::Start({.tls = true}, [](const auto& req, auto& w) {
//     w.Reply(200, {{"Content-Type", "text/plain"}}, "hello");
//   });
//   setenv("SSL_CERT_FILE", (*server)->CaFile().c_str(), 1);
//   ... GET (*server)->Url() + "/anything" ...
//
// Plain POSIX sockets and threads: no Asio headers reach the tests that include this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", without it
  Headers headers;     // in arrival order, names as sent
  std::string body;
  /// The first value of a header, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

class Connection;

/// Writes one response. A response whose length is not announced, or which is cut short, ends the
/// connection after it; otherwise the connection stays open for the next request.
class ResponseWriter {
 public:
  explicit ResponseWriter(Connection& conn, bool head_request) : conn_(conn), head_(head_request) {}

  /// Status line and headers, exactly as given (nothing is added). Returns false when the client went.
  bool WriteHead(int status, const Headers& headers);
  /// Body bytes. Returns false when the client went away or the server is stopping.
  bool Write(std::string_view data);
  /// `len` bytes of the open file `fd` from `offset` (sendfile on plain connections).
  bool WriteFile(int fd, uint64_t offset, uint64_t len);
  /// A complete response with Content-Length.
  bool Reply(int status, Headers headers, std::string_view body);

  /// Waits `d`, or less when the client closes or the server stops; false in those cases.
  bool Pause(std::chrono::milliseconds d);
  /// Says nothing more until the client closes the connection or the server stops.
  void WaitForClose();
  /// Ends the connection after this response (without it, a body cut short does so anyway).
  void CloseAfter() { close_after_ = true; }

  bool head_sent() const { return head_sent_; }
  bool head_request() const { return head_; }

 private:
  friend class HttpServer;
  Connection& conn_;
  bool head_ = false;
  bool head_sent_ = false;
  bool close_after_ = false;
  std::optional<uint64_t> announced_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: chosen by the system
  };

  static errors::Result<std::unique_ptr<HttpServer>> Start(Options options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string Url() const;
  int Port() const { return port_; }
  bool Tls() const { return tls_; }
  /// PEM files of the throw-away CA and of the server's certificate and key (empty without TLS).
  const std::string& CaFile() const { return ca_file_; }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }

  /// Connections accepted so far (clients that reuse connections open fewer).
  int AcceptedConnections() const;

  /// Stops accepting, ends open connections (including handlers that wait) and joins every thread.
  void Stop();

 private:
  HttpServer() = default;
  void AcceptLoop();
  void Serve(int fd);

  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::string host_;
  int port_ = 0;
  bool tls_ = false;
  std::string cert_dir_;
  std::string ca_file_, cert_file_, key_file_;
  friend class Connection;
};

}  // namespace testsupport
