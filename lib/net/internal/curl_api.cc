/*
 * Resolves libcurl's functions by name at run time and hands out one process-wide table of
 * pointers to them. LoadCurl runs Load once; Load opens the library, binds each symbol through
 * Bind and returns the table only after global initialisation has succeeded. A failure at any step
 * becomes an error naming the library.
 */
#include "lib/net/internal/curl_api.h"

#include <dlfcn.h>

namespace velnor::net::internal {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// F is deduced from out, so a field's declared signature must match the library's function: dlsym
// cannot check it.
template <class F>
bool Bind(void* lib, const char* name, F* out) {
  void* sym = dlsym(lib, name);
  *out = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

base::Result<const CurlApi*> Load() {
  // Never closed: handles and callbacks of the library live as long as the process.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return base::Unexpected(base::Errorf("load %s: %s", kLibrary, why ? why : "unknown error"));
  }
  static CurlApi api;
  CURLcode (*global_init)(long) = nullptr;
  const char* missing = nullptr;
  // After the first failure later lookups are skipped, so the error names the first missing
  // symbol.
  auto bind = [&](const char* name, auto* out) {
    if (missing == nullptr && !Bind(lib, name, out)) missing = name;
  };
  bind("curl_global_init", &global_init);
  bind("curl_easy_init", &api.easy_init);
  bind("curl_easy_setopt", &api.easy_setopt);
  bind("curl_easy_getinfo", &api.easy_getinfo);
  bind("curl_easy_cleanup", &api.easy_cleanup);
  bind("curl_easy_strerror", &api.easy_strerror);
  bind("curl_multi_init", &api.multi_init);
  bind("curl_multi_setopt", &api.multi_setopt);
  bind("curl_multi_add_handle", &api.multi_add_handle);
  bind("curl_multi_remove_handle", &api.multi_remove_handle);
  bind("curl_multi_perform", &api.multi_perform);
  bind("curl_multi_poll", &api.multi_poll);
  bind("curl_multi_wakeup", &api.multi_wakeup);
  bind("curl_multi_info_read", &api.multi_info_read);
  bind("curl_multi_cleanup", &api.multi_cleanup);
  bind("curl_share_init", &api.share_init);
  bind("curl_share_setopt", &api.share_setopt);
  bind("curl_share_cleanup", &api.share_cleanup);
  bind("curl_slist_append", &api.slist_append);
  bind("curl_slist_free_all", &api.slist_free_all);
  if (missing != nullptr) {
    return base::Unexpected(base::Errorf("load %s: no symbol %s", kLibrary, missing));
  }
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Unexpected(
        base::Errorf("load %s: global init failed (%d)", kLibrary, static_cast<int>(rc)));
  }
  return &api;
}

}  // namespace

base::Result<const CurlApi*> LoadCurl() {
  // Initialising a local static is thread-safe: concurrent first callers wait for a single Load,
  // and its failure is never retried.
  static const base::Result<const CurlApi*> loaded = Load();
  return loaded;
}

}  // namespace velnor::net::internal
