// The check a URL from outside (metadata, manifests) passes before anything goes on the wire: libcurl's
// own URL parser, so that what is accepted here is exactly what a transfer accepts.
#pragma once

#include <string_view>

#include "errors/error.h"

namespace httpclient {

/// Ok when libcurl parses `url`; otherwise "invalid URL <url>: <curl's reason>". An error of setting up
/// libcurl (curl_global.h) is returned as it is.
errors::Status CheckURL(std::string_view url);

}  // namespace httpclient
