// libcurl, loaded when first used.
//
// Most commands never make an outbound HTTP request, so the binary does not link libcurl (and the
// twenty-odd libraries it pulls in): the first caller loads it with Load(), which also runs
// curl_global_init once, before any other call into it. Callers keep using <curl/curl.h> for types
// and constants, and call the library through the pointers here, whose types are the exact
// prototypes from that header (the variadic setopt/getinfo calls included).
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace qelt::curlapi {

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// Loads libcurl and initialises it, once per process; every call returns the first call's
// outcome. The error names the library and the package to install. Thread-safe.
Result<const Api*> Load();

// The loaded library, for code that runs only after Load() succeeded (callbacks during a
// transfer, cleanup of a handle the library made). Calling it when Load() failed is a bug.
const Api& Get();

}  // namespace qelt::curlapi
