// libcurl behind the client of client.h.
//
// Every exchange runs on the curl multi interface with our own poll loop rather than curl_easy_perform:
// libcurl 7.88 has no response-header time-out and no way to be woken by a stop request, so the loop
// keeps the deadlines itself (header wait, body idleness, whole exchange) and a std::stop_callback
// wakes curl_multi_poll at once. The multi handle lives as long as the Client, so its connection cache
// (and DNS cache) carries over from one request to the next.
//
// curl's global set-up runs with the first exchange (curl_global.h), so a Client costs nothing until
// it is used.
#include "httpclient/client.h"
#include "httpclient/curl_global.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The first non-empty of the variables, upper case first: programs that only know one spelling set
// either, and both are common in the wild.
std::optional<std::string> EnvEither(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

std::string MethodWord(std::string_view method) {
  // Errors name the method the way administrators see it in other tools' messages: "Get", "Post".
  std::string word;
  for (size_t i = 0; i < method.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(method[i]);
    word.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return word;
}

std::string SchemeOf(std::string_view url) {
  const auto pos = url.find("://");
  if (pos == std::string_view::npos) return {};
  std::string scheme(url.substr(0, pos));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

const errors::Error& ErrHeaderTimeout() {
  static const errors::Error e = errors::New("timeout awaiting response headers");
  return e;
}
const errors::Error& ErrIdleTimeout() {
  static const errors::Error e = errors::New("no response data received within the idle limit");
  return e;
}
const errors::Error& ErrTLSHandshakeTimeout() {
  static const errors::Error e = errors::New("TLS handshake timeout");
  return e;
}
const errors::Error& ErrTotalTimeout() {
  static const errors::Error e = errors::New("request timeout exceeded");
  return e;
}

struct Client::Impl {
  CURLM* multi = nullptr;

  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // curl's global set-up and the multi handle, made by the first exchange.
  errors::Status Start() {
    if (multi != nullptr) return errors::Ok();
    RETURN_IF_ERROR(InitCurl());
    multi = curl_multi_init();
    if (multi == nullptr) return errors::Failf("HTTP client not initialised");
    return errors::Ok();
  }
};

namespace {

// The state of one exchange, shared with curl's callbacks.
struct Exchange {
  const Request* request = nullptr;
  const Handlers* handlers = nullptr;
  CURL* easy = nullptr;

  // Header block being received (reset on each status line: interim and redirect responses have
  // their own blocks).
  Headers block;
  bool final_headers = false;  // the final response's headers were handed over
  // The TLS handshake limit applies to each hop (the first request and every redirect) on its own: it
  // is armed once one of the sockets this exchange opened for the hop is connected, and ends when the
  // hop's connection is ready for the request.
  bool prereq_seen = false;                 // the current hop's connection is ready for the request
  bool hop_tls = false;                     // the current hop speaks https
  std::vector<int> hop_sockets;             // sockets opened for the current hop (happy eyeballs may
                                            // open several; the first to connect arms the clock)
  Clock::time_point tls_deadline = Clock::time_point::max();
  Response response;

  Clock::time_point header_deadline = Clock::time_point::max();
  Clock::time_point last_data = Clock::time_point::max();
  uint64_t received = 0;

  // First failure seen inside a callback; it wins over curl's own code.
  std::optional<errors::Error> failure;
  bool handler_failure = false;  // returned unchanged, not wrapped in the transport form
};

// A request is about to go out on a connection (a new one, a reused one, or the next hop of a
// redirect): that is when the wait for headers starts.
int OnPrereq(void* userp, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(userp);
  ex->prereq_seen = true;
  ex->header_deadline = Clock::now() + ex->request->header_timeout;
  ex->block.clear();
  return CURL_PREREQFUNC_OK;
}

// Sockets are opened here only to learn their descriptor: the TLS handshake clock starts once it is
// connected.
curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(userp);
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) ex->hop_sockets.push_back(fd);
  return fd;
}

bool Connected(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

bool IsRedirect(long status, const Headers& block) {
  if (status < 300 || status > 399 || status == 304) return false;
  return std::any_of(block.begin(), block.end(),
                     [](const auto& h) { return EqualFold(h.first, "Location"); });
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t n = size * nitems;
  if (ex->final_headers) return n;  // trailers: not part of the response the caller saw
  std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      ex->block.clear();
      return n;
    }
    if (Trim(line).empty()) {
      long status = 0;
      curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) return n;  // interim response; the real one is still to come
      if (IsRedirect(status, ex->block)) {
        // curl follows it (or fails with too many redirects); the next hop gets a fresh header wait
        // from OnPrereq and a handshake limit of its own.
        ex->header_deadline = Clock::time_point::max();
        ex->prereq_seen = false;
        ex->hop_sockets.clear();
        ex->tls_deadline = Clock::time_point::max();
        // A relative Location stays with the scheme of this hop.
        for (const auto& [name, value] : ex->block) {
          if (!EqualFold(name, "Location")) continue;
          std::string_view next = Trim(value);
          if (size_t colon = next.find("://"); colon != std::string_view::npos) {
            ex->hop_tls = EqualFold(next.substr(0, colon), "https");
          }
        }
        return n;
      }
      ex->final_headers = true;
      ex->header_deadline = Clock::time_point::max();
      ex->last_data = Clock::now();
      Response& r = ex->response;
      r.status = static_cast<int>(status);
      r.headers = std::move(ex->block);
      ex->block.clear();
      char* eff = nullptr;
      curl_easy_getinfo(ex->easy, CURLINFO_EFFECTIVE_URL, &eff);
      r.url = eff != nullptr ? eff : ex->request->url;
      if (auto cl = r.Header("Content-Length")) {
        uint64_t v = 0;
        const std::string_view s = Trim(*cl);
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) r.content_length = v;
      }
      if (ex->handlers->on_headers) {
        if (auto st = ex->handlers->on_headers(r); !st) {
          ex->failure = st.error();
          ex->handler_failure = true;
          return 0;
        }
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !ex->block.empty()) {
      // A folded continuation of the previous header's value.
      ex->block.back().second += ' ';
      ex->block.back().second += Trim(line);
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    ex->block.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    return n;
  } catch (const std::exception& e) {
    ex->failure = errors::New("response header handling failed: {}", e.what());
    return 0;
  }
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t n = size * nmemb;
  // Bodies of redirect and interim responses are not the caller's business.
  if (!ex->final_headers) return n;
  if (n == 0) return 0;
  ex->last_data = Clock::now();
  ex->received += n;
  try {
    if (ex->handlers->on_data) {
      if (auto st = ex->handlers->on_data(std::string_view(data, n)); !st) {
        ex->failure = st.error();
        ex->handler_failure = true;
        return 0;
      }
    }
    if (ex->handlers->on_progress) ex->handlers->on_progress(ex->received, ex->response.content_length);
  } catch (const std::exception& e) {
    ex->failure = errors::New("response body handling failed: {}", e.what());
    return 0;
  }
  return n;
}

// curl's text for a failed transfer, made to read like the rest of our messages.
errors::Error CurlFailure(CURLcode code, const char* errbuf, long os_errno) {
  std::string text;
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      text = "stopped after 10 redirects";
      break;
    case CURLE_PARTIAL_FILE:
      text = "unexpected EOF";  // the body ended before its announced length
      break;
    default:
      text = (errbuf != nullptr && *errbuf != '\0') ? errbuf : curl_easy_strerror(code);
  }
  errors::Error err = errors::New(std::move(text));
  if (os_errno != 0) err = err.WithErrno(static_cast<int>(os_errno));
  return err;
}

}  // namespace

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

