#include "sentrel/rewrite.h"

#include <boost/beast/core/string.hpp>

#include "sentrel/auth.h"

namespace sentrel {

void removeHopByHop(Head& h) {
  std::vector<std::string> named;
  for (const auto& f : h.fields)
    if (boost::beast::iequals(f.name, "Connection"))
      for (auto item : listItems(f.value)) named.emplace_back(item);
  for (const auto& n : named) h.erase(n);
  static const std::string_view kHop[] = {"Connection", "Keep-Alive",          "Proxy-Connection",
                                          "Proxy-Authenticate", "Proxy-Authorization", "TE",
                                          "Trailer",    "Transfer-Encoding",   "Upgrade"};
  for (auto n : kHop) h.erase(n);
}

bool wantsUpgrade(const Head& req) {
  auto connection = req.joined("Connection");
  return connection && listHasToken(*connection, "upgrade") && req.find("Upgrade") != nullptr;
}

bool expectsContinue(const Head& req) {
  const Field* e = req.find("Expect");
  return e && boost::beast::iequals(e->value, "100-continue");
}

std::string forwardedRequestHead(Head req, const ForwardSpec& spec) {
  const bool upgrade = wantsUpgrade(req);
  std::string upgradeType = upgrade ? req.find("Upgrade")->value : "";
  std::string forwarded;
  if (auto xff = req.joined("X-Forwarded-For")) forwarded = *xff + ", ";
  forwarded += spec.clientIp;

  removeHopByHop(req);
  req.erase(kTokenHeader);
  req.erase("Content-Length");
  req.erase("X-Forwarded-For");
  // sentrel answers "100 Continue" itself when it starts reading the body.
  if (expectsContinue(req)) req.erase("Expect");
  if (upgrade) {
    req.fields.push_back({"Connection", "Upgrade"});
    req.fields.push_back({"Upgrade", upgradeType});
  }
  req.fields.push_back({"X-Forwarded-For", forwarded});
  req.set("Host", spec.childHost);
  if (spec.framing == BodyFraming::kLength) req.fields.push_back({"Content-Length", std::to_string(spec.length)});
  if (spec.framing == BodyFraming::kChunked) req.fields.push_back({"Transfer-Encoding", "chunked"});
  req.target = spec.target;
  req.version = 11;
  return serializeRequestHead(req);
}

std::string clientReplyHead(Head res, const ReplySpec& spec) {
  removeHopByHop(res);
  res.erase("Content-Length");
  if (spec.hasLength && (spec.framing == BodyFraming::kLength || spec.framing == BodyFraming::kNone))
    res.fields.push_back({"Content-Length", std::to_string(spec.length)});
  if (spec.chunked) res.fields.push_back({"Transfer-Encoding", "chunked"});
  if (!spec.keepAlive) res.fields.push_back({"Connection", "close"});
  else if (spec.clientVersion < 11) res.fields.push_back({"Connection", "keep-alive"});
  return serializeResponseHead(res);
}

std::string upgradeReplyHead(Head res) {
  const Field* u = res.find("Upgrade");
  std::string type = u ? u->value : "";
  removeHopByHop(res);
  res.fields.push_back({"Connection", "Upgrade"});
  res.fields.push_back({"Upgrade", type});
  return serializeResponseHead(res);
}

}  // namespace sentrel
