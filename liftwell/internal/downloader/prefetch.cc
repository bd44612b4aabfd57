/*
 * Runs one DownloadToTempFile on a worker thread that writes result_; Take and Discard join that
 * thread before they read it, and taken_ decides whether the file is still this object's to
 * remove.
 */
#include "liftwell/internal/downloader/prefetch.h"

#include <utility>

#include "base/files.h"
#include "liftwell/internal/downloader/downloader.h"

namespace downloader {

Prefetch::Prefetch(std::string version, std::string url, std::shared_ptr<httpclient::Client> client,
                   std::stop_token outer)
    : version_(std::move(version)),
      url_(std::move(url)),
      client_(std::move(client)),
      on_outer_stop_(outer, [this] { stop_.request_stop(); }) {
  thread_ = std::thread([this] {
    Downloader d = NewDownloader(*client_);
    result_ = d.DownloadToTempFile(stop_.get_token(), url_, "");
  });
}

Prefetch::~Prefetch() { Discard(); }

errors::Result<std::string> Prefetch::Take() {
  if (thread_.joinable()) thread_.join();
  taken_ = true;
  return result_;
}

void Prefetch::Discard() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  // After the join, so a download that finished despite the stop request is seen here too.
  if (!taken_ && result_) (void)base::RemoveAll(*result_);
  taken_ = true;
}

}  // namespace downloader
