/*
 * Answers HTTP requests either from a table of scripted routes or from files below a root
 * directory. Start hands the server a callback into Handle, which records the request and looks up
 * its path under the mutex, then sends the answer with the lock released. A matching route goes to
 * ServeRoute, which plays out its delays, redirects and cut-off bodies; other paths go to
 * ServeFile. The options are stored before the server starts and not changed afterwards, so they
 * are read without the lock.
 */
#include "tests/support/cdn_standin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace testsupport {
namespace {

// A prime period, so the pattern does not line up with any buffer size a client might use.
constexpr uint64_t kPatternPeriod = 65521;

// The table is built once, on first use, and C++ makes that safe when several server threads
// arrive together. A fixed starting value gives the same bytes in each run, so tests can compare
// bodies.
const std::array<char, kPatternPeriod>& Pattern() {
  static const std::array<char, kPatternPeriod> pattern = [] {
    std::array<char, kPatternPeriod> p{};
    // The start must not be zero: shifts and XORs would keep it zero and the pattern would be
    // constant.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : p) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x & 0xFF);
    }
    return p;
  }();
  return pattern;
}

// Request paths map onto the root only through plain names: no "..", no empty or "." elements.
bool SafeRelative(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  // The bound includes path.size() so that the empty part after a trailing slash is looked at too.
  // "/a/" yields "a" and a final empty part, which is allowed, while "/a//b" has an empty part in
  // the middle and is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part == ".." || part == "." || (part.empty() && end != path.size())) return false;
    // A NUL would end the name early when it is passed to open as a C string. Names with a percent
    // sign are refused, not decoded.
    if (part.find('\0') != std::string_view::npos || part.find('%') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

char GeneratedByte(uint64_t i) { return Pattern()[i % kPatternPeriod]; }

std::string GeneratedBody(uint64_t size) {
  std::string out;
  out.reserve(size);
  for (uint64_t i = 0; i < size; ++i) out.push_back(GeneratedByte(i));
  return out;
}

errors::Result<std::unique_ptr<CdnStandin>> CdnStandin::Start(Options options) {
  std::unique_ptr<CdnStandin> cdn(new CdnStandin());
  cdn->options_ = options;
  // The callback keeps a plain pointer to the object. That works because the object lives on the
  // heap and stays put while the unique_ptr owning it is moved to the caller.
  auto server = HttpServer::Start({.tls = options.tls, .host = options.host, .port = options.port},
                                  [c = cdn.get()](const HttpRequest& req, ResponseWriter& w) { c->Handle(req, w); });
  if (!server) return errors::Fail(server.error());
  cdn->server_ = std::move(*server);
  return cdn;
}

void CdnStandin::Set(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

void CdnStandin::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  routes_.erase(path);
}

// Counts are raised before the answer is sent, so failed and cut-off requests are included, and
// removing a route does not reset them.
int CdnStandin::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<RecordedRequest> CdnStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void CdnStandin::Handle(const HttpRequest& req, ResponseWriter& w) {
  std::optional<Route> route;
  {
    std::lock_guard lock(mu_);
    ++hits_[req.path];
    requests_.push_back({req.method, req.target, req.headers});
    // The route is copied, so Set or Remove can change the table while a slow answer is still
    // being sent.
    if (auto it = routes_.find(req.path); it != routes_.end()) route = it->second;
  }
  if (route) {
    ServeRoute(*route, w);
    return;
  }
  ServeFile(req, w);
}

void CdnStandin::ServeRoute(const Route& r, ResponseWriter& w) {
  if (r.header_delay.count() > 0 && !w.Pause(r.header_delay)) {
    w.CloseAfter();
    w.WriteHead(500, {});
    return;
  }
  Headers headers = r.headers;
  int status = r.status;
  if (r.redirect_to) {
    // The default status 200 becomes 302, while an explicit 307 is kept.
    if (status < 300 || status > 399) status = 302;
    headers.emplace_back("Location", *r.redirect_to);
  }
  const uint64_t size = r.generated_size ? *r.generated_size : r.body.size();
  auto byte_at = [&](uint64_t i) { return r.generated_size ? GeneratedByte(i) : r.body[i]; };
  if (r.no_content_length) {
    headers.emplace_back("Connection", "close");
  } else {
    headers.emplace_back("Content-Length", std::to_string(size));
  }
  if (!w.WriteHead(status, headers)) return;
  // The announced length stays the full size; only the bytes sent are limited. A cut_after larger
  // than the body has no effect on the amount.
  const uint64_t send = r.cut_after ? std::min(*r.cut_after, size) : size;
  if (r.silence_after_headers) {
    // Silence from the start, or after the first cut_after bytes (a stall midway).
    const uint64_t before = r.cut_after ? send : 0;
    for (uint64_t i = 0; i < before; ++i) {
      const char c = byte_at(i);
      if (!w.Write(std::string_view(&c, 1))) return;
    }
    w.WaitForClose();
    return;
  }
  if (r.trickle) {
    for (uint64_t i = 0; i < send; ++i) {
      // The pause falls between bytes, not before the first, so three bytes take two pauses.
      if (i > 0 && !w.Pause(*r.trickle)) return;
      const char c = byte_at(i);
      if (!w.Write(std::string_view(&c, 1))) return;
    }
  } else if (r.generated_size) {
    // Generated on the fly in pattern-sized pieces, so a body of any size costs no memory.
    const auto& pattern = Pattern();
    uint64_t off = 0;
    while (off < send) {
      const uint64_t at = off % kPatternPeriod;
      // A piece ends at the end of the pattern or of the body, whichever is nearer. For 100000
      // bytes the first piece is 65521 bytes and the second, again from pattern offset 0, is
      // 34479.
      const uint64_t n = std::min<uint64_t>(send - off, kPatternPeriod - at);
      if (!w.Write(std::string_view(pattern.data() + at, n))) return;
      off += n;
    }
  } else {
    if (!w.Write(std::string_view(r.body).substr(0, send))) return;
  }
  if (r.cut_after) w.CloseAfter();
}

void CdnStandin::ServeFile(const HttpRequest& req, ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    w.Reply(405, {{"Allow", "GET, HEAD"}}, "method not allowed\n");
    return;
  }
  if (options_.root.empty() || !SafeRelative(req.path)) {
    w.Reply(404, {{"Content-Type", "text/plain"}}, "404 page not found\n");
    return;
  }
  const std::string full = options_.root + req.path;
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  // Opening a directory for reading succeeds, so the regular-file check is what turns a directory
  // path into a 404.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    w.Reply(404, {{"Content-Type", "text/plain"}}, "404 page not found\n");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (w.WriteHead(200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(size)}})) {
    w.WriteFile(fd, 0, size);
  }
  ::close(fd);
}

}  // namespace testsupport
