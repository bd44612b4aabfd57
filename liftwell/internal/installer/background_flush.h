// Writing a file system's new data to disk while it is still being written.
//
// An install flushes the install directory's file system before the new version appears under its
// name. When the unpacked tree is moved there by rename, that flush has to write the whole tree; a
// BackgroundFlush started before unpacking writes it out while tar is still creating files, so the
// final flush finds little left and the disk works while the processors do.
//
//   std::optional<installer::BackgroundFlush> flush;
//   if (installer::SameFileSystem(tmp, install_dir)) flush.emplace(tmp);
//   auto extracted = installer::ExtractArchive(...);
//   flush.reset();   // stopped; the real flush (and its error report) comes later
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/files.h"

namespace installer {

class BackgroundFlush {
 public:
  /// Starts flushing the file system that holds `dir`, again and again, on a thread of its own. A
  /// directory that cannot be opened starts nothing. Errors are left to the caller's own flush.
  explicit BackgroundFlush(std::string_view dir);
  /// Stops, waiting for a flush under way.
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

 private:
  void Loop();

  base::UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

/// True when both paths lie on one file system; a path not made yet counts as its nearest existing
/// parent.
bool SameFileSystem(std::string_view a, std::string_view b);

}  // namespace installer
