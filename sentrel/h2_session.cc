#include "sentrel/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include "sentrel/byte_ring.h"
#include "sentrel/h2_frame_bounds.h"
#include "sentrel/h2_memory.h"
#include "sentrel/relay.h"
#include "sentrel/session.h"

namespace sentrel {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using relay::kTuple;
using namespace asio::experimental::awaitable_operators;

namespace {

using StatePtr = std::shared_ptr<ServerState>;
using Handler = asio::any_completion_handler<void(boost::system::error_code, size_t)>;

// What a stream's reply may hold waiting for the client: the relay's writes take what fits, and
// sentrel stops reading the reply from the child while none does.
constexpr size_t kReplyBound = 64 * 1024;
// The window each stream offers for its request body: what one stream's upload may hold in sentrel.
constexpr int32_t kStreamWindow = 128 * 1024;
// The window of the whole connection, shared by its uploads.
constexpr int32_t kConnectionWindow = 1 << 20;
// What the connection writes at most in one go.
constexpr size_t kWriteBatch = 64 * 1024;
// A header list of 1 MiB arrives in a HEADERS frame and this many CONTINUATION frames of 16 KiB.
constexpr size_t kMaxContinuations = kHeaderLimit / (16 * 1024);
// DATA frames that carry nothing and end nothing: one now and then is harmless, a stream of them is
// only work for sentrel.
constexpr unsigned kEmptyDataLimit = 1024;

// Streams the client resets: a burst, then so many a second (what HTTP/2 servers allow since the
// rapid-reset attack); beyond it the connection ends with ENHANCE_YOUR_CALM. libnghttp2's own
// limit, twice as wide, stays behind it.
constexpr double kResetBurst = 1000;
constexpr double kResetRate = 33;

// One request stream.
struct Stream {
  int32_t id = 0;
  Head head;
  std::string authority;
  size_t headerBytes = 0;
  bool tooLarge = false;
  std::optional<HeaderBudget::Handle> budget;

  // The request body as it arrives, and the task's read waiting for it.
  std::string body;
  bool bodyEnd = false;
  Handler bodyWaiter;
  asio::mutable_buffer bodyWaitBuf;
  bool counted = false;  // counted in the server's requests in progress
  // Answered without the body: what still arrives is dropped, and its window opened at once.
  bool discardBody = false;

  // The reply body waiting for the client, and the task's write waiting for room. Its bytes leave
  // when their DATA frame goes into the connection's write batch (sendReply).
  ByteRing reply{kReplyBound};
  bool replyEnd = false;
  bool replyStarted = false;
  Handler replyWaiter;
  std::vector<asio::const_buffer> replyWaitBufs;

