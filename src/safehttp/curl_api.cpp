/*
 * Binds the libcurl entry points at run time and initialises the library, so that callers reach it
 * through a table of function pointers. Load and Get both name the same loader, open; Load hands a
 * failure back as a value, while Get is for code that runs after a successful Load.
 */
#include "safehttp/curl_api.h"

#include "base/dynlib.h"

namespace qelt::curlapi {

namespace {

// The first step that fails ends the load with its error, so a caller gets either a fully filled
// table or none.
Result<Api> open() {
  QELT_ASSIGN_OR_RETURN(auto lib, dynlib::DynamicLibrary::Open("libcurl.so.4", "libcurl4"));
  // Value initialisation leaves each pointer null until it is resolved: a field added to Api needs
  // its own Resolve line below, or calling it would jump through null.
  Api a{};
  QELT_TRY(lib.Resolve("curl_global_init", &a.global_init));
  QELT_TRY(lib.Resolve("curl_free", &a.free));
  QELT_TRY(lib.Resolve("curl_easy_init", &a.easy_init));
  QELT_TRY(lib.Resolve("curl_easy_setopt", &a.easy_setopt));
  QELT_TRY(lib.Resolve("curl_easy_getinfo", &a.easy_getinfo));
  QELT_TRY(lib.Resolve("curl_easy_perform", &a.easy_perform));
  QELT_TRY(lib.Resolve("curl_easy_cleanup", &a.easy_cleanup));
  QELT_TRY(lib.Resolve("curl_easy_strerror", &a.easy_strerror));
  QELT_TRY(lib.Resolve("curl_slist_append", &a.slist_append));
  QELT_TRY(lib.Resolve("curl_slist_free_all", &a.slist_free_all));
  QELT_TRY(lib.Resolve("curl_share_init", &a.share_init));
  QELT_TRY(lib.Resolve("curl_share_setopt", &a.share_setopt));
  QELT_TRY(lib.Resolve("curl_url", &a.url));
  QELT_TRY(lib.Resolve("curl_url_cleanup", &a.url_cleanup));
  QELT_TRY(lib.Resolve("curl_url_set", &a.url_set));
  QELT_TRY(lib.Resolve("curl_url_get", &a.url_get));
  QELT_TRY(lib.Resolve("curl_url_strerror", &a.url_strerror));
  QELT_TRY(lib.Resolve("curl_multi_init", &a.multi_init));
  QELT_TRY(lib.Resolve("curl_multi_add_handle", &a.multi_add_handle));
  QELT_TRY(lib.Resolve("curl_multi_remove_handle", &a.multi_remove_handle));
  QELT_TRY(lib.Resolve("curl_multi_perform", &a.multi_perform));
  QELT_TRY(lib.Resolve("curl_multi_poll", &a.multi_poll));
  QELT_TRY(lib.Resolve("curl_multi_wakeup", &a.multi_wakeup));
  QELT_TRY(lib.Resolve("curl_multi_info_read", &a.multi_info_read));
  QELT_TRY(lib.Resolve("curl_multi_cleanup", &a.multi_cleanup));
  // This runs last because its failure message already needs easy_strerror from the table.
  if (const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(Errorf("cannot initialise libcurl.so.4: {}", a.easy_strerror(rc)));
  }
  return a;
}

}  // namespace

Result<const Api*> Load() { return dynlib::LoadOnce<Api, open>(); }

const Api& Get() { return dynlib::LoadedOrThrow<Api, open>("libcurl"); }

}  // namespace qelt::curlapi
