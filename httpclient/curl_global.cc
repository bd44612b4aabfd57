#include "httpclient/curl_global.h"

#include <curl/curl.h>

#include <optional>

namespace httpclient {

errors::Status InitCurl() {
  // A function-local static is initialised once, and other threads wait for it: curl_global_init runs
  // exactly once, before any transfer of any thread.
  static const std::optional<errors::Error> failure = []() -> std::optional<errors::Error> {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return errors::New("cannot initialise libcurl: {}", curl_easy_strerror(rc));
    }
    return std::nullopt;
  }();
  if (failure) return errors::Fail(*failure);
  return errors::Ok();
}

}  // namespace httpclient