  bool closed = false;
  tcp::socket* child = nullptr;
};
using StreamPtr = std::shared_ptr<Stream>;

// Keeps a waiting read's or write's handler. (Boost 1.81's move assignment of a type-erased handler
// wraps the handler in itself without end; a swap moves it.)
void park(Handler& slot, Handler& h) { slot.swap(h); }

// Completes a relay's read or write that waited for the stream, from the event loop (not from
// inside an nghttp2 callback).
void complete(const asio::any_io_executor& ex, Handler& h, boost::system::error_code ec, size_t n) {
  if (!h) return;
  asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

// The session of one connection, for whichever stream carries it.
class Connection {
 public:
  Connection(ServerState& st, ConnEntry& entry, std::string clientIp, asio::any_io_executor ex)
      : st_(st),
        entry_(entry),
        clientIp_(std::move(clientIp)),
        ex_(ex),
        wake_(ex, asio::steady_timer::time_point::max()),
        deadline_(ex) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool init();
  /// The connection's deadline: the header deadline until a request head completed, then the idle
  /// limit whenever no stream is open (armDeadline and the socket's backstop, set by serve()).
  std::function<void(std::chrono::steady_clock::duration)> setDeadline;
  std::function<void()> noDeadline;
  /// When the deadline passes, the connection says GOAWAY (no error) and ends as after any GOAWAY.
  void armDeadline(std::chrono::steady_clock::duration d);
  void disarmDeadline() { deadline_.cancel(); }

  // Feeds bytes from the client; false when the session will read no more.
  bool received(const uint8_t* data, size_t n);
  // Whether DATA on stream `id` arrives on a stream the client had closed.
  bool onClosedStream(int32_t id) const;
  // What the session has to send, up to a batch; empty when nothing.
  void collect(std::string& out);
  bool done() const {
    if (dead_) return true;
    if (draining_ && streams_.empty()) return true;
    return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
  }
  void kick() {
    kicked_ = true;
    wake_.cancel();
  }
  asio::awaitable<void> waitKick() {
    if (!kicked_) co_await wake_.async_wait(kTuple);
    kicked_ = false;
  }
  // The connection ends: every stream's exchange is cancelled, and the call returns once their
  // tasks are gone.
  asio::awaitable<void> end();
  void goAway();
  bool readerDone = false;
  std::chrono::steady_clock::duration lingerTime{};

 private:
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static ssize_t readReply(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* src, void* self);
  static int sendReply(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                       nghttp2_data_source* src, void* self);

  bool feed(const uint8_t* data, size_t n);
  StreamPtr find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void closeBudget(Stream& s) {
    if (s.budget) st_.headers.close(*s.budget);
    s.budget.reset();
  }
  void cancel(Stream& s);
  void headComplete(const StreamPtr& s);
  asio::awaitable<void> run(StreamPtr s);
  asio::awaitable<void> exchange(StreamPtr s, Decision d);
  asio::awaitable<void> forward(StreamPtr s, std::string path, std::string target);
  void submitReply(Stream& s, const Reply& r);
  void submitHead(Stream& s, const std::vector<Field>& fields, unsigned status, bool body);
  void feedReply(Stream& s);
  void endUnfinishedRequest(Stream& s);

 public:
  // The request body of a stream as a stream the relay reads; the reply body as one it writes.
  class BodySource;
  class ReplySink;
  void takeBody(Stream& s, asio::mutable_buffer b, Handler h);
  void giveReply(Stream& s, std::vector<asio::const_buffer> bufs, Handler h);

 private:
  ServerState& st_;
  ConnEntry& entry_;
  std::string clientIp_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, StreamPtr> streams_;
  // The batch collect() fills, while it runs: DATA frames go into it from sendReply.
  std::string* batch_ = nullptr;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  bool kicked_ = false;
  bool dead_ = false;
  bool draining_ = false;
  unsigned tasks_ = 0;
  unsigned emptyData_ = 0;
  // The streams sentrel reset last: DATA the client sent before it learnt of the reset may still
  // arrive on them, and is dropped; DATA on any other closed stream is an error.
  H2FrameBounds bounds_;
  std::array<int32_t, 32> resetByUs_{};
  size_t resetByUsNext_ = 0;
  double resetTokens_ = kResetBurst;
  std::chrono::steady_clock::time_point resetAt_ = std::chrono::steady_clock::now();

  bool takeResetToken() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - resetAt_).count();
    resetTokens_ = std::min(kResetBurst, resetTokens_ + seconds * kResetRate);
    resetAt_ = now;
    if (resetTokens_ < 1) return false;
    resetTokens_ -= 1;
    return true;
  }
};

class Connection::BodySource {
 public:
  using executor_type = asio::any_io_executor;
  BodySource(Connection& c, Stream& s) : c_(c), s_(s) {}
  executor_type get_executor() { return c_.ex_; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(bufs);
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, b](auto h) { c_.takeBody(s_, b, Handler(std::move(h))); }, token);
  }

 private:
  Connection& c_;
  Stream& s_;
};

class Connection::ReplySink {
 public:
  using executor_type = asio::any_io_executor;
  ReplySink(Connection& c, Stream& s) : c_(c), s_(s) {}
  executor_type get_executor() { return c_.ex_; }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    std::vector<asio::const_buffer> v(asio::buffer_sequence_begin(bufs), asio::buffer_sequence_end(bufs));
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, v = std::move(v)](auto h) mutable { c_.giveReply(s_, std::move(v), Handler(std::move(h))); }, token);
  }

 private:
  Connection& c_;
  Stream& s_;
};

