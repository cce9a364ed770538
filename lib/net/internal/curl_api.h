// libcurl, loaded when the first request is made rather than with the program: libcurl and the
// libraries it brings along (GnuTLS, p11-kit, Kerberos, LDAP, SSH ...) cost several MB of
// resident memory in a service that may never make an outgoing request.
#pragma once

#include <curl/curl.h>

#include "lib/base/errors.h"

namespace velnor::net::internal {

// The libcurl functions the HTTP client calls.
struct CurlApi {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library's functions, loaded and globally initialised on the first call; the same error on
// every call when the library cannot be loaded.
base::Result<const CurlApi*> LoadCurl();

}  // namespace velnor::net::internal
