// Downloads into private temporary files, with a stall guard.
//
//   httpclient::Client client;
//   downloader::Downloader d = downloader::NewDownloader(client);
//   auto path = d.DownloadToTempFile(stop, url, "");      // "" = TMPDIR, else /tmp
//   if (!path) { if (errors::Is(path.error(), downloader::ErrDownloadStalled())) ... }
//   // the caller owns *path and deletes it
//
// A download may take any time as long as data keeps coming: it fails with ErrDownloadStalled() when no
// body byte arrives for the stall limit (30 s), the wait between the headers and the first byte
// included. The wait for the headers themselves is the client's header limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "httpclient/client.h"

namespace downloader {

/// "download stalled: no data received for 30s". Returned as it is (never wrapped) by a stalled
/// download, so callers recognise it with errors::Is or SameAs. The text always names the production
/// limit, also when a test runs with a shorter one.
const errors::Error& ErrDownloadStalled();

/// The production silence limit of a download body.
inline constexpr std::chrono::milliseconds kStallLimit{30000};

/// Called as the body arrives: bytes so far and the announced total when known.
using ProgressObserver = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

class Downloader {
 public:
  /// Uses the caller's client (not owned; it must outlive the Downloader). A client serves one
  /// exchange at a time, so parallel downloads need a Downloader with a client each.
  explicit Downloader(httpclient::Client& client) : client_(&client) {}

  /// Streams `url` into a new file "lumicore-download-*.tar.gz" (mode 0600) in `dir`, or in TMPDIR,
  /// else /tmp, when `dir` is empty. On failure no file is left behind.
  errors::Result<std::string> DownloadToTempFile(std::stop_token stop, const std::string& url,
                                                 const std::string& dir) const;

  /// Optional observer of the body's progress (the commands draw a progress line with it).
  ProgressObserver progress;
  /// Longest silence of the body; tests shorten it.
  std::chrono::milliseconds stall_limit = kStallLimit;
  /// Longest wait for the response headers; tests shorten it.
  std::chrono::milliseconds header_timeout{30000};

 private:
  httpclient::Client* client_;
};

inline Downloader NewDownloader(httpclient::Client& client) { return Downloader(client); }

/// A failure of DownloadToTempFile under the caller's `context` ("download failed", "docs download
/// failed"), saying "download failed" once: the download's own messages for a failed request or an
/// unwanted status begin with it already. "download failed: HTTP 500 from <url>" stays as it is under
/// "download failed" and reads "docs download failed: HTTP 500 from <url>" under the other; any
/// other failure reads "<context>: <its message>". The failure stays the cause in both.
errors::Error WrapDownloadFailure(const errors::Error& err, std::string_view context);

}  // namespace downloader
