// The relay: one request and its reply moved between two streams, head first, bodies streamed
// piece by piece as they arrive. Streams are templates so that the same code serves plain TCP, TLS
// and the in-memory streams of the tests.
//
//   ExchangeResult r = co_await relayExchange(client, cbuf, requestParser, child, ubuf, plan);
//
// The request head must have been read (readHead) and judged before. Bodies of known length are
// copied as they are; chunked bodies are re-chunked without extensions or trailers; a reply read
// until the child closes goes to an HTTP/1.1 client chunked. Interim 1xx replies are passed over
// (sentrel answers "100 Continue" itself).
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "errors/error.h"
#include "sentrel/http_head.h"
#include "sentrel/rewrite.h"
#include "sentrel/splice.h"
#include "sentrel/timed_socket.h"

namespace sentrel {

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
/// A piece of a streamed body: large enough for full-speed transfers, allocated only while a body
/// is being relayed.
inline constexpr size_t kPiece = 64 * 1024;

/// System errors read as Unix tools write them ("connection refused"); others keep their own text.
inline std::string errorText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errors::ErrnoText(ec.value());
  return ec.message();
}

template <bool isRequest>
BodyFraming framingOf(const HeadParser<isRequest>& p) {
  if (p.is_done()) return BodyFraming::kNone;
  if (p.chunked()) return BodyFraming::kChunked;
  if (p.content_length()) return BodyFraming::kLength;
  return BodyFraming::kUntilClose;
}

/// True for errors of the message itself (bad chunk, framing fields in trailers), as opposed to
/// the connection ending.
inline bool isParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_chunk).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

/// Free room in a buffer below which a head's read grows the buffer first.
inline constexpr size_t kMinRead = 512;

/// Reads a message head into `p`. `onGrow` learns the buffer's capacity before each read (the
/// header memory bound); the buffer's max_size bounds it.
template <class Stream, bool isRequest>
asio::awaitable<beast::error_code> readHead(Stream& s, beast::flat_buffer& buf, HeadParser<isRequest>& p,
                                            const std::function<void(size_t)>* onGrow = nullptr) {
  for (;;) {
    if (buf.size() > 0) {
      beast::error_code ec;
      size_t n = p.put(buf.data(), ec);
      buf.consume(n);
      if (!ec && p.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
    }
    size_t room = buf.max_size() - buf.size();
    if (room == 0) co_return http::error::header_limit;
    // The room the buffer has is used first (a connection's buffer is sized to the heads it has
    // held); it grows only when that is used up.
    const size_t spare = buf.capacity() - buf.size();
    size_t want = spare >= kMinRead ? spare : std::min(room, std::max<size_t>(4096, buf.size()));
    auto space = buf.prepare(want);
    // The memory is taken now, not when the read completes: the bound must see it while the read waits.
    if (onGrow) (*onGrow)(buf.capacity());
    auto [ec, n] = co_await s.async_read_some(space, kTuple);
    buf.commit(n);
    if (ec) {
      if (ec == asio::error::eof && (buf.size() > 0 || p.got_some())) co_return http::error::partial_message;
      co_return ec;
    }
  }
}

struct BodyResult {
  beast::error_code read;   // the source ended early or sent a malformed body
  beast::error_code write;  // the destination went away
  bool complete = false;    // the whole body went through
};

// One write: `head` (if any), then `data` as it is or as one chunk. Built in the caller's frame and
// written with one gather write, so a piece costs no coroutine of its own.
struct Piece {
  Piece(const std::string* head, asio::const_buffer data, bool chunked) {
    size_t plen = 0;
    const bool framed = chunked && data.size() > 0;
    if (framed) plen = static_cast<size_t>(std::snprintf(prefix, sizeof prefix, "%zx\r\n", data.size()));
    bufs = {asio::buffer(head ? std::string_view(*head) : std::string_view()), asio::buffer(prefix, plen), data,
            asio::buffer(framed ? "\r\n" : "", framed ? 2 : 0)};
  }
  char prefix[24];
  std::array<asio::const_buffer, 4> bufs;
};

/// Moves one message from `in` to `out`: `head`, then the body delimited by `framing`, written
/// chunked when `chunkOut`. The head goes out at once, with body bytes already at hand if any, so
/// that a streamed reply (events, progress) is never held back.
template <bool isRequest, class In, class Out>
asio::awaitable<BodyResult> relayMessage(In& in, beast::flat_buffer& inBuf, HeadParser<isRequest>& p,
                                         BodyFraming framing, bool chunkOut, Out& out, const std::string& head) {
  BodyResult r;
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  if (framing == BodyFraming::kNone) {
    auto [ec, n] = co_await asio::async_write(out, Piece(&head, {}, false).bufs, kTuple);
    r.write = ec;
    r.complete = !r.write;
    co_return r;
  }
  if (framing == BodyFraming::kLength || framing == BodyFraming::kUntilClose) {
    // Bytes as they are: from the buffer first, then straight from the stream into one piece.
    const bool untilClose = framing == BodyFraming::kUntilClose;
    std::uint64_t left = untilClose ? ~std::uint64_t{0} : *p.content_length();
    size_t have = static_cast<size_t>(std::min<std::uint64_t>(inBuf.size(), left));
    {
      auto [ec, n] = co_await asio::async_write(out, Piece(&head, asio::buffer(inBuf.data(), have), chunkOut).bufs, kTuple);
      r.write = ec;
    }
    if (r.write) co_return r;
    inBuf.consume(have);
    left -= have;
    if constexpr (kPlainTcp<In> && kPlainTcp<Out>) {
      // A large body of known length between two plain sockets never passes through user space.
      if (!untilClose && !chunkOut && left >= kSpliceMinimum) {
        SpliceResult moved = co_await spliceBody(tcpSocket(in), tcpSocket(out), left);
        if (!moved.noPipe) {
          r.write = moved.write;
          if (!r.write) r.read = moved.read;
          if (r.read || r.write) co_return r;
          left = 0;
        }
      }
    }
    const size_t pieceSize = static_cast<size_t>(std::min<std::uint64_t>(left, kPiece));
    std::unique_ptr<char[]> buf(pieceSize ? new char[pieceSize] : nullptr);
    while (left > 0) {
      auto [ec, n] = co_await in.async_read_some(
          asio::buffer(buf.get(), static_cast<size_t>(std::min<std::uint64_t>(left, pieceSize))), kTuple);
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(out, Piece(nullptr, asio::buffer(buf.get(), n), chunkOut).bufs, kTuple);
        r.write = wec;
        if (r.write) co_return r;
        if (!untilClose) left -= n;
      }
      if (ec && untilClose && ec == asio::error::eof) break;
      if (ec) {
        r.read = ec;
        co_return r;
      }
    }
  } else {
    // Chunked: each piece the parser hands over goes on as a chunk of its own (never an empty one
    // before the last, which would end the body early for the reader).
    {
      auto [ec, n] = co_await asio::async_write(out, Piece(&head, {}, false).bufs, kTuple);
      r.write = ec;
    }
    if (r.write) co_return r;
    std::unique_ptr<char[]> buf(new char[kPiece]);
    while (!p.is_done()) {
      p.lendBody(buf.get(), kPiece);
      auto [ec, n] = co_await http::async_read_some(in, inBuf, p, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (p.bodyBytes() > 0) {
        auto [wec, wn] =
            co_await asio::async_write(out, Piece(nullptr, asio::buffer(buf.get(), p.bodyBytes()), chunkOut).bufs, kTuple);
        r.write = wec;
        if (r.write) co_return r;
      }
      if (ec) {
        r.read = ec;
        co_return r;
      }
    }
  }
  if (chunkOut) {
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(kLastChunk), kTuple);
    r.write = ec;
  }
  r.complete = !r.write;
  co_return r;
}