bool Connection::init() {
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cb, sendReply);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Windows are opened as the child takes the bytes, not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(opt, 2 * kResetBurst, 2 * kResetRate);
  // Closed streams are forgotten at once: the library would keep up to 250 of them on every
  // connection, about 28 KB, for a priority tree whose order nothing here needs. What it kept them
  // for besides, telling DATA on a stream the client had ended, received() does.
  nghttp2_option_set_no_closed_streams(opt, 1);
  int rv = nghttp2_session_server_new3(&session_, cb, this, opt, h2Memory());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

bool Connection::received(const uint8_t* data, size_t n) {
  // The session takes the bytes up to each DATA frame's header, which is judged before the session
  // reads its last byte.
  size_t fed = 0;
  size_t seen = 0;
  bool reading = true;
  while (reading && seen < n) {
    int32_t dataStream;
    seen += bounds_.scan(data + seen, n - seen, dataStream);
    if (dataStream < 0) break;
    reading = feed(data + fed, seen - 1 - fed);
    fed = seen - 1;
    if (reading && onClosedStream(dataStream)) {
      nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
      reading = false;
    }
  }
  if (reading) reading = feed(data + fed, n - fed);
  kick();
  return reading;
}

bool Connection::feed(const uint8_t* data, size_t n) {
  if (n == 0) return nghttp2_session_want_read(session_) != 0;
  ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  if (rv < 0) {
    // A flood, a header block that does not end, or a broken preface: the session says goodbye
    // after what it has queued.
    const bool flood = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    nghttp2_session_terminate_session(session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return nghttp2_session_want_read(session_) != 0;
}

bool Connection::onClosedStream(int32_t id) const {
  // Every stream of the client's below the last one it opened is closed, whether it was used or
  // skipped, once the session no longer has it. DATA on one that sentrel reset may have been on its
  // way before the client learnt of the reset; on any other it is an error.
  if (id % 2 == 0 || id > nghttp2_session_get_last_proc_stream_id(session_) ||
      nghttp2_session_find_stream(session_, id) != nullptr)
    return false;
  return std::find(resetByUs_.begin(), resetByUs_.end(), id) == resetByUs_.end();
}

void Connection::collect(std::string& out) {
  // A DATA frame goes into the batch from sendReply, within mem_send, which then goes on to the next
  // frame: mem_send returns the frames it serialises itself (all but DATA) one at a time, and 0 when
  // nothing is left or sendReply paused it because the batch is full.
  batch_ = &out;
  while (out.size() < kWriteBatch) {
    const size_t before = out.size();
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) break;
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    } else if (out.size() == before) {
      break;
    }
  }
  batch_ = nullptr;
}

void Connection::armDeadline(std::chrono::steady_clock::duration d) {
  deadline_.expires_after(d);
  // Cancelled when the deadline moves and when the connection ends; only a deadline that passed
  // reaches the connection.
  deadline_.async_wait([this](boost::system::error_code ec) {
    if (!ec) goAway();
  });
}

void Connection::goAway() {
  if (dead_ || draining_) return;
  draining_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

void Connection::cancel(Stream& s) {
  s.closed = true;
  closeBudget(s);
  if (s.child) {
    // The exchange ends at once; the child connection is not pooled.
    boost::system::error_code ec;
    s.child->close(ec);
  }
  complete(ex_, s.bodyWaiter, asio::error::operation_aborted, 0);
  complete(ex_, s.replyWaiter, asio::error::operation_aborted, 0);
  s.reply.release();
  if (s.counted) {
    s.counted = false;
    st_.RequestDone();
  }
}

asio::awaitable<void> Connection::end() {
  dead_ = true;
  auto all = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : all) cancel(*s);
  while (tasks_ > 0) co_await waitKick();
  entry_.idle = true;
}

