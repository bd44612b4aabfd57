// A download that runs ahead on a thread and a connection of its own, for a file a later step will
// probably want (the documentation bundle, fetched while the archive is unpacked and installed).
//
//   downloader::Prefetch docs(version, url, std::make_shared<httpclient::Client>(), stop);
//   ...                                      // other work while the file comes
//   if (docs.version() == version && docs.url() == url) {
//     auto path = docs.Take();               // waits; the caller owns the file from here
//   } else {
//     docs.Discard();                        // stops it and removes what it fetched
//   }
//
// Its outcome, success or failure, is whatever DownloadToTempFile returned, so the step that takes it
// reports it exactly as its own download.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "errors/error.h"
#include "httpclient/client.h"

namespace downloader {

class Prefetch {
 public:
  /// Starts downloading `url` into a temporary file (in TMPDIR, else /tmp) with `client`, which it
  /// keeps for itself. `outer` stopping stops the download too.
  Prefetch(std::string version, std::string url, std::shared_ptr<httpclient::Client> client,
           std::stop_token outer);
  /// Discard().
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  /// What the file is for: the version and the address it is fetched from.
  const std::string& version() const { return version_; }
  const std::string& url() const { return url_; }

  /// Waits for the download; the caller owns the file from here.
  errors::Result<std::string> Take();

  /// Stops the download if it still runs and removes what it fetched, unless it was taken.
  void Discard();

  /// Stops the download if it still runs; Take then gives its error. Safe from any thread, also while
  /// another waits in Take.
  void Stop() { stop_.request_stop(); }

 private:
  std::string version_;
  std::string url_;
  std::shared_ptr<httpclient::Client> client_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> on_outer_stop_;
  errors::Result<std::string> result_ = errors::Failf("not fetched");
  bool taken_ = false;
  std::thread thread_;  // last: started once every member it uses exists
};

}  // namespace downloader
