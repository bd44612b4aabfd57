#include "slogger/batch_sink.h"

#include <cstring>

#include "base/files.h"

namespace slogger {

BatchSink::~BatchSink() { (void)Flush(); }

void BatchSink::StartBatching(std::function<void()> schedule) {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = std::this_thread::get_id();
  schedule_ = std::move(schedule);
  scheduled_ = false;
}

void BatchSink::StopBatching() {
  std::lock_guard<std::mutex> lock(mu_);
  (void)flushLocked();
  owner_ = std::thread::id();
  schedule_ = nullptr;
  scheduled_ = false;
}

errors::Status BatchSink::Write(std::string_view line) {
  errors::Status st;
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (owner_ != std::this_thread::get_id() || line.size() > kMaxWrite) {
      // What is held goes first, then this line on its own.
      st = flushLocked();
      errors::Status direct = writeOut(line);
      return st ? direct : st;
    }
    if (held_ + line.size() > kMaxWrite) st = flushLocked();
    std::memcpy(buf_ + held_, line.data(), line.size());
    held_ += line.size();
    ask = !scheduled_;
    scheduled_ = true;
  }
  // Outside the lock: only the loop's thread calls or replaces `schedule_`.
  if (ask) schedule_();
  return st;
}

errors::Status BatchSink::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  scheduled_ = false;
  return flushLocked();
}

errors::Status BatchSink::flushLocked() {
  if (held_ == 0) return {};
  errors::Status st = writeOut(std::string_view(buf_, held_));
  held_ = 0;
  return st;
}

errors::Status BatchSink::writeOut(std::string_view data) {
  // The bare system error ("broken pipe"), as FdSink gives it: the descriptor has no name to give.
  if (auto st = base::WriteAll(fd_, data, "log"); !st) return errors::Fail(errors::FromErrno(errors::FindErrno(st.error())));
  return {};
}

}  // namespace slogger
