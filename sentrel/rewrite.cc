#include "sentrel/rewrite.h"

#include <algorithm>
#include <charconv>

#include <boost/beast/core/string.hpp>
#include <boost/container/small_vector.hpp>

#include "sentrel/auth.h"

namespace sentrel {

namespace {

using boost::beast::iequals;

constexpr std::string_view kHop[] = {"Connection", "Keep-Alive",          "Proxy-Connection",
                                     "Proxy-Authenticate", "Proxy-Authorization", "TE",
                                     "Trailer",    "Transfer-Encoding",   "Upgrade"};

bool isHopByHop(std::string_view name) {
  for (auto n : kHop)
    if (iequals(name, n)) return true;
  return false;
}

unsigned char asciiLower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Orders names as HTTP compares them, without regard to ASCII case (as iequals does).
bool lessNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (asciiLower(a[i]) != asciiLower(b[i])) return asciiLower(a[i]) < asciiLower(b[i]);
  return a.size() < b.size();
}

// The names a head's Connection fields list, collected in one pass over the head: the headers they
// name belong to this hop only. Judging a field is then a look-up, so that a head of many fields, or
// of many Connection tokens, costs time in proportion to its size. A usual head names one or two
// (keep-alive, upgrade), which are compared in turn; many are sorted once and searched.
class ConnectionFields {
 public:
  explicit ConnectionFields(const Head& h) {
    for (const auto& f : h.fields)
      if (iequals(f.name, "Connection"))
        for (auto item : listItems(f.value)) tokens_.push_back(item);
    if (tokens_.size() > kCompared) std::sort(tokens_.begin(), tokens_.end(), lessNoCase);
  }
  // True when a Connection field names `name`.
  bool name(std::string_view name) const {
    if (tokens_.size() <= kCompared) {
      for (auto t : tokens_)
        if (iequals(t, name)) return true;
      return false;
    }
    return std::binary_search(tokens_.begin(), tokens_.end(), name, lessNoCase);
  }

 private:
  static constexpr size_t kCompared = 8;

  boost::container::small_vector<std::string_view, 4> tokens_;
};

// Whether a field crosses this hop at all (neither one of the fixed one-hop headers nor named by
// Connection).
bool crossesHop(const ConnectionFields& conn, const Field& f) { return !isHopByHop(f.name) && !conn.name(f.name); }

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

size_t fieldsSize(const Head& h) {
  size_t n = 0;
  for (const auto& f : h.fields) n += f.name.size() + f.value.size() + 4;
  return n;
}

}  // namespace

void removeHopByHop(Head& h) {
  const Head before = h;
  const ConnectionFields conn(before);
  std::erase_if(h.fields, [&](const Field& f) { return !crossesHop(conn, f); });
}

bool wantsUpgrade(const Head& req) {
  // Only WebSocket is relayed as a tunnel. Any other protocol would turn the connection into one
  // whose later requests the gate never sees; such a request goes on as an ordinary one, and the
  // Upgrade header, which belongs to this hop, stays behind.
  const Field* upgrade = req.find("Upgrade");
  if (!upgrade) return false;
  const auto protocols = listItems(upgrade->value);
  if (protocols.size() != 1 || !iequals(protocols.front(), "websocket")) return false;
  for (const auto& f : req.fields)
    if (iequals(f.name, "Connection") && listHasToken(f.value, "upgrade")) return true;
  return false;
}

bool expectsContinue(const Head& req) {
  const Field* e = req.find("Expect");
  return e && iequals(e->value, "100-continue");
}

// The fields are written straight from the parsed head, in their order, without the ones this hop
// drops; what sentrel sets itself follows them.
std::string forwardedRequestHead(const Head& req, const ForwardSpec& spec) {
  const bool upgrade = wantsUpgrade(req);
  const std::string_view upgradeType = upgrade ? std::string_view(req.find("Upgrade")->value) : std::string_view();
  const ConnectionFields conn(req);
  // sentrel answers "100 Continue" itself when it starts reading the body.
  const Field* expect = nullptr;
  for (const auto& f : req.fields)
    if (iequals(f.name, "Expect") && crossesHop(conn, f)) {
      expect = &f;
      break;
    }
  const bool dropExpect = expect && iequals(expect->value, "100-continue");

  std::string out;
  out.reserve(req.method.size() + spec.target.size() + fieldsSize(req) + spec.clientIp.size() + spec.childHost.size() + 128);
  out.append(req.method).append(" ").append(spec.target).append(" HTTP/1.1\r\n");
  bool anyForwarded = false;
  for (const auto& f : req.fields) {
    if (iequals(f.name, "X-Forwarded-For")) anyForwarded = true;
    if (!crossesHop(conn, f) || iequals(f.name, kTokenHeader) || iequals(f.name, "Content-Length") ||
        iequals(f.name, "X-Forwarded-For") || iequals(f.name, "Host") || (dropExpect && iequals(f.name, "Expect")))
      continue;
    appendField(out, f.name, f.value);
  }
  if (upgrade) {
    appendField(out, "Connection", "Upgrade");
    appendField(out, "Upgrade", upgradeType);
  }
  out.append("X-Forwarded-For: ");
  if (anyForwarded) {
    // Every earlier hop's value, in order, then this client's address.
    for (const auto& f : req.fields)
      if (iequals(f.name, "X-Forwarded-For")) out.append(f.value).append(", ");
  }
  out.append(spec.clientIp).append("\r\n");
  appendField(out, "Host", spec.childHost);
  if (spec.framing == BodyFraming::kLength) {
    out.append("Content-Length: ");
    appendNumber(out, spec.length);
    out.append("\r\n");
  }
  if (spec.framing == BodyFraming::kChunked) appendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
  return out;
}

namespace {

void appendStatusLine(std::string& out, const Head& res) {
  out.append("HTTP/1.1 ");
  appendNumber(out, res.status);
  out.append(" ").append(res.reason).append("\r\n");
}

}  // namespace

std::string clientReplyHead(const Head& res, const ReplySpec& spec) {
  std::string out;
  out.reserve(res.reason.size() + fieldsSize(res) + 96);
  appendStatusLine(out, res);
  const ConnectionFields conn(res);
  for (const auto& f : res.fields)
    if (crossesHop(conn, f) && !iequals(f.name, "Content-Length")) appendField(out, f.name, f.value);
  if (spec.hasLength && (spec.framing == BodyFraming::kLength || spec.framing == BodyFraming::kNone)) {
    out.append("Content-Length: ");
    appendNumber(out, spec.length);
    out.append("\r\n");
  }
  if (spec.chunked) appendField(out, "Transfer-Encoding", "chunked");
  if (!spec.keepAlive) appendField(out, "Connection", "close");
  else if (spec.clientVersion < 11) appendField(out, "Connection", "keep-alive");
  out.append("\r\n");
  return out;
}

std::string upgradeReplyHead(const Head& res) {
  const Field* u = res.find("Upgrade");
  const std::string_view type = u ? std::string_view(u->value) : std::string_view();
  std::string out;
  out.reserve(res.reason.size() + fieldsSize(res) + 64);
  appendStatusLine(out, res);
  const ConnectionFields conn(res);
  for (const auto& f : res.fields)
    if (crossesHop(conn, f)) appendField(out, f.name, f.value);
  appendField(out, "Connection", "Upgrade");
  appendField(out, "Upgrade", type);
  out.append("\r\n");
  return out;
}

}  // namespace sentrel