/// What the session knows about the request before it is relayed.
struct ExchangePlan {
  /// The request head as the child receives it (forwardedRequestHead).
  std::string requestHead;
  BodyFraming requestFraming = BodyFraming::kNone;
  /// Answer "100 Continue" before reading the body.
  bool sendContinue = false;
  bool headRequest = false;
  bool upgrade = false;
  int clientVersion = 11;
  /// The client's connection may serve another request after this one.
  bool clientKeep = true;
};

struct ExchangeResult {
  enum class Outcome {
    kDone,            // the reply went through
    kUpgraded,        // the 101 reply went through; join the two streams
    kClientGone,      // the client went away; close it
    kBadRequestBody,  // the request body was malformed; nothing went to the client yet
    kNoReply,         // the child ended the connection before any byte of a reply
    kBadReply,        // the child's reply head was broken or missing; nothing went to the client
    kReplyBroken,     // the reply broke off after its head went to the client; close it
  };
  Outcome outcome = Outcome::kDone;
  /// For the log: what went wrong.
  std::string error;
  bool keepClient = false;
  /// The child connection may serve another request.
  bool childReusable = false;
};

/// An exchange that ended with `o`: neither connection serves another request.
inline ExchangeResult failedExchange(ExchangeResult::Outcome o, std::string what) {
  ExchangeResult x;
  x.outcome = o;
  x.error = std::move(what);
  return x;
}

template <class Client, class Child>
asio::awaitable<ExchangeResult> relayReply(Client& client, Child& child, beast::flat_buffer& ubuf,
                                           const ExchangePlan& plan, const BodyResult& sent);

