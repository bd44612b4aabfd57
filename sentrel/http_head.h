// The head of an HTTP/1 message as sentrel keeps it, and the parser that fills it.
//
// Beast's own header container refuses fields longer than 64 KiB by throwing; session browsers send
// single cookies larger than that, and a child may answer with such headers. Here a head is a plain
// list of fields of any size; the only bound is the parser's header limit.
//
//   HeadParser<true> p;                  // a request
//   p.header_limit(kHeaderLimit);
//   ... feed it with http::async_read_some / put ...
//   p.head().find("Host");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

namespace sentrel {

namespace http = boost::beast::http;

/// The largest head (and the largest set of trailers) accepted; browsers of IDE sessions send large
/// cookies.
inline constexpr std::uint32_t kHeaderLimit = 1 << 20;

/// How a message's body is delimited.
enum class BodyFraming {
  kNone,        // no body
  kLength,      // Content-Length
  kChunked,     // chunked transfer coding
  kUntilClose,  // a response read until the connection ends
};

struct Field {
  std::string name;
  std::string value;
};

struct Head {
  // Requests.
  http::verb verb = http::verb::unknown;
  std::string method;
  std::string target;
  // Responses.
  unsigned status = 0;
  std::string reason;
  int version = 11;
  std::vector<Field> fields;

  /// The first field of that name (case-insensitive), or nullptr.
  const Field* find(std::string_view name) const;
  /// Every value of that name joined by ", " (the list form), nullopt when there is none.
  std::optional<std::string> joined(std::string_view name) const;
  /// Removes every field of that name.
  void erase(std::string_view name);
  /// Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
};

/// Case-insensitive membership of `token` in a comma-separated list.
bool listHasToken(std::string_view list, std::string_view token);
/// The items of a comma-separated list, trimmed, empty items skipped.
std::vector<std::string_view> listItems(std::string_view list);

/// "GET /x HTTP/1.1\r\n" + fields + "\r\n".
std::string serializeRequestHead(const Head& h);
/// "HTTP/1.1 200 OK\r\n" + fields + "\r\n" (always HTTP/1.1).
std::string serializeResponseHead(const Head& h);

/// A Beast parser that keeps the head in a Head and copies body bytes into the buffer the caller
/// lends it (the way a buffer body does). Chunk extensions are passed over; trailer fields are
/// checked by Beast (no framing fields in them), bounded by kHeaderLimit together, and dropped.
/// The header limit is kHeaderLimit and the body has no limit unless the caller sets them.
template <bool isRequest>
class HeadParser : public http::basic_parser<isRequest> {
 public:
  HeadParser();
  Head& head() { return head_; }
  const Head& head() const { return head_; }

  /// Lends `size` bytes at `data` for the body; bodyBytes() then says how many were filled.
  void lendBody(char* data, size_t size) {
    body_ = data;
    bodyRoom_ = size;
    bodyBytes_ = 0;
  }
  size_t bodyBytes() const { return bodyBytes_; }

 private:
  void on_request_impl(http::verb method, boost::beast::string_view methodStr, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version, boost::beast::error_code& ec) override;
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  size_t take(boost::beast::string_view body, boost::beast::error_code& ec);

  Head head_;
  size_t trailerBytes_ = 0;
  char* body_ = nullptr;
  size_t bodyRoom_ = 0;
  size_t bodyBytes_ = 0;
};

using RequestHeadParser = HeadParser<true>;
using ResponseHeadParser = HeadParser<false>;

extern template class HeadParser<true>;
extern template class HeadParser<false>;

}  // namespace sentrel
