#include "liftwell/internal/installer/background_flush.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"

namespace installer {

namespace {
// Between flushes: short enough that little piles up, long enough that an idle file system costs
// nothing worth measuring.
constexpr std::chrono::milliseconds kPause{100};
}  // namespace

BackgroundFlush::BackgroundFlush(std::string_view dir)
    : fd_(::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_) thread_ = std::thread([this] { Loop(); });
}

BackgroundFlush::~BackgroundFlush() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundFlush::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    (void)::syncfs(fd_.get());
    lock.lock();
    wake_.wait_for(lock, kPause, [this] { return stop_; });
  }
}

namespace {

// The device of `path`, or of its nearest existing parent when it does not exist yet.
bool deviceOf(std::string_view path, dev_t& dev) {
  std::string p(path.empty() ? "." : path);
  struct stat st{};
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    const std::string parent = base::DirName(p);
    if (parent == p) return false;
    p = parent;
  }
  dev = st.st_dev;
  return true;
}

}  // namespace

bool SameFileSystem(std::string_view a, std::string_view b) {
  dev_t da{}, db{};
  return deviceOf(a, da) && deviceOf(b, db) && da == db;
}

}  // namespace installer