errors::Result<Response> Client::Do(const Request& request, const Handlers& handlers) {
  const std::string where = fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  auto transport = [&](const errors::Error& cause) {
    return errors::Fail(cause, "{}", where);
  };
  if (!impl_) return transport(errors::New("HTTP client not initialised"));
  const std::string scheme = SchemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return transport(errors::New("unsupported protocol scheme \"{}\"", scheme));
  }
  if (request.stop.stop_requested()) return transport(errors::ErrCanceled());
  if (auto started = impl_->Start(); !started) return transport(started.error());

  Easy easy(curl_easy_init());
  if (!easy) return transport(errors::New("cannot create a transfer"));
  CURL* e = easy.get();

  Exchange ex;
  ex.request = &request;
  ex.handlers = &handlers;
  ex.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  // Large receive buffer: fewer callbacks and wake-ups on fast links.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);

  // Proxies: curl itself only reads lower-case http_proxy, so the environment is read here and the
  // options are always set (an empty proxy switches curl's own lookup off).
  const std::optional<std::string> proxy =
      scheme == "https" ? EnvEither("HTTPS_PROXY", "https_proxy") : EnvEither("HTTP_PROXY", "http_proxy");
  const std::string no_proxy = EnvEither("NO_PROXY", "no_proxy").value_or("");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());

  // Trust: SSL_CERT_FILE and SSL_CERT_DIR replace the system bundle and directory, each on its own.
  const std::optional<std::string> ca_file = EnvEither("SSL_CERT_FILE", nullptr);
  const std::optional<std::string> ca_dir = EnvEither("SSL_CERT_DIR", nullptr);
  if (ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file->c_str());
  }
  if (ca_dir) {
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir->c_str());
  }
  if (!request.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Headers go out as given. curl would add "Accept: */*", a form Content-Type on POST and
  // "Expect: 100-continue" on large bodies; an empty value of the same name suppresses each.
  Slist header_list(nullptr);
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  auto has_header = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return EqualFold(h.first, name); });
  };
  for (const auto& [k, v] : request.headers) {
    add_header(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!has_header("Accept")) add_header("Accept:");
  if (!has_header("Expect")) add_header("Expect:");
  if (request.body && !has_header("Content-Type")) add_header("Content-Type:");

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  CURLM* multi = impl_->multi;
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    return transport(errors::New("cannot start the transfer: {}", curl_multi_strerror(mc)));
  }
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi, e};

  const Clock::time_point start = Clock::now();
  // Until a connection is ready, curl's connect limit governs; the header wait is armed by OnPrereq.
  const Clock::time_point total_deadline =
      request.total_timeout ? start + *request.total_timeout : Clock::time_point::max();
  std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });

  // libcurl has no TLS handshake limit of its own: once the socket is connected and until the
  // connection is ready for the request, the handshake clock runs.
  ex.hop_tls = scheme == "https";

  std::optional<CURLcode> done;
  int running = 1;
  while (true) {
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return transport(errors::New("transfer failed: {}", curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
    }
    if (ex.failure) break;
    if (done) break;
    const Clock::time_point now = Clock::now();
    if (request.stop.stop_requested()) return transport(errors::ErrCanceled());
    if (now >= total_deadline) return transport(ErrTotalTimeout());
    if (!ex.final_headers && now >= ex.header_deadline) return transport(ErrHeaderTimeout());
    if (ex.hop_tls && !ex.prereq_seen) {
      if (ex.tls_deadline == Clock::time_point::max()) {
        if (std::any_of(ex.hop_sockets.begin(), ex.hop_sockets.end(), Connected)) {
          ex.tls_deadline = now + request.tls_handshake_timeout;
        }
      } else if (now >= ex.tls_deadline) {
        return transport(ErrTLSHandshakeTimeout());
      }
    }
    Clock::time_point idle_deadline = Clock::time_point::max();
    if (ex.final_headers && request.idle_timeout) idle_deadline = ex.last_data + *request.idle_timeout;
    if (now >= idle_deadline) return transport(ErrIdleTimeout());

    Clock::time_point next = std::min({total_deadline, idle_deadline,
                                       ex.final_headers ? Clock::time_point::max() : ex.header_deadline,
                                       ex.prereq_seen ? Clock::time_point::max() : ex.tls_deadline});
    // While a TLS connection is being set up, look at the connect time often enough to start the
    // handshake clock close to the moment TCP connected.
    if (ex.hop_tls && !ex.prereq_seen && ex.tls_deadline == Clock::time_point::max()) {
      next = std::min(next, now + std::chrono::milliseconds(50));
    }
    auto wait = std::chrono::milliseconds(1000);
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr); mc != CURLM_OK) {
      return transport(errors::New("transfer failed: {}", curl_multi_strerror(mc)));
    }
  }

  if (ex.failure) {
    if (ex.handler_failure) return errors::Fail(*ex.failure);
    return transport(*ex.failure);
  }
  if (*done != CURLE_OK) {
    if (request.stop.stop_requested()) return transport(errors::ErrCanceled());
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    return transport(CurlFailure(*done, errbuf, os_errno));
  }
  if (!ex.final_headers) return transport(errors::New("no response received"));
  return std::move(ex.response);
}

errors::Result<Client::FullResponse> Client::Fetch(const Request& request, uint64_t max_body) {
  FullResponse full;
  Handlers h;
  h.on_data = [&](std::string_view chunk) -> errors::Status {
    if (full.body.size() + chunk.size() > max_body) {
      return errors::Failf("response body exceeds {} bytes", max_body);
    }
    full.body.append(chunk);
    return errors::Ok();
  };
  auto r = Do(request, h);
  if (!r) return errors::Fail(r.error());
  full.response = std::move(*r);
  return full;
}

}  // namespace httpclient
