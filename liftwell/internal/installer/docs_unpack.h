// A documentation bundle unpacked ahead, on a thread of its own, while the archive it goes with is
// still being unpacked: into a private directory of the install directory, since the version it
// belongs to is only known later. Install then places it as InstallDocs would have.
//
//   installer::DocsUnpack docs([zip](std::stop_token) { return zip; }, false, "/opt/lumicore", stop);
//   ...                                               // unpack and install the archive meanwhile
//   if (auto zip = docs.Zip(); zip) {                 // the bundle's path, or why there is none
//     auto st = docs.Install("2026.02.0-109");        // as InstallDocs(*zip, "/opt/lumicore", version)
//   }
//
// What goes wrong ahead (most often a full disk that the archive's files share) is never reported
// from here: Install then unpacks the bundle again, alone, and reports what that gives, so the outcome
// is the one of the steps run one after the other. Cancel gives back the space the unpacked files
// take, for a step that met a full disk while both were being written.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "errors/error.h"
#include "liftwell/internal/installer/fs_util.h"

namespace installer {

class DocsUnpack {
 public:
  /// Gives the bundle's path; called on the thread, it may wait (for a download) and should end soon
  /// once its token stops.
  using Source = std::function<errors::Result<std::string>(std::stop_token)>;

  /// Starts at once. `temporary`: the bundle is a file of the run's own, removed when this object goes.
  /// `outer` stopping stops the source and the unpacking.
  DocsUnpack(Source source, bool temporary, std::string install_dir, std::stop_token outer);
  /// Stops the thread and removes what it unpacked (and a temporary bundle).
  ~DocsUnpack();
  DocsUnpack(const DocsUnpack&) = delete;
  DocsUnpack& operator=(const DocsUnpack&) = delete;

  /// Waits for the source and returns what it gave.
  const errors::Result<std::string>& Zip();

  /// Stops the unpacking (the source is still waited for) and removes what was unpacked. False when
  /// it had been cancelled before.
  bool Cancel();

  /// Places the bundle as <install_dir>/<version>/docs with InstallDocs's checks and errors. After a
  /// failure ahead or a Cancel, the bundle is unpacked again here, alone. Call after Zip() succeeded.
  errors::Status Install(std::string_view version);

 private:
  void unpack();
  void removeWork();

  Source source_;
  const bool temporary_;
  const std::string install_dir_;
  std::stop_source source_stop_;  // the source and the unpacking
  std::stop_source unpack_stop_;  // the unpacking alone
  std::stop_callback<std::function<void()>> on_outer_stop_;
  std::mutex mu_;
  std::condition_variable zip_known_cv_;
  bool zip_known_ = false;
  errors::Result<std::string> zip_ = errors::Failf("no documentation bundle");
  // Written by the thread, read after it was joined.
  std::optional<WorkDir> work_;
  errors::Status unpacked_ = errors::Failf("not unpacked");
  bool cancelled_ = false;
  std::thread thread_;  // last: started once every member it uses exists
};

}  // namespace installer
