#pragma once
// libcurl, loaded on first use (see mirbex/common/shared_library.hpp): the
// functions the outgoing client calls, as typed pointers. No object of the
// program refers to a libcurl symbol, so a server that never calls out never
// loads it, nor the dozens of libraries it brings.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace mirbex::http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opens libcurl.so.4, binds every function above and runs curl_global_init,
// once, on the first call from any thread; later calls return that outcome.
// The error names the library and gives the loader's reason.
const std::expected<CurlLibrary, std::string>& load_curl();

// The table, for code that only runs once load_curl() succeeded (every
// transfer passed through send(), which checks it).
inline const CurlLibrary& curl() { return *load_curl(); }

}  // namespace mirbex::http
