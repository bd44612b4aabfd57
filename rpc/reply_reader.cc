#include "rpc/reply_reader.h"

#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace rpc {
namespace {

namespace http = boost::beast::http;

constexpr std::uint32_t kHeadLimit = 8 * 1024;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

std::unexpected<ReplyFailure> failure(std::string text) { return std::unexpected(ReplyFailure{std::move(text), {}}); }

std::unexpected<ReplyFailure> failure(http::error e) { return failure(http::make_error_code(e).message()); }

}  // namespace

std::expected<std::string, ReplyFailure> ReadReply(const ReadSome& read, const ReplyCheck& check, std::uint64_t limit) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(limit);
  parser.header_limit(kHeadLimit);
  auto broken = [limit](const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return failure("reply body larger than " + std::to_string(limit) + " bytes");
    return failure(ec.message());
  };
  // Not eager until the head is judged: put() stops after the head, so none of the body is parsed, and
  // no error in it reported, before the check has seen the head.
  parser.eager(false);
  // While the head is not judged, the parser is given it in pieces that do not depend on how the reply
  // was cut into reads: up to the end of the first blank line when that ends within the head limit, else
  // the limit's worth, else (at the end of the stream) all there is. The parser judges a head given in
  // parts line by line, but once a line was cut it waits for the whole rest; which of two faults of one
  // head it reports (a bad field, or a head past the limit) would otherwise depend on the reads.
  std::string pending;    // received, not yet taken by the parser
  size_t searchedTo = 0;  // how much of `pending` the search for the blank line has seen
  bool ended = false;     // the stream has ended
  auto headPiece = [&]() -> size_t {
    const std::string_view window = std::string_view(pending).substr(0, kHeadLimit);
    const size_t from = searchedTo < kEndOfHead.size() ? 0 : searchedTo - (kEndOfHead.size() - 1);
    searchedTo = window.size();
    if (size_t at = window.find(kEndOfHead, from); at != std::string_view::npos) return at + kEndOfHead.size();
    if (window.size() == kHeadLimit) return kHeadLimit;
    return ended ? pending.size() : 0;
  };
  char chunk[16 * 1024];
  bool judged = false;
  bool receivedAny = false;
  for (;;) {
    const size_t give = pending.empty() ? 0 : judged ? pending.size() : headPiece();
    if (give > 0) {
      boost::system::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data(), give), ec);
      pending.erase(0, used);
      searchedTo = 0;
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
      if (used > 0 && (!ec || !judged)) continue;  // more of what is pending may parse now
    }
    if (ended) {
      if (!receivedAny) return failure(http::error::end_of_stream);
      boost::system::error_code ec;
      parser.put_eof(ec);
      if (ec) return broken(ec);
      if (!judged) return failure(http::error::partial_message);
      return std::move(parser.get().body());
    }
    auto n = read(chunk, sizeof chunk);
    if (!n) return failure(std::move(n.error()));
    if (*n == 0) {
      ended = true;
      continue;
    }
    receivedAny = true;
    pending.append(chunk, *n);
  }
}

}  // namespace rpc
