// curl's process-wide set-up (curl_global_init), run by the first use of libcurl rather than at start:
// runs that never touch the network (installs from a local file) skip it, and with it OpenSSL's.
//
//   if (auto ok = httpclient::InitCurl(); !ok) return errors::Fail(ok.error());
#pragma once

#include "errors/error.h"

namespace httpclient {

/// Ok once curl_global_init has succeeded; it runs exactly once for the process, safely from any
/// thread, and a failure is the same answer for every later call.
errors::Status InitCurl();

}  // namespace httpclient
