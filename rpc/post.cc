#include "rpc/post.h"

#include "rpc/channel.h"
#include "rpc/dial.h"
#include "rpc/exchange.h"
#include "rpc/reply_reader.h"
#include "rpc/url.h"

// The exchange is blocking and runs on the calling thread: every wait is a base::Waiter on the socket,
// ended by the stop token and bounded by the exchange's deadline (exchange.h). Only the reply's parser
// comes from Beast (reply_reader.cc; no Asio event loop), so this library is the same for every
// event-loop backend of the programs that link it.

namespace rpc {
namespace {

// A field of the request must not be able to end its line: the request would carry fields or a body
// of someone else's making.
bool validField(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The URL's host and target go into the request line and the Host field as they are: no spaces or
// control characters, which would split them.
bool validInRequestLine(const std::string& part) {
  for (unsigned char c : part) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::string requestText(const PostRequest& req, const PostEndpoint& to) {
  std::string text = "POST " + to.target + " HTTP/1.1\r\nHost: " + to.host_field + "\r\n";
  for (const auto& [name, value] : req.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n\r\n";
  text += req.body;
  return text;
}

}  // namespace

const errors::Error& ErrTimeout() {
  static const errors::Error e = errors::New("timeout exceeded while awaiting the reply");
  return e;
}

errors::Result<std::string> Post(const PostRequest& req, const ReplyCheck& check) {
  auto transportError = [&](const std::string& cause) { return errors::New("Post \"{}\": {}", req.url, cause); };
  auto endpoint = PostEndpointOf(req.url);
  if (!endpoint) return errors::Fail(transportError(endpoint.error().message()));
  const PostEndpoint& to = *endpoint;
  if (!validInRequestLine(to.target) || !validInRequestLine(to.host_field)) {
    return errors::Fail(transportError("invalid character in request URL"));
  }
  for (const auto& [name, value] : req.headers) {
    if (!validField(name, value)) return errors::Fail(transportError("invalid header field " + name));
  }
  if (req.stop.stop_requested()) return errors::Fail(errors::ErrCanceled(), "Post \"{}\"", req.url);

  Waits waits(req.timeout, req.stop);
  auto stopped = [&]() -> errors::Result<std::string> {
    if (waits.aborted() == base::Waited::kDeadline) return errors::Fail(ErrTimeout(), "Post \"{}\"", req.url);
    return errors::Fail(errors::ErrCanceled(), "Post \"{}\"", req.url);
  };
  auto failed = [&](const Failure& f, const std::string& prefix) -> errors::Result<std::string> {
    if (waits.aborted()) return stopped();
    return errors::Fail(transportError(prefix + f.text));
  };

  auto sock = dial(to, waits);
  if (!sock) return failed(sock.error(), "dial tcp " + to.host_field + ": ");
  PipeSignalHold quietPipe;
  Channel channel(std::move(*sock), waits);
  if (to.tls) {
    if (auto tls = channel.startTls(to, req.verify_tls); !tls) return failed(tls.error(), "tls: ");
  }
  if (auto sent = channel.writeAll(requestText(req, to)); !sent) return failed(sent.error(), "");
  auto body = ReadReply(
      [&](char* into, size_t size) -> std::expected<size_t, std::string> {
        auto n = channel.readSome(into, size);
        if (!n) return std::unexpected(std::move(n.error().text));
        return *n;
      },
      check, req.reply_limit);
  if (!body && body.error().refused) return errors::Fail(*body.error().refused);
  if (!body) return failed(Failure{body.error().text}, "");
  return std::move(*body);
}

}  // namespace rpc
