#include "rpc/post.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <openssl/err.h>
#include <variant>

namespace rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct URLParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

errors::Result<URLParts> SplitURL(const std::string& url) {
  URLParts u;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = url.substr(8);
  } else {
    return errors::Failf("unsupported protocol scheme in {}", url);
  }
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target[0] == '?') u.target = "/" + u.target;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  u.hostHeader = authority;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return errors::Failf("missing ']' in host");
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return errors::Failf("no host in request URL");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

std::string TlsErrorText(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return "tls: " + (reason != nullptr ? std::string(reason) : ec.message());
  }
  return ec.message();
}

// The exchange itself, as a coroutine on the caller's private io_context.
template <class Stream>
asio::awaitable<void> Exchange(Stream& stream, const PostRequest& req, const URLParts& u, const ReplyCheck& check,
                               std::string& body, std::optional<errors::Error>& failure) {
  http::request<http::string_body> msg{http::verb::post, u.target, 11};
  msg.set(http::field::host, u.hostHeader);
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  msg.body() = req.body;
  msg.prepare_payload();
  co_await http::async_write(stream, msg, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  const auto& head = parser.get();
  std::string contentType(head[http::field::content_type]);
  if (auto st = check(static_cast<int>(head.result_int()), contentType); !st) {
    failure = st.error();
    co_return;
  }
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  body = std::move(parser.get().body());
}

}  // namespace

const errors::Error& ErrTimeout() {
  static const errors::Error e = errors::New("timeout exceeded while awaiting the reply");
  return e;
}

errors::Result<std::string> Post(const PostRequest& req, const ReplyCheck& check) {
  auto transportError = [&](const std::string& cause) { return errors::New("Post \"{}\": {}", req.url, cause); };
  auto parts = SplitURL(req.url);
  if (!parts) return errors::Fail(transportError(parts.error().message()));
  const URLParts& u = *parts;
  if (req.stop.stop_requested()) return errors::Fail(errors::ErrCanceled(), "Post \"{}\"", req.url);

  asio::io_context ioc(1);
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (req.verify_tls) {
    // OpenSSL's default paths follow SSL_CERT_FILE and SSL_CERT_DIR when they are set.
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.set_verify_callback(ssl::host_name_verification(u.host));
  } else {
    ctx.set_verify_mode(ssl::verify_none);
  }

  tcp::resolver resolver(ioc);
  beast::ssl_stream<beast::tcp_stream> tlsStream(ioc, ctx);
  beast::tcp_stream plainStream(ioc);
  beast::tcp_stream& lowest = u.tls ? beast::get_lowest_layer(tlsStream) : plainStream;

  bool timedOut = false, canceled = false;
  asio::steady_timer deadline(ioc);
  auto abort = [&] {
    resolver.cancel();
    lowest.cancel();
    lowest.close();
  };
  if (req.timeout) {
    deadline.expires_after(*req.timeout);
    deadline.async_wait([&](boost::system::error_code ec) {
      if (!ec) timedOut = true, abort();
    });
  }
  std::stop_callback onStop(req.stop, [&] {
    asio::post(ioc, [&] {
      canceled = true;
      abort();
    });
  });

  std::string body;
  std::optional<errors::Error> failure;
  std::string stage = "dial tcp " + u.hostHeader;
  boost::system::error_code result;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
        co_await lowest.async_connect(endpoints, asio::use_awaitable);
        if (u.tls) {
          stage = "tls";
          if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), u.host.c_str())) {
            throw boost::system::system_error(asio::error::invalid_argument);
          }
          co_await tlsStream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
          stage = "";
          co_await Exchange(tlsStream, req, u, check, body, failure);
        } else {
          stage = "";
          co_await Exchange(plainStream, req, u, check, body, failure);
        }
      },
      [&](std::exception_ptr e) {
        deadline.cancel();
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          result = se.code();
        } catch (const std::exception&) {
          result = asio::error::fault;
        }
      });
  ioc.run();

  if (failure) return errors::Fail(*failure);
  if (canceled) return errors::Fail(errors::ErrCanceled(), "Post \"{}\"", req.url);
  if (timedOut) return errors::Fail(ErrTimeout(), "Post \"{}\"", req.url);
  if (result) {
    std::string cause = stage == "tls" ? TlsErrorText(result) : result.message();
    if (stage.rfind("dial", 0) == 0) cause = stage + ": " + cause;
    return errors::Fail(transportError(cause));
  }
  return body;
}

}  // namespace rpc
