// The heads that cross sentrel: the request as the child receives it and the reply as the client
// receives it. Headers of one hop are dropped, framing is written from what the parser found (one
// normalised Content-Length, or chunked), and the token header never reaches the child.
#pragma once

#include <cstdint>
#include <string>

#include "sentrel/http_head.h"

namespace sentrel {

struct ForwardSpec {
  /// The origin-form target the router chose.
  std::string target;
  std::string clientIp;
  /// "127.0.0.1:<child port>", the Host the child sees.
  std::string childHost;
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;  // with kLength
};

/// True when the request asks to switch protocols (Connection: upgrade and an Upgrade header).
bool wantsUpgrade(const Head& req);

/// True when the request carries "Expect: 100-continue" (answered by sentrel itself).
bool expectsContinue(const Head& req);

/// The request head as the child receives it.
std::string forwardedRequestHead(const Head& req, const ForwardSpec& spec);

struct ReplySpec {
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;  // the Content-Length the child gave, when it gave one
  bool hasLength = false;
  /// The body goes to the client chunked (child's chunked or close-delimited body, HTTP/1.1 client).
  bool chunked = false;
  bool keepAlive = true;
  int clientVersion = 11;
};

/// The reply head as the client receives it.
std::string clientReplyHead(const Head& res, const ReplySpec& spec);

/// The head of a 101 reply as the client receives it.
std::string upgradeReplyHead(const Head& res);

/// Removes Connection and the headers it names, and the fixed list of one-hop headers.
void removeHopByHop(Head& h);

}  // namespace sentrel
