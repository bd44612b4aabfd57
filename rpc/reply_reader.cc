#include "rpc/reply_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace rpc {
namespace {

namespace http = boost::beast::http;

std::unexpected<ReplyFailure> failure(std::string text) { return std::unexpected(ReplyFailure{std::move(text), {}}); }

std::unexpected<ReplyFailure> failure(http::error e) { return failure(http::make_error_code(e).message()); }

}  // namespace

std::expected<std::string, ReplyFailure> ReadReply(const ReadSome& read, const ReplyCheck& check, std::uint64_t limit) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(limit);
  auto broken = [limit](const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return failure("reply body larger than " + std::to_string(limit) + " bytes");
    return failure(ec.message());
  };
  // Not eager until the head is judged: put() stops after the head, so none of the body is parsed, and
  // no error in it reported, before the check has seen the head.
  parser.eager(false);
  std::string pending;  // received, not yet taken by the parser
  char chunk[16 * 1024];
  bool judged = false;
  bool receivedAny = false;
  for (;;) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec && ec != http::error::need_more) return broken(ec);
      if (!judged && parser.is_header_done()) {
        judged = true;
        const auto& head = parser.get();
        if (auto st = check(static_cast<int>(head.result_int()), std::string(head[http::field::content_type])); !st) {
          return std::unexpected(ReplyFailure{"", st.error()});
        }
        parser.eager(true);
      }
      if (parser.is_done()) return std::move(parser.get().body());
      if (!ec && used > 0) continue;  // more of what is pending may parse now
    }
    auto n = read(chunk, sizeof chunk);
    if (!n) return failure(std::move(n.error()));
    if (*n == 0) {
      if (!receivedAny) return failure(http::error::end_of_stream);
      boost::system::error_code ec;
      parser.put_eof(ec);
      if (ec) return broken(ec);
      if (!judged) return failure(http::error::partial_message);
      return std::move(parser.get().body());
    }
    receivedAny = true;
    pending.append(chunk, *n);
  }
}

}  // namespace rpc
