#include "liftwell/internal/downloader/downloader.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/tempfile.h"
#include "liftwell/internal/downloader/metadata_internal.h"

namespace downloader {

const errors::Error& ErrDownloadStalled() {
  static const errors::Error e =
      errors::New("download stalled: no data received for {}s", kStallLimit.count() / 1000);
  return e;
}

namespace {

// Every download lands under this name, whatever it holds (archives, documentation zips, packages).
constexpr std::string_view kTempPattern = "lumicore-download-*.tar.gz";

errors::Error StatusFailure(int status, const std::string& url) {
  if (status == 404) return errors::New("version not found at {}", url).WithHTTPStatus(status);
  if (status == 403) {
    return errors::New(
               "HTTP 403 (Forbidden) from {}\n"
               "This may indicate the requested version does not exist, or that access is restricted.\n"
               "Verify the version and channel are correct.",
               url)
        .WithHTTPStatus(status);
  }
  return errors::New("download failed: HTTP {} from {}", status, url).WithHTTPStatus(status);
}

}  // namespace

errors::Result<std::string> Downloader::DownloadToTempFile(std::stop_token stop, const std::string& url,
                                                           const std::string& dir) const {
  if (auto st = validateRequestURL(url); !st) {
    return errors::Fail(st.error(), "failed to create download request");
  }

  // Removed again on every way out but success, where the caller takes it over.
  std::optional<base::TemporaryFile> file;
  bool body_started = false;  // the status was 200 and the file exists: failures from here are copy failures
  std::optional<errors::Error> handler_error;
  auto fail_handler = [&](errors::Error e) {
    handler_error = e;
    return errors::Fail(std::move(e));
  };

  httpclient::Handlers handlers;
  handlers.on_headers = [&](const httpclient::Response& r) -> errors::Status {
    if (r.status != 200) return fail_handler(StatusFailure(r.status, url));
    if (file) {
      // Headers of a second response to the same transfer: start the one file over, never a second file.
      if (::ftruncate(file->fd(), 0) != 0 || ::lseek(file->fd(), 0, SEEK_SET) != 0) {
        auto e = errors::PathError("truncate", file->path(), errno);
        return fail_handler(errors::Annotate(e, "failed to write download to temp file"));
      }
      return errors::Ok();
    }
    auto created = base::TemporaryFile::Create(dir, kTempPattern);
    if (!created) return fail_handler(errors::Annotate(created.error(), "failed to create temp file"));
    file.emplace(std::move(*created));
    body_started = true;
    return errors::Ok();
  };
  handlers.on_data = [&](std::string_view chunk) -> errors::Status {
    if (auto st = base::WriteAll(file->fd(), chunk, file->path()); !st) {
      return fail_handler(errors::Annotate(st.error(), "failed to write download to temp file"));
    }
    return errors::Ok();
  };
  if (progress) handlers.on_progress = progress;

  httpclient::Request req{.url = url, .header_timeout = header_timeout, .idle_timeout = stall_limit, .stop = stop};
  auto r = client_->Do(req, handlers);
  if (!r) {
    const errors::Error& err = r.error();
    if (handler_error && err.SameAs(*handler_error)) return errors::Fail(err);
    if (!body_started) return errors::Fail(err, "download failed");
    if (errors::Is(err, httpclient::ErrIdleTimeout())) return errors::Fail(ErrDownloadStalled());
    // A failure while reading the body: name what went wrong, not the request again.
    const errors::Error& cause = err.cause() != nullptr ? *err.cause() : err;
    return errors::Fail(cause, "failed to write download to temp file");
  }
  if (!file) {  // a client that reports success without a response; the close of no descriptor fails
    return errors::Fail(errors::PathError("close", "", EBADF), "failed to close temp file");
  }
  if (auto st = file->Close(); !st) return errors::Fail(st.error(), "failed to close temp file");
  return file->Keep();
}

errors::Error WrapDownloadFailure(const errors::Error& err, std::string_view context) {
  constexpr std::string_view kOwnPrefix = "download failed: ";
  const std::string& message = err.message();
  if (message.starts_with(kOwnPrefix)) {
    return errors::Wrap(err, "{}: {}", context, std::string_view(message).substr(kOwnPrefix.size()));
  }
  return errors::Annotate(err, "{}", context);
}

}  // namespace downloader
