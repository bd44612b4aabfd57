// A stand-in for the host's session RPC endpoint: answers POSTs with scripted replies and records every
// request (path, headers, body), over HTTP or HTTPS.
//
//   auto host = testsupport::RpcStandin::Start({.tls = true});
//   (*host)->Script({RpcAnswer::NotAlive("session ended")});
//   ... post to (*host)->Url() + "/status" ...
//   (*host)->Requests()[0].body
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "tests/support/http_server.h"

namespace testsupport {

struct RpcAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is sent
  /// The Content-Length sent: unset, the body's size; negative, none (the body ends with the connection).
  std::optional<int64_t> content_length;
  /// After the body, nothing more until the client closes the connection.
  bool hold = false;

  static RpcAnswer Alive();
  static RpcAnswer NotAlive(const std::string& reason);
  static RpcAnswer ErrorObject(int code, const std::string& message);
  static RpcAnswer Status(int status);
};

class RpcStandin {
 public:
  struct Options {
    bool tls = false;
  };
  static errors::Result<std::unique_ptr<RpcStandin>> Start(Options options);
  /// The server's threads end before the script and the requests they use go.
  ~RpcStandin() {
    if (server_) server_->Stop();
  }

  /// Replies in this order; the last one repeats. Without a script every call gets Alive().
  void Script(std::vector<RpcAnswer> answers);
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;

  std::string Url() const { return server_->Url(); }
  const std::string& CaFile() const { return server_->CaFile(); }
  void Stop() { server_->Stop(); }

 private:
  RpcStandin() = default;
  void Handle(const HttpRequest& req, ResponseWriter& w);

  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  std::deque<RpcAnswer> script_;
  std::vector<HttpRequest> requests_;
};

}  // namespace testsupport
