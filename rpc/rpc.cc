/*
 * Turns a method call into one HTTP POST with a JSON body and hands back the reply body as raw
 * text, which is not parsed here. A call first has its path checked and its request encoded, both
 * before any connection is made; Post then carries it out and runs the status and content-type
 * check on the reply's head. Failures gain the call's name exactly once, either in that check or
 * after Post returns. Calls leave the client's options, base URL and cookie unchanged.
 */
#include "rpc/rpc.h"

#include "rpc/post.h"
#include "base/json_writer.h"

namespace rpc {
namespace {

constexpr const char* kCookieHeader = "X-KV-Session-Server-RPC-Cookie";

// JSON text as the host expects it: sorted object keys, no spaces, HTML-significant characters escaped.
errors::Status AppendValue(std::string& out, const nlohmann::json& v) {
  // Appends as it recurses, so a failure deep inside leaves a partial text in `out`; EncodeRequest
  // drops its buffer in that case.
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return {};
    // Kept apart from the signed case because values above the int64_t range, such as
    // 18446744073709551615, would come out negative through it.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: return base::AppendJSONFloat(out, v.get<double>());
    case nlohmann::json::value_t::string:
      base::AppendJSONString(out, v.get_ref<const std::string&>(), base::JSONEscape::kHTML);
      return {};
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        RETURN_IF_ERROR(AppendValue(out, e));
      }
      out.push_back(']');
      return {};
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps object keys in byte order
        if (!first) out.push_back(',');
        first = false;
        base::AppendJSONString(out, k, base::JSONEscape::kHTML);
        out.push_back(':');
        RETURN_IF_ERROR(AppendValue(out, e));
      }
      out.push_back('}');
      return {};
    }
    // Binary and discarded values end here, since JSON text has no form for them.
    default: return errors::Failf("json: unsupported type: {}", v.type_name());
  }
}

}  // namespace

const errors::Error& ErrInvalidPath() {
  static const errors::Error e = errors::New("RPC endpoint path must begin with \"/\"");
  return e;
}
const errors::Error& ErrNonOKStatus() {
  static const errors::Error e = errors::New("non-OK status code");
  return e;
}
const errors::Error& ErrNonJSONResponse() {
  static const errors::Error e = errors::New("non-JSON response");
  return e;
}

// Only the two reply sentinels stay in the error chain, where errors::Is can find them; any other
// cause survives as message text alone.
errors::Error newRPCError(const std::string& method, const errors::Error& cause) {
  std::string message = fmt::format("RPC request {} failed: {}", method, cause.message());
  if (cause.SameAs(ErrNonOKStatus()) || cause.SameAs(ErrNonJSONResponse())) {
    return errors::Error::Wrapping(std::move(message), cause);
  }
  return errors::New(std::move(message));
}

errors::Error newRPCStatusCodeError(const std::string& method, int status) {
  return errors::Error::Wrapping(fmt::format("RPC request {} failed with status code {}", method, status),
                                 ErrNonOKStatus())
      .WithHTTPStatus(status);
}

int StatusCode(const errors::Error& err) { return errors::FindHTTPStatus(err); }

// Empty parameters are left out entirely. For method "/get" and kwparams b=2, a=1 the result is
// {"method":"/get","kwparams":{"a":1,"b":2}} and a newline, which counts towards the body's
// length.
errors::Result<std::string> EncodeRequest(const Request& request) {
  std::string out = "{\"method\":";
  base::AppendJSONString(out, request.Method, base::JSONEscape::kHTML);
  if (!request.Params.empty()) {
    out += ",\"params\":";
    RETURN_IF_ERROR(AppendValue(out, nlohmann::json(request.Params)));
  }
  if (!request.KwParams.empty()) {
    out += ",\"kwparams\":";
    RETURN_IF_ERROR(AppendValue(out, nlohmann::json(request.KwParams)));  // an object keeps byte order too
  }
  out += "}\n";
  return out;
}

Client::Client(ClientOptions options, std::string base_url, std::string cookie)
    : options_(std::move(options)), baseURL_(std::move(base_url)), cookie_(std::move(cookie)) {}

Client NewClientWithHTTPClient(ClientOptions options, std::string base_url, std::string cookie) {
  return Client(std::move(options), std::move(base_url), std::move(cookie));
}

errors::Result<std::string> Client::CallKw(std::stop_token stop, const std::string& method,
                                           const std::map<std::string, nlohmann::json>& kwparams) const {
  // The method doubles as the URL path, so it must begin with '/'.
  return call(std::move(stop), method, Request{method, {}, kwparams});
}

errors::Result<std::string> Client::call(std::stop_token stop, const std::string& path,
                                         const Request& request) const {
  if (path.empty() || path.front() != '/') return errors::Fail(ErrInvalidPath());
  auto body = EncodeRequest(request);
  if (!body) return errors::Fail(newRPCError(path, body.error()));

  PostRequest req;
  req.url = baseURL_ + path;
  req.body = std::move(*body);
  if (!cookie_.empty()) req.headers.emplace_back(kCookieHeader, cookie_);
  req.verify_tls = options_.verify_tls;
  req.timeout = options_.timeout;
  req.stop = std::move(stop);

  // Runs inside Post before the body is read. The status goes first, so a 503 with a text/plain
  // body reports its status; the type must match exactly, and "application/json; charset=utf-8" is
  // refused.
  auto check = [&](int status, const std::string& content_type) -> errors::Status {
    if (status != 200) return errors::Fail(newRPCStatusCodeError(path, status));
    if (content_type != "application/json") return errors::Fail(newRPCError(path, ErrNonJSONResponse()));
    return {};
  };
  auto reply = Post(req, check);
  if (!reply) {
    const errors::Error& e = reply.error();
    // Failures made by the check already name the call; transport failures get named here.
    if (errors::Is(e, ErrNonOKStatus()) || errors::Is(e, ErrNonJSONResponse())) return errors::Fail(e);
    return errors::Fail(newRPCError(path, e));
  }
  return std::move(*reply);
}

}  // namespace rpc
