// A sink over a file descriptor that gathers the lines an event loop's thread writes during one
// turn of the loop and hands them to the descriptor in as few writes as it can.
//
//   auto sink = std::make_shared<slogger::BatchSink>(2);
//   auto log = slogger::New(sink, slogger::kInfo, "sentrel");
//   sink->StartBatching([&] { asio::post(ioc, [&] { (void)sink->Flush(); }); });  // on the loop's thread
//   ioc.run();
//   sink->StopBatching();
//
// Lines are held only while batching is on and only when they come from the thread that turned it
// on. The first line of a batch calls `schedule`, which arranges for Flush to run once the loop has
// run what is ready (for an Asio loop: post it). Every write is at most kMaxWrite (PIPE_BUF) bytes and
// ends on a line boundary, so on a pipe each write is atomic and whole lines never interleave with
// what other writers of the same descriptor write; a longer line goes out alone, in one write of its
// own, after what was held.
//
// A line from any other thread, and any line while batching is off, first flushes what is held and
// then goes out directly: the order of lines is the order of the calls to Write, and nothing written
// elsewhere waits for the loop. The buffer is fixed: holding a line costs a copy, no allocation.
#pragma once

#include <climits>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "slogger/slogger.h"

namespace slogger {

class BatchSink final : public Sink {
 public:
  /// The largest write: the size up to which a write to a pipe is atomic.
  static constexpr size_t kMaxWrite = PIPE_BUF;

  /// The descriptor is not closed by the sink.
  explicit BatchSink(int fd) : fd_(fd) {}
  /// Writes what is still held.
  ~BatchSink() override;
  BatchSink(const BatchSink&) = delete;
  BatchSink& operator=(const BatchSink&) = delete;

  /// From now on, lines the calling thread writes are held until Flush; `schedule` is called once
  /// for each batch, when its first line is held. Call it, and StopBatching, on the loop's thread.
  void StartBatching(std::function<void()> schedule);
  /// Writes what is held; from now on every line goes out directly.
  void StopBatching();

  errors::Status Write(std::string_view line) override;
  /// Writes what is held (nothing when nothing is). What a failed write held is dropped, as a line
  /// that failed to go out directly would be.
  errors::Status Flush();

 private:
  errors::Status flushLocked();
  errors::Status writeOut(std::string_view data);

  const int fd_;
  std::mutex mu_;
  std::thread::id owner_;  // the loop's thread while batching, no thread otherwise
  std::function<void()> schedule_;
  bool scheduled_ = false;  // schedule was called since the last Flush
  size_t held_ = 0;
  char buf_[kMaxWrite];
};

}  // namespace slogger
