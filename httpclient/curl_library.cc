#include "httpclient/curl_library.h"

#include <dlfcn.h>

#include <optional>
#include <string>

namespace httpclient {
namespace {

struct Loaded {
  CurlLibrary library;
  std::optional<errors::Error> failure;
};

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& slot, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

Loaded Load() {
  Loaded out;
  ::dlerror();
  // Local binding: curl's symbols stay out of the global scope of the process; the libraries it needs
  // that the program already maps (libcrypto, libz) are shared, not loaded twice.
  void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.failure = errors::New("cannot load {}: {}", kCurlLibraryName, why != nullptr ? why : "unknown error");
    return out;
  }
  CurlLibrary& c = out.library;
  std::string missing;
  Resolve(handle, "curl_global_init", c.global_init, missing);
  Resolve(handle, "curl_easy_init", c.easy_init, missing);
  Resolve(handle, "curl_easy_cleanup", c.easy_cleanup, missing);
  Resolve(handle, "curl_easy_setopt", c.easy_setopt, missing);
  Resolve(handle, "curl_easy_getinfo", c.easy_getinfo, missing);
  Resolve(handle, "curl_easy_strerror", c.easy_strerror, missing);
  Resolve(handle, "curl_multi_init", c.multi_init, missing);
  Resolve(handle, "curl_multi_cleanup", c.multi_cleanup, missing);
  Resolve(handle, "curl_multi_add_handle", c.multi_add_handle, missing);
  Resolve(handle, "curl_multi_remove_handle", c.multi_remove_handle, missing);
  Resolve(handle, "curl_multi_perform", c.multi_perform, missing);
  Resolve(handle, "curl_multi_poll", c.multi_poll, missing);
  Resolve(handle, "curl_multi_wakeup", c.multi_wakeup, missing);
  Resolve(handle, "curl_multi_info_read", c.multi_info_read, missing);
  Resolve(handle, "curl_multi_strerror", c.multi_strerror, missing);
  Resolve(handle, "curl_slist_append", c.slist_append, missing);
  Resolve(handle, "curl_slist_free_all", c.slist_free_all, missing);
  Resolve(handle, "curl_url", c.url, missing);
  Resolve(handle, "curl_url_set", c.url_set, missing);
  Resolve(handle, "curl_url_cleanup", c.url_cleanup, missing);
  Resolve(handle, "curl_url_strerror", c.url_strerror, missing);
  if (!missing.empty()) {
    // Too old a libcurl: the library stays mapped (unloading it buys nothing), but is never used.
    out.failure = errors::New("cannot load {}: it has no {} (libcurl 7.85 or later is needed)", kCurlLibraryName,
                              missing);
    return out;
  }
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.failure = errors::New("cannot initialise {}: {}", kCurlLibraryName, c.easy_strerror(rc));
  }
  return out;
}

}  // namespace

errors::Result<const CurlLibrary*> LoadCurl() {
  // A function-local static is initialised once, and other threads wait for it: curl_global_init runs
  // exactly once, before any transfer of any thread.
  static const Loaded loaded = Load();
  if (loaded.failure) return errors::Fail(*loaded.failure);
  return &loaded.library;
}

}  // namespace httpclient
