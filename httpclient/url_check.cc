#include "httpclient/url_check.h"

#include <string>

#include "httpclient/curl_library.h"

namespace httpclient {

errors::Status CheckURL(std::string_view url) {
  const CurlLibrary* curl = TRY(LoadCurl());
  CURLU* h = curl->url();
  if (h == nullptr) return errors::Failf("invalid URL {}: out of memory", url);
  CURLUcode rc = curl->url_set(h, CURLUPART_URL, std::string(url).c_str(), 0);
  curl->url_cleanup(h);
  if (rc != CURLUE_OK) {
    auto cause = errors::New(curl->url_strerror(rc));
    return errors::Fail(cause, "invalid URL {}", url);
  }
  return errors::Ok();
}

}  // namespace httpclient
