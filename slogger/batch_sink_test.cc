#include "slogger/batch_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace slogger {
namespace {

// A pipe in packet mode: every write arrives as a packet of its own (a write longer than PIPE_BUF as
// several of at most PIPE_BUF), so a test sees where each write of the sink began and ended.
class PacketPipe {
 public:
  PacketPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
    r_ = fds[0];
    w_ = fds[1];
    (void)::fcntl(w_, F_SETPIPE_SZ, 1 << 20);  // room for a few hundred packets without a reader
  }
  ~PacketPipe() {
    CloseWriteEnd();
    ::close(r_);
  }
  int writeEnd() const { return w_; }
  void CloseWriteEnd() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }
  bool HasData() const {
    pollfd p{r_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  /// The next packet ("" at the end, once the write end is closed).
  std::string Next() const {
    char buf[PIPE_BUF];
    ssize_t n = ::read(r_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  /// Every packet already written.
  std::vector<std::string> Ready() const {
    std::vector<std::string> out;
    while (HasData()) {
      std::string p = Next();
      if (p.empty()) break;
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  int r_ = -1, w_ = -1;
};

// A line of exactly `size` bytes (newline included) that says which it is.
std::string NumberedLine(size_t index, size_t size) {
  std::string line = "line " + std::to_string(index) + " ";
  line.resize(size - 1, 'x');
  line.push_back('\n');
  return line;
}

std::vector<size_t> Sizes(const std::vector<std::string>& packets) {
  std::vector<size_t> out;
  for (const auto& p : packets) out.push_back(p.size());
  return out;
}

std::vector<size_t> Repeat(size_t size, size_t times) { return std::vector<size_t>(times, size); }
std::vector<size_t> Join(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lines held during a batch go out in order, in writes of at most PIPE_BUF bytes that each end a
// line; a line longer than that goes out alone, after what was held. The loop is asked for one flush
// per batch, whatever the number of writes the batch took.
TEST(BatchSinkTest, HeldLinesGoOutWholeInWritesOfAtMostPipeBuf) {
  static_assert(BatchSink::kMaxWrite == 4096);
  struct Case {
    const char* name;
    std::vector<size_t> lines;    // sizes of the lines written, in order
    std::vector<size_t> packets;  // sizes of the packets read
    int flushesAsked;
  };
  const std::vector<Case> cases = {
      {"nothing written", {}, {}, 0},
      {"one line", {57}, {57}, 1},
      {"exactly full", Join(Repeat(100, 40), {96}), {4096}, 1},
      {"one line over", Repeat(100, 41), {4000, 100}, 1},
      {"three writes", Repeat(1000, 9), {4000, 4000, 1000}, 1},
      {"a line of PIPE_BUF fits alone", {4096, 1, 4096}, {4096, 1, 4096}, 1},
      // The pipe cuts the long line's write into packets of PIPE_BUF: 4096 + 904.
      {"a longer line goes alone", {100, 5000, 100}, {100, 4096, 904, 100}, 1},
      {"a longer line first", {5000, 100}, {4096, 904, 100}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPipe pipe;
    std::string written;
    int asked = 0;
    {
      BatchSink sink(pipe.writeEnd());
      sink.StartBatching([&] { ++asked; });
      for (size_t i = 0; i < c.lines.size(); ++i) {
        std::string line = NumberedLine(i, c.lines[i]);
        written += line;
        EXPECT_TRUE(sink.Write(line));
      }
      EXPECT_EQ(asked, c.flushesAsked);
      EXPECT_TRUE(sink.Flush());
      EXPECT_EQ(asked, c.flushesAsked);
    }
    pipe.CloseWriteEnd();
    auto packets = pipe.Ready();
    EXPECT_EQ(Sizes(packets), c.packets);
    std::string read;
    for (const auto& p : packets) read += p;
    EXPECT_EQ(read, written);
  }
}

// Nothing held goes out before the loop's flush; a line from another thread first writes what is
// held, then itself, at once. Every level takes the same path.
TEST(BatchSinkTest, AnotherThreadsLineFlushesWhatIsHeldFirst) {
  PacketPipe pipe;
  auto sink = std::make_shared<BatchSink>(pipe.writeEnd());
  Logger log = New(sink, kDebug, "sentrel");
  int asked = 0;
  sink->StartBatching([&] { ++asked; });
  log.Info("request", "method", "GET", "path", "/a");
  log.Warn("unauthorized request", "method", "GET", "path", "/b");
  EXPECT_FALSE(pipe.HasData());
  EXPECT_EQ(asked, 1);

  std::thread([&] { log.Error("from elsewhere", "count", 3); }).join();
  auto packets = pipe.Ready();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_NE(packets[0].find("] INFO request [method: GET, path: /a]\n"), std::string::npos) << packets[0];
  EXPECT_NE(packets[0].find("] WARNING unauthorized request [method: GET, path: /b]\n"), std::string::npos);
  EXPECT_LT(packets[0].find("INFO request"), packets[0].find("WARNING"));
  EXPECT_NE(packets[1].find("] ERROR from elsewhere [count: 3]\n"), std::string::npos) << packets[1];

  // The loop's flush is still on its way: the next line joins it without asking again.
  log.Debug("later");
  EXPECT_FALSE(pipe.HasData());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(sink->Flush());
  packets = pipe.Ready();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_NE(packets[0].find("] DEBUG later\n"), std::string::npos);
  // An empty flush writes nothing.
  EXPECT_TRUE(sink->Flush());
  EXPECT_FALSE(pipe.HasData());
}

// Before batching starts and after it stops every line is a write of its own; stopping and
// destruction write what is held.
TEST(BatchSinkTest, StopAndDestructionWriteWhatIsHeld) {
  PacketPipe pipe;
  auto sink = std::make_unique<BatchSink>(pipe.writeEnd());
  int asked = 0;
  EXPECT_TRUE(sink->Write("before 1\n"));
  EXPECT_TRUE(sink->Write("before 2\n"));
  EXPECT_EQ(pipe.Ready(), (std::vector<std::string>{"before 1\n", "before 2\n"}));

  sink->StartBatching([&] { ++asked; });
  EXPECT_TRUE(sink->Write("held 1\n"));
  EXPECT_TRUE(sink->Write("held 2\n"));
  EXPECT_FALSE(pipe.HasData());
  sink->StopBatching();
  EXPECT_EQ(pipe.Ready(), (std::vector<std::string>{"held 1\nheld 2\n"}));
  EXPECT_TRUE(sink->Write("after\n"));
  EXPECT_EQ(pipe.Ready(), (std::vector<std::string>{"after\n"}));
  EXPECT_EQ(asked, 1);

  sink->StartBatching([&] { ++asked; });
  EXPECT_TRUE(sink->Write("held at the end\n"));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(pipe.HasData());
  sink.reset();
  EXPECT_EQ(pipe.Ready(), (std::vector<std::string>{"held at the end\n"}));
}

// The loop's thread and other threads write at once while the loop flushes as its turns end: every
// write is whole lines within PIPE_BUF, each thread's lines arrive complete and in order.
TEST(BatchSinkTest, ConcurrentWritersKeepEachThreadsOrder) {
  PacketPipe pipe;
  auto sink = std::make_shared<BatchSink>(pipe.writeEnd());
  Logger log = New(sink, kInfo, "sentrel");
  constexpr int kLoopLines = 3000, kOtherLines = 400, kOthers = 2;
  const std::string payload(120, 'p');

  std::vector<std::string> packets;
  std::thread reader([&] {
    for (std::string p; !(p = pipe.Next()).empty();) packets.push_back(std::move(p));
  });
  std::thread loop([&] {
    bool flushAsked = false;
    sink->StartBatching([&] { flushAsked = true; });
    for (int i = 0; i < kLoopLines; ++i) {
      log.Info("loop", "n", std::to_string(i), "payload", payload);
      if (i % 13 == 12 && flushAsked) {  // the end of a turn
        flushAsked = false;
        EXPECT_TRUE(sink->Flush());
      }
    }
    sink->StopBatching();
  });
  std::vector<std::thread> others;
  for (int t = 0; t < kOthers; ++t)
    others.emplace_back([&, t] {
      for (int i = 0; i < kOtherLines; ++i) log.Warn("other", "t", std::to_string(t), "n", std::to_string(i));
    });
  loop.join();
  for (auto& o : others) o.join();
  pipe.CloseWriteEnd();  // nothing is held once batching stopped
  reader.join();

  int nextLoop = 0;
  std::vector<int> nextOther(kOthers, 0);
  for (const auto& p : packets) {
    ASSERT_LE(p.size(), BatchSink::kMaxWrite);
    ASSERT_EQ(p.back(), '\n');
    size_t start = 0;
    while (start < p.size()) {
      size_t end = p.find('\n', start);
      std::string line = p.substr(start, end - start);
      start = end + 1;
      if (line.find("] INFO loop [n: ") != std::string::npos) {
        EXPECT_EQ(line.substr(line.find("[n: ")), "[n: " + std::to_string(nextLoop) + ", payload: " + payload + "]");
        ++nextLoop;
      } else {
        size_t at = line.find("] WARNING other [t: ");
        ASSERT_NE(at, std::string::npos) << line;
        int t = line[at + 20] - '0';
        ASSERT_TRUE(t >= 0 && t < kOthers) << line;
        EXPECT_EQ(line.substr(at + 21), ", n: " + std::to_string(nextOther[t]) + "]");
        ++nextOther[t];
      }
    }
  }
  EXPECT_EQ(nextLoop, kLoopLines);
  for (int t = 0; t < kOthers; ++t) EXPECT_EQ(nextOther[t], kOtherLines);
}

}  // namespace
}  // namespace slogger