/// Relays one request whose head has been read by `req` from `client` (leftover bytes in `cbuf`)
/// to `child`, and the reply back. `ubuf` keeps what the child sent beyond the reply (for a join).
template <class Client, class Child>
asio::awaitable<ExchangeResult> relayExchange(Client& client, beast::flat_buffer& cbuf, RequestHeadParser& req,
                                              Child& child, beast::flat_buffer& ubuf, const ExchangePlan& plan) {
  using Outcome = ExchangeResult::Outcome;
  auto fail = failedExchange;
  if (plan.sendContinue && plan.requestFraming != BodyFraming::kNone) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), kTuple);
    if (ec) co_return fail(Outcome::kClientGone, errorText(ec));
  }
  BodyResult sent;
  if (plan.requestFraming == BodyFraming::kNone) {
    // A request without a body is its head alone: one write, without a coroutine of its own.
    auto [ec, n] = co_await asio::async_write(child, asio::buffer(plan.requestHead), kTuple);
    sent.write = ec;
    sent.complete = !ec;
  } else {
    sent = co_await relayMessage(client, cbuf, req, plan.requestFraming, plan.requestFraming == BodyFraming::kChunked,
                                 child, plan.requestHead);
  }
  if (sent.read) {
    if (isParseError(sent.read)) co_return fail(Outcome::kBadRequestBody, errorText(sent.read));
    co_return fail(Outcome::kClientGone, errorText(sent.read));
  }
  co_return co_await relayReply(client, child, ubuf, plan, sent);
}

/// The second half of relayExchange, once the request went out (`sent` says how far): the reply's
/// head and body. A coroutine of its own, so that neither half's frame outgrows the blocks the
/// event loop keeps for reuse.
template <class Client, class Child>
asio::awaitable<ExchangeResult> relayReply(Client& client, Child& child, beast::flat_buffer& ubuf,
                                           const ExchangePlan& plan, const BodyResult& sent) {
  using Outcome = ExchangeResult::Outcome;
  auto fail = failedExchange;
  ExchangeResult x;
  const bool requestComplete = !sent.write && sent.complete;

  // The reply's head; interim 1xx replies other than 101 are passed over.
  std::optional<ResponseHeadParser> rp;
  beast::error_code rec;
  bool anyReply = false;
  for (;;) {
    rp.emplace();
    if (plan.headRequest) rp->skip(true);
    rec = co_await readHead(child, ubuf, *rp);
    anyReply = anyReply || rp->got_some() || ubuf.size() > 0;
    if (rec) break;
    unsigned code = rp->head().status;
    if (code < 100 || code >= 200 || code == 101) break;
  }
  if (rec) co_return fail(anyReply ? Outcome::kBadReply : Outcome::kNoReply, errorText(sent.write ? sent.write : rec));
  Head& res = rp->head();
  // The head that goes to the client. (The variables of a coroutine all live in its frame, so the
  // two branches share one.)
  std::string replyHead;
  if (res.status == 101) {
    if (!plan.upgrade) co_return fail(Outcome::kBadReply, "unexpected 101 reply to a request without an upgrade");
    replyHead = upgradeReplyHead(res);
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(replyHead), kTuple);
    if (ec) co_return fail(Outcome::kClientGone, errorText(ec));
    x.outcome = Outcome::kUpgraded;
    co_return x;
  }

  // Framing towards the client: the child's length when it gave one, else chunked for HTTP/1.1
  // clients, else the end of the connection.
  ReplySpec spec;
  spec.framing = framingOf(*rp);
  spec.clientVersion = plan.clientVersion;
  if (auto len = rp->content_length()) {
    spec.hasLength = true;
    spec.length = *len;
  }
  bool keep = plan.clientKeep && requestComplete;
  const bool open = spec.framing == BodyFraming::kChunked || spec.framing == BodyFraming::kUntilClose;
  if (open) {
    if (plan.clientVersion >= 11) spec.chunked = true;
    else keep = false;
  }
  spec.keepAlive = keep;
  replyHead = clientReplyHead(res, spec);
  BodyResult got;
  const bool atHand = spec.framing == BodyFraming::kNone ||
                      (spec.framing == BodyFraming::kLength && !spec.chunked && spec.length <= ubuf.size());
  if (atHand) {
    // The whole reply is in the buffer already (a short reply usually is): head and body go out
    // with one write, without a coroutine of their own.
    const size_t have = spec.framing == BodyFraming::kNone ? 0 : static_cast<size_t>(spec.length);
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(replyHead), asio::buffer(ubuf.data(), have)};
    auto [ec, n] = co_await asio::async_write(client, bufs, kTuple);
    got.write = ec;
    if (!ec) ubuf.consume(have);
    got.complete = !ec;
  } else {
    got = co_await relayMessage(child, ubuf, *rp, spec.framing, spec.chunked, client, replyHead);
  }
  if (got.write) co_return fail(Outcome::kClientGone, errorText(got.write));
  if (got.read) co_return fail(Outcome::kReplyBroken, errorText(got.read));
  x.keepClient = keep;
  // A child that sent more than the reply is not trusted with another request.
  x.childReusable = requestComplete && got.complete && rp->keep_alive() && spec.framing != BodyFraming::kUntilClose &&
                    ubuf.size() == 0;
  co_return x;
}

}  // namespace relay

}  // namespace sentrel
