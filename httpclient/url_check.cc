/*
 * Parses a URL with libcurl, on a handle made and freed within the call, and reports the outcome
 * as a Status.
 */
#include "httpclient/url_check.h"

#include <curl/curl.h>

#include <string>

#include "httpclient/curl_global.h"

namespace httpclient {

errors::Status CheckURL(std::string_view url) {
  RETURN_IF_ERROR(InitCurl());
  CURLU* h = curl_url();
  if (h == nullptr) return errors::Failf("invalid URL {}: out of memory", url);
  // The copy supplies the terminating null, which a string_view does not promise.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), 0);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) {
    auto cause = errors::New(curl_url_strerror(rc));
    return errors::Fail(cause, "invalid URL {}", url);
  }
  return errors::Ok();
}

}  // namespace httpclient
