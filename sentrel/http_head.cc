/*
 * Turns HTTP/1 messages into Head values, looks up and edits their fields, and writes heads back
 * out as text. Beast's parser drives the HeadParser callbacks: the start line and fields are
 * copied into head_, then body bytes, chunked or not, pass through take into the buffer at body_.
 * Field names are matched without regard to case throughout.
 */
#include "sentrel/http_head.h"

#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/impl/basic_parser.hpp>
#include <boost/beast/http/impl/basic_parser.ipp>

namespace sentrel {

namespace beast = boost::beast;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Also writes the blank line that ends the head, so body bytes can follow the result directly.
void appendFields(std::string& out, const Head& h) {
  for (const auto& f : h.fields) out.append(f.name).append(": ").append(f.value).append("\r\n");
  out.append("\r\n");
}

}  // namespace

// Returns the first of repeated fields. The pointer goes into fields, so a later set or erase can
// invalidate it.
const Field* Head::find(std::string_view name) const {
  for (const auto& f : fields)
    if (beast::iequals(f.name, name)) return &f;
  return nullptr;
}

std::optional<std::string> Head::joined(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& f : fields) {
    if (!beast::iequals(f.name, name)) continue;
    // Tests whether a field was seen, not whether its value is empty: values "a" and "b" give "a,
    // b", while an empty value alone gives an empty string rather than no result.
    if (out) out->append(", ").append(f.value);
    else out = f.value;
  }
  return out;
}

void Head::erase(std::string_view name) {
  std::erase_if(fields, [&](const Field& f) { return beast::iequals(f.name, name); });
}

// Replaces all duplicates with one field at the end. The name must not be a view into this head's
// own fields, since erase runs before it is copied.
void Head::set(std::string_view name, std::string value) {
  erase(name);
  fields.push_back(Field{std::string(name), std::move(value)});
}

// Blank items are dropped: "a, ,b" gives "a" and "b". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> listItems(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool listHasToken(std::string_view list, std::string_view token) {
  // The items as listItems finds them, compared in place.
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty() && beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string serializeRequestHead(const Head& h) {
  std::string out;
  out.append(h.method).append(" ").append(h.target).append(h.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  appendFields(out, h);
  return out;
}

// The status line says HTTP/1.1 whatever version the head holds.
std::string serializeResponseHead(const Head& h) {
  std::string out = "HTTP/1.1 " + std::to_string(h.status) + " ";
  out.append(h.reason).append("\r\n");
  appendFields(out, h);
  return out;
}

template <bool isRequest>
HeadParser<isRequest>::HeadParser() {
  this->header_limit(kHeaderLimit);
  // Lifts Beast's default body limit, which would otherwise end a long body with an error.
  this->body_limit(boost::none);
}

template <bool isRequest>
void HeadParser<isRequest>::on_request_impl(http::verb method, beast::string_view methodStr, beast::string_view target,
                                            int version, beast::error_code&) {
  // Beast's views are good only during the callback, hence the copies.
  head_.verb = method;
  head_.method.assign(methodStr.data(), methodStr.size());
  head_.target.assign(target.data(), target.size());
  head_.version = version;
}

template <bool isRequest>
void HeadParser<isRequest>::on_response_impl(int code, beast::string_view reason, int version, beast::error_code& ec) {
  // Beast reads any three digits; a status below 100 ("020") is no HTTP status, and passed on it would
  // be written back as a two-digit status line the client cannot read.
  if (code < 100) {
    ec = http::error::bad_status;
    return;
  }
  head_.status = static_cast<unsigned>(code);
  head_.reason.assign(reason.data(), reason.size());
  head_.version = version;
}

template <bool isRequest>
void HeadParser<isRequest>::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                          beast::error_code& ec) {
  if (this->is_header_done()) {
    // A trailer: Beast has refused framing fields in it; it is not passed on.
    trailerBytes_ += name.size() + value.size() + 4;
    // The count runs over all trailer fields together, so many small ones reach the limit as one
    // large one does.
    if (trailerBytes_ > kHeaderLimit) ec = http::error::header_limit;
    return;
  }
  if (head_.fields.empty()) head_.fields.reserve(8);  // one allocation for a short head, one more for a usual browser's
  head_.fields.push_back(Field{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

template <bool isRequest>
void HeadParser<isRequest>::on_header_impl(beast::error_code&) {}

template <bool isRequest>
void HeadParser<isRequest>::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

template <bool isRequest>
size_t HeadParser<isRequest>::take(beast::string_view body, beast::error_code& ec) {
  // A full buffer is reported as need_buffer with nothing consumed, so parsing can resume once
  // there is room.
  if (bodyRoom_ == 0) {
    ec = http::error::need_buffer;
    return 0;
  }
  // With 10 bytes offered and room for 4, takes 4 and returns 4; Beast keeps the other 6 as
  // unparsed.
  size_t n = std::min(body.size(), bodyRoom_);
  std::memcpy(body_, body.data(), n);
  body_ += n;
  bodyRoom_ -= n;
  bodyBytes_ += n;
  return n;
}

template <bool isRequest>
size_t HeadParser<isRequest>::on_body_impl(beast::string_view body, beast::error_code& ec) {
  return take(body, ec);
}

template <bool isRequest>
void HeadParser<isRequest>::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

template <bool isRequest>
size_t HeadParser<isRequest>::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  // Beast has already removed the chunk framing, so the buffer receives only payload and chunk
  // borders are lost.
  return take(body, ec);
}

template <bool isRequest>
void HeadParser<isRequest>::on_finish_impl(beast::error_code&) {}

// The member templates are defined here, out of sight of other source files, which link against
// these two instantiations.
template class HeadParser<true>;
template class HeadParser<false>;

}  // namespace sentrel
