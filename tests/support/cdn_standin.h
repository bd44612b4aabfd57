// A stand-in for the maker's CDN: serves a directory tree over HTTP or HTTPS and, per path, answers
// with a scripted response or fault instead.
//
//   auto cdn = testsupport::CdnStandin::Start({.root = dir});          // files under dir
//   (*cdn)->Set("/lumicore/releases/vxf/x86_64/all-releases.json", {.body = R"({"releases":[]})"});
//   (*cdn)->Set("/gone.tar.gz", {.status = 404});
//   (*cdn)->Set("/stall.tar.gz", {.generated_size = 1000, .silence_after_headers = true});
//   (*cdn)->Set("/big.tar.gz", {.generated_size = 1 << 30});          // made on the fly, not stored
//   (*cdn)->Set("/old", {.redirect_to = "/new"});
//   ... (*cdn)->Url() + "/lumicore" ...; (*cdn)->Hits("/gone.tar.gz") == 1
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "tests/support/http_server.h"

namespace testsupport {

/// One scripted answer. Without a body or size, the body is empty.
struct Route {
  int status = 200;
  Headers headers;                          // sent as given, after the status line
  std::string body;                         // the exact body
  std::optional<uint64_t> generated_size;   // instead of `body`: this many bytes of GeneratedBody
  std::optional<std::string> redirect_to;   // Location; status 302 unless `status` is another 3xx
  std::chrono::milliseconds header_delay{0};  // wait before sending anything
  bool silence_after_headers = false;       // headers (announcing the length), then nothing at all;
                                            // with cut_after: that many body bytes, then nothing
  std::optional<std::chrono::milliseconds> trickle;  // the body one byte at a time, this far apart
  std::optional<uint64_t> cut_after;        // announce the full length, send this many bytes, close
  bool no_content_length = false;           // body delimited by closing the connection
};

/// The byte at offset `i` of every generated body (a fixed pseudo-random pattern), and such a body.
char GeneratedByte(uint64_t i);
std::string GeneratedBody(uint64_t size);

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;
};

class CdnStandin {
 public:
  struct Options {
    bool tls = false;
    std::string root;  // directory served for paths without a route; empty: 404 for those
    std::string host = "127.0.0.1";
    int port = 0;
  };

  static errors::Result<std::unique_ptr<CdnStandin>> Start(Options options);

  /// Adds or replaces the route for an exact path (the query is not part of it).
  void Set(const std::string& path, Route route);
  void Remove(const std::string& path);

  std::string Url() const { return server_->Url(); }
  int Port() const { return server_->Port(); }
  const std::string& CaFile() const { return server_->CaFile(); }
  HttpServer& Server() { return *server_; }

  /// Requests received for a path so far, and every request in arrival order.
  int Hits(const std::string& path) const;
  std::vector<RecordedRequest> Requests() const;

  void Stop() { server_->Stop(); }

 private:
  CdnStandin() = default;
  void Handle(const HttpRequest& req, ResponseWriter& w);
  void ServeRoute(const Route& route, ResponseWriter& w);
  void ServeFile(const HttpRequest& req, ResponseWriter& w);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace testsupport