int Connection::onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    c.resetByUs_[c.resetByUsNext_] = f->hd.stream_id;
    c.resetByUsNext_ = (c.resetByUsNext_ + 1) % c.resetByUs_.size();
  }
  return 0;
}

int Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = f->hd.stream_id;
  s->head.version = 20;
  // A head holds its place in the common budget until it is complete; the budget may shed it by
  // closing the connection, as for HTTP/1.1.
  ConnEntry& entry = c.entry_;
  s->budget = c.st_.headers.open([&entry] { entry.close(); });
  c.streams_[s->id] = s;
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: dropped
  StreamPtr s = c.find(f->hd.stream_id);
  if (!s) return 0;
  // Counted as the HTTP/2 header list size is: name, value and 32 bytes each.
  s->headerBytes += namelen + valuelen + 32;
  if (s->budget) c.st_.headers.grow(*s->budget, s->headerBytes);
  if (s->headerBytes > kHeaderLimit) s->tooLarge = true;
  if (s->tooLarge) {
    s->head.fields.clear();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->head.method = v;
    s->head.verb = http::string_to_verb(v);
  } else if (n == ":path") {
    s->head.target = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (!n.starts_with(':')) {
    if (n == "cookie") {
      // Cookies may come as separate fields; an HTTP/1.1 head carries them as one.
      for (auto& fld : s->head.fields)
        if (fld.name == "cookie") {
          fld.value.append("; ").append(v);
          return 0;
        }
    }
    s->head.fields.push_back(Field{std::string(n), std::move(v)});
  }
  return 0;
}

int Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (f->hd.type == NGHTTP2_DATA && f->hd.length == 0 && !(f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      ++c.emptyData_ > kEmptyDataLimit) {
    nghttp2_session_terminate_session(c.session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if (f->hd.type == NGHTTP2_RST_STREAM && !c.takeResetToken()) {
    nghttp2_session_terminate_session(c.session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) return 0;
  StreamPtr s = c.find(f->hd.stream_id);
  if (!s) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s->bodyEnd = true;
    c.headComplete(s);
    return 0;
  }
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->bodyEnd = true;
    if (s->bodyWaiter && s->body.empty()) complete(c.ex_, s->bodyWaiter, asio::error::eof, 0);
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                            void* self) {
  auto& c = *static_cast<Connection*>(self);
  StreamPtr s = c.find(id);
  if (!s || s->closed || s->bodyEnd || s->discardBody) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  if (s->bodyWaiter) c.takeBody(*s, s->bodyWaitBuf, std::move(s->bodyWaiter));
  return 0;
}

int Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto& c = *static_cast<Connection*>(self);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  StreamPtr s = it->second;
  c.streams_.erase(it);
  c.cancel(*s);
  if (c.streams_.empty() && !c.dead_) {
    c.entry_.idle = true;
    if (c.setDeadline) c.setDeadline(c.st_.opts.timings.idleTimeout);
  }
  return 0;
}

void Connection::takeBody(Stream& s, asio::mutable_buffer b, Handler h) {
  if (!s.body.empty()) {
    size_t n = asio::buffer_copy(b, asio::buffer(s.body));
    s.body.erase(0, n);
    if (!dead_ && !s.closed) {
      // The child took the bytes: the client may send as many more.
      nghttp2_session_consume(session_, s.id, n);
      kick();
    }
    complete(ex_, h, {}, n);
    return;
  }
  if (s.closed) return complete(ex_, h, asio::error::operation_aborted, 0);
  if (s.bodyEnd) return complete(ex_, h, asio::error::eof, 0);
  s.bodyWaitBuf = b;
  park(s.bodyWaiter, h);
}

void Connection::giveReply(Stream& s, std::vector<asio::const_buffer> bufs, Handler h) {
  if (s.closed || dead_) return complete(ex_, h, asio::error::operation_aborted, 0);
  // As much as fits: the relay writes the rest again. A write that fits nothing waits until a DATA
  // frame makes room, and with it the reading from the child.
  const size_t wanted = asio::buffer_size(bufs);
  if (wanted > 0 && s.reply.room() == 0) {
    s.replyWaitBufs = std::move(bufs);
    park(s.replyWaiter, h);
    return;
  }
  size_t n = 0;
  for (const auto& b : bufs) {
    const size_t took = s.reply.write(b.data(), b.size());
    n += took;
    if (took < b.size()) break;
  }
  feedReply(s);
  complete(ex_, h, {}, n);
}

void Connection::feedReply(Stream& s) {
  if (dead_ || s.closed || !s.replyStarted) return;
  nghttp2_session_resume_data(session_, s.id);
  kick();
}

// The next DATA frame's length: its bytes stay in the stream's ring until sendReply puts the frame
// into the batch (no copy through nghttp2's buffer).
ssize_t Connection::readReply(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                              nghttp2_data_source* src, void* self) {
  auto& c = *static_cast<Connection*>(self);
  auto& s = *static_cast<Stream*>(src->ptr);
  const size_t n = std::min(length, s.reply.size());
  if (n == s.reply.size() && s.replyEnd) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    c.endUnfinishedRequest(s);
  }
  if (n == 0 && !(*flags & NGHTTP2_DATA_FLAG_EOF)) return NGHTTP2_ERR_DEFERRED;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

// One DATA frame into the batch: its header, the pad length, the bytes from the stream's ring, the
// padding. Room in the ring wakes the relay's write that waited for it.
int Connection::sendReply(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                          nghttp2_data_source* src, void* self) {
  auto& c = *static_cast<Connection*>(self);
  auto& s = *static_cast<Stream*>(src->ptr);
  // Only collect() runs the session's sending, and the ring holds at least what readReply announced.
  if (!c.batch_ || s.reply.size() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  std::string& out = *c.batch_;
  const size_t padlen = f->data.padlen;
  out.append(reinterpret_cast<const char*>(framehd), 9);
  if (padlen > 0) out.push_back(static_cast<char>(padlen - 1));
  s.reply.moveTo(out, length);
  if (padlen > 1) out.append(padlen - 1, '\0');
  if (s.reply.empty() && s.replyEnd) s.reply.release();
  if (s.replyWaiter && s.reply.room() > 0) {
    Handler h = std::move(s.replyWaiter);
    c.giveReply(s, std::move(s.replyWaitBufs), std::move(h));
  }
  return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

void Connection::submitHead(Stream& s, const std::vector<Field>& fields, unsigned status, bool body) {
  if (dead_ || s.closed) return;
  const std::string code = std::to_string(status);
  std::vector<std::string> names;
  names.reserve(fields.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  nva.push_back(nv(kStatus, code));
  for (const auto& f : fields) {
    // HTTP/2 field names are lower case; this hop's fields stay behind.
    names.push_back(f.name);
    for (auto& ch : names.back()) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    nva.push_back(nv(names.back(), f.value));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = readReply;
  s.replyStarted = body;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), body ? &provider : nullptr);
  if (!body) endUnfinishedRequest(s);
  kick();
}

void Connection::endUnfinishedRequest(Stream& s) {
  // The reply is complete while the client still sends: it is asked to stop, without an error, as
  // HTTP/2 provides; otherwise the stream would stay open.
  if (!s.bodyEnd) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

void Connection::submitReply(Stream& s, const Reply& r) {
  std::vector<Field> fields{{"content-type", "text/plain; charset=utf-8"}};
  if (r.errorHeaders) fields.push_back({"x-content-type-options", "nosniff"});
  for (const auto& [k, v] : r.headers) fields.push_back({k, v});
  fields.push_back({"content-length", std::to_string(r.body.size())});
  const bool body = s.head.verb != http::verb::head && !r.body.empty();
  if (body) {
    // The whole of sentrel's own reply waits in the ring, however long.
    s.reply = ByteRing(std::max(kReplyBound, r.body.size()));
    s.reply.write(r.body.data(), r.body.size());
    s.replyEnd = true;
  }
  submitHead(s, fields, r.status, body);
}

void Connection::headComplete(const StreamPtr& s) {
  closeBudget(*s);
  entry_.idle = false;
  if (noDeadline) noDeadline();
  st_.busy++;
  s->counted = true;
  tasks_++;
  asio::co_spawn(ex_, run(s), asio::detached);
}

asio::awaitable<void> Connection::run(StreamPtr s) {
  try {
    Decision d;
    if (s->tooLarge) {
      d.reply = Reply{431, "431 Request Header Fields Too Large", {}, false};
    } else {
      if (!s->authority.empty() && !s->head.find("host")) s->head.fields.push_back(Field{"host", s->authority});
      d = decide(s->head, st_.gate, st_.status->Failed());
      logDecision(st_, s->head, d);
    }
    co_await exchange(s, std::move(d));
  } catch (const std::exception& e) {
    st_.log.Error("connection failed", "error", errors::New(e.what()));
    if (!s->closed && !dead_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  }
  tasks_--;
  kick();
}

asio::awaitable<void> Connection::exchange(StreamPtr s, Decision d) {
  if (s->closed) co_return;
  if (d.kind == Decision::Kind::kForward) {
    co_await forward(s, std::move(d.route.path), std::move(d.route.forwardTarget));
    co_return;
  }
  s->discardBody = true;
  if (!s->body.empty()) {
    nghttp2_session_consume(session_, s->id, s->body.size());
    s->body.clear();
  }
  submitReply(*s, d.reply);
  if (d.kind == Decision::Kind::kTeardown) {
    st_.log.Info("host-triggered teardown requested");
    std::function<void()> stopFn = st_.stop;
    asio::post(ex_, std::move(stopFn));
  }
}

bool retryable(http::verb v) { return v == http::verb::get || v == http::verb::head || v == http::verb::options; }

// The request's framing towards the child: none when the client ended the stream with its head, its
// length when it gave one, else chunked.
BodyFraming requestFraming(const Stream& s, std::uint64_t& length) {
  if (s.bodyEnd && s.body.empty()) return BodyFraming::kNone;
  if (const Field* cl = s.head.find("content-length")) {
    auto [p, ec] = std::from_chars(cl->value.data(), cl->value.data() + cl->value.size(), length);
    if (ec == std::errc() && p == cl->value.data() + cl->value.size()) return BodyFraming::kLength;
  }
  return BodyFraming::kChunked;
}

asio::awaitable<void> Connection::forward(StreamPtr s, std::string path, std::string target) {
  std::uint64_t length = 0;
  const BodyFraming framing = requestFraming(*s, length);
  const ForwardSpec spec{target, clientIp_, st_.childHost, framing, length};
  const std::string requestHead = forwardedRequestHead(s->head, spec);
  const bool headRequest = s->head.verb == http::verb::head;
  const bool mayRetry = retryable(s->head.verb) && framing == BodyFraming::kNone;

  auto proxyError = [&](const std::string& what) {
    if (!st_.closedAll) st_.log.Error("proxy error", "path", path, "error", errors::New(what));
    s->discardBody = true;
    submitReply(*s, childUnavailable("child temporarily unavailable"));
  };

  for (int attempt = 0;; attempt++) {
    boost::system::error_code cerr;
    std::optional<ChildConnection> up = attempt == 0 ? st_.pool.takeIdle() : std::nullopt;
    if (!up) up = co_await st_.pool.acquire(cerr, attempt > 0);
    if (s->closed) co_return;
    if (!up) co_return proxyError("dial tcp " + st_.childHost + ": connect: " + relay::errorText(cerr));
    s->child = &up->socket;
    struct Unlink {
      Stream& s;
      ~Unlink() { s.child = nullptr; }
    } unlink{*s};

    relay::BodyResult sent;
    if (framing == BodyFraming::kNone) {
      auto [ec, n] = co_await asio::async_write(up->socket, asio::buffer(requestHead), kTuple);
      sent.write = ec;
      sent.complete = !ec;
    } else {
      // The body arrives as DATA frames until the stream ends: for the relay, a body read until
      // its source closes, written with the framing the head announced.
      BodySource source(*this, *s);
      beast::flat_buffer none;
      RequestHeadParser unused;
      sent = co_await relay::relayMessage(source, none, unused, BodyFraming::kUntilClose,
                                          framing == BodyFraming::kChunked, up->socket, requestHead);
    }
    if (s->closed) co_return;
    if (sent.read) {
      // The client's side of the stream broke off: the child has seen part of a request only.
      co_return;
    }

    beast::flat_buffer ubuf;
    std::optional<ResponseHeadParser> rp;
    beast::error_code rec;
    bool anyReply = false;
    for (;;) {
      rp.emplace();
      if (headRequest) rp->skip(true);
      rec = co_await relay::readHead(up->socket, ubuf, *rp);
      anyReply = anyReply || rp->got_some() || ubuf.size() > 0;
      if (rec) break;
      unsigned code = rp->head().status;
      if (code < 100 || code >= 200 || code == 101) break;
    }
    if (s->closed) co_return;
    if (rec) {
      if (!anyReply && up->reused && mayRetry && attempt == 0) continue;
      co_return proxyError(relay::errorText(sent.write ? sent.write : rec));
    }
    Head& res = rp->head();
    if (res.status == 101) co_return proxyError("unexpected 101 reply to a request without an upgrade");

    const BodyFraming replyFraming = relay::framingOf(*rp);
    Head out = res;
    removeHopByHop(out);
    if (replyFraming != BodyFraming::kLength && replyFraming != BodyFraming::kNone) out.erase("Content-Length");
    const bool body = !headRequest && replyFraming != BodyFraming::kNone;
    submitHead(*s, out.fields, res.status, body);
    relay::BodyResult got;
    got.complete = true;
    if (body) {
      ReplySink sink(*this, *s);
      static const std::string kNoHead;
      got = co_await relay::relayMessage(up->socket, ubuf, *rp, replyFraming, false, sink, kNoHead);
    }
    if (s->closed) co_return;
    if (got.read) {
      // The reply broke off after its head went out: the stream is reset, as a connection would close.
      if (!dead_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      kick();
      co_return;
    }
    s->replyEnd = true;
    feedReply(*s);
    const bool reusable = sent.complete && !sent.write && got.complete && rp->keep_alive() &&
                          replyFraming != BodyFraming::kUntilClose && ubuf.size() == 0;
    if (reusable) st_.pool.release(std::move(up->socket));
    co_return;
  }
}

// Runs the connection: one loop reads from the client, one writes what the session has to send.
//
// Once the session will read no more (it said GOAWAY after a flood or a protocol error), what the
// client still sends is read and dropped until it closes or the write loop's linger deadline passes:
// closing a socket with unread bytes in it makes the kernel send a reset, which may destroy the GOAWAY
// on its way to the client before the client has read it.
// Where a TLS connection's bytes are decrypted to: the session takes them before anything else
// runs, so one buffer serves every connection, and a connection that waits holds none.
thread_local std::unique_ptr<uint8_t[]> tTlsRead;
constexpr size_t kReadSize = 16 * 1024;

// Reads what the client sent into `buf` (or the shared buffer, for TLS) and feeds the session;
// false once the connection has ended.
asio::awaitable<bool> readSome(Connection& c, TimedSocket& s, uint8_t* buf, bool& feeding) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf, kReadSize), kTuple);
  if (n > 0 && feeding) feeding = c.received(buf, n);
  co_return !ec;
}

asio::awaitable<bool> readSome(Connection& c, TlsStream& s, uint8_t*, bool& feeding) {
  auto [ec, ignored] = co_await s.async_wait_readable(kTuple);
  if (ec) co_return false;
  if (!tTlsRead) tTlsRead.reset(new uint8_t[kReadSize]);
  // What OpenSSL holds, a few buffers' worth at a time: a client that sends without pause does not
  // keep the others from their turn. Once OpenSSL holds nothing, the socket is waited for again
  // rather than tried: a read that finds nothing would leave OpenSSL holding a record buffer.
  for (int i = 0; i < 4; i++) {
    uint8_t* buf = tTlsRead.get();
    const size_t n = s.readNow(buf, kReadSize, ec);
    if (n > 0 && feeding) feeding = c.received(buf, n);
    if (ec) co_return ec == asio::error::would_block;
    if (!s.pending()) break;
  }
  co_return true;
}

// Runs the connection: one loop reads from the client, one writes what the session has to send.
//
// Once the session will read no more (it said GOAWAY after a flood or a protocol error), what the
// client still sends is read and dropped until it closes or the write loop's linger deadline passes:
// closing a socket with unread bytes in it makes the kernel send a reset, which may destroy the GOAWAY
// on its way to the client before the client has read it.
template <class Socket>
asio::awaitable<void> readLoop(Connection& c, Socket& s) {
  std::unique_ptr<uint8_t[]> own;
  if constexpr (!std::is_same_v<Socket, TlsStream>) own.reset(new uint8_t[kReadSize]);
  bool feeding = true;
  while (co_await readSome(c, s, own.get(), feeding)) {
  }
  c.readerDone = true;
  c.kick();
}

// Writes `out`; false when the connection failed. On TLS as much as the socket takes goes at once,
// without a turn through the event loop.
template <class Socket>
asio::awaitable<bool> writeAll(Socket& s, const std::string& out) {
  size_t done = 0;
  if constexpr (std::is_same_v<Socket, TlsStream>) {
    boost::system::error_code ec;
    done = s.writeNow(out.data(), out.size(), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (done == out.size()) co_return true;
  }
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(out.data() + done, out.size() - done), kTuple);
  co_return !ec;
}

template <class Socket>
asio::awaitable<void> writeLoop(Connection& c, Socket& s) {
  std::string out;
  for (;;) {
    out.clear();
    c.collect(out);
    if (!out.empty()) {
      if (!co_await writeAll(s, out)) break;
      continue;
    }
    if (c.readerDone || c.done()) break;
    // A connection that waits keeps no large batch buffer.
    if (out.capacity() > kWriteBatch / 4) std::string().swap(out);
    co_await c.waitKick();
  }
  if (!c.readerDone) {
    // Nothing more goes out: the client learns it from the end of the stream, and the read loop
    // ends when the client closes, or at the deadline.
    auto& lowest = beast::get_lowest_layer(s);
    lowest.expires_after(c.lingerTime);
    boost::system::error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

template <class Socket>
asio::awaitable<void> serve(StatePtr st, Socket& s, ConnEntry& entry, const std::string& clientIp) {
  auto ex = co_await asio::this_coro::executor;
  Connection c(*st, entry, clientIp, ex);
  auto& lowest = beast::get_lowest_layer(s);
  c.lingerTime = st->opts.timings.headerTimeout;
  // At the deadline the client is told GOAWAY; the socket's own expiry, a linger later, ends a
  // connection that does not end after it.
  c.setDeadline = [&c, &lowest](std::chrono::steady_clock::duration d) {
    c.armDeadline(d);
    lowest.expires_after(d + c.lingerTime);
  };
  c.noDeadline = [&c, &lowest] {
    c.disarmDeadline();
    lowest.expires_never();
  };
  if (!c.init()) co_return;
  // The preface and the first request head arrive within the header deadline (set for the
  // handshake, or here for a plain stream).
  c.setDeadline(st->opts.timings.headerTimeout);
  entry.goAway = [&c] { c.goAway(); };
  if (st->shuttingDown) c.goAway();
  co_await (readLoop(c, s) && writeLoop(c, s));
  entry.goAway = nullptr;
  co_await c.end();
}

}  // namespace

asio::awaitable<void> serveH2(StatePtr st, TlsStream& s, ConnEntry& entry,
                              const std::string& clientIp) {
  return serve(std::move(st), s, entry, clientIp);
}

asio::awaitable<void> serveH2(StatePtr st, TimedSocket& s, ConnEntry& entry, const std::string& clientIp) {
  return serve(std::move(st), s, entry, clientIp);
}

}  // namespace sentrel
