// libcurl, loaded when the first transfer needs it instead of when the program starts.
//
// libcurl brings some forty shared libraries with it (TLS, SSH, LDAP, Kerberos, IDN, HTTP/2, ...), and
// every library a process maps costs resident memory for its code and tables, whether it is used or
// not; curl's global init also sets up OpenSSL in full. Runs that never touch the network (installs
// from a local file) therefore do not load it at all. The first use dlopens libcurl.so.4, resolves the
// functions the client calls into the table below and runs curl_global_init, exactly once for the
// process, safely from any thread. The library is never unloaded.
//
//   errors::Result<const httpclient::CurlLibrary*> curl = httpclient::LoadCurl();
//   if (!curl) return errors::Fail(curl.error());   // "cannot load libcurl.so.4: <reason>"
//   CURL* e = (*curl)->easy_init();
#pragma once

#include <curl/curl.h>

#include "errors/error.h"

namespace httpclient {

/// The file name the library is loaded by (its soname: any libcurl 4 of 7.85 or later will do).
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

struct CurlLibrary {
  // The names of curl's functions without their "curl_" prefix (curl.h defines some of them as macros).
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

/// libcurl loaded and initialised, or why it could not be (the same answer for the whole process).
errors::Result<const CurlLibrary*> LoadCurl();

}  // namespace httpclient
