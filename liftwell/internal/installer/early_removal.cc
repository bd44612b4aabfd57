/*
 * Removes the directory at most once: a joinable thread_ marks a removal under way, done_ one that
 * Finish has settled.
 */
#include "liftwell/internal/installer/early_removal.h"

#include "base/files.h"

namespace installer {

EarlyRemoval::~EarlyRemoval() {
  if (thread_.joinable()) thread_.join();
}

void EarlyRemoval::Start() {
  if (!thread_.joinable() && !done_) thread_ = std::thread([this] { status_ = base::RemoveAll(path_); });
}

errors::Status EarlyRemoval::Finish() {
  if (thread_.joinable()) {
    thread_.join();
  } else if (!done_) {
    status_ = base::RemoveAll(path_);
  }
  done_ = true;
  // A repeated call returns the stored status.
  return status_;
}

}  // namespace installer
