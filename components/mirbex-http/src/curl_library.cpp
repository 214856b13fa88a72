/*
 * Opens libcurl at run time, fills a table of function pointers and initialises the library before
 * a caller gets the table. load_curl() keeps the outcome of open_curl() in a static, so a failure
 * is kept as well and is not retried while the process runs.
 */
#include "curl_library.hpp"

#include <fmt/format.h>

#include <vector>

#include "mirbex/common/shared_library.hpp"

namespace mirbex::http {

namespace {

std::expected<CurlLibrary, std::string> open_curl() {
  auto bind_all = [](const common::SharedLibrary& library, CurlLibrary& t) {
    // Every bind runs, even when an earlier one failed. A pointer added to CurlLibrary needs its
    // own entry here, or it keeps its null default.
    return std::vector<std::expected<void, std::string>>{
        library.bind(t.global_init, "curl_global_init"),
        library.bind(t.easy_init, "curl_easy_init"),
        library.bind(t.easy_setopt, "curl_easy_setopt"),
        library.bind(t.easy_getinfo, "curl_easy_getinfo"),
        library.bind(t.easy_pause, "curl_easy_pause"),
        library.bind(t.easy_strerror, "curl_easy_strerror"),
        library.bind(t.easy_cleanup, "curl_easy_cleanup"),
        library.bind(t.multi_init, "curl_multi_init"),
        library.bind(t.multi_setopt, "curl_multi_setopt"),
        library.bind(t.multi_add_handle, "curl_multi_add_handle"),
        library.bind(t.multi_remove_handle, "curl_multi_remove_handle"),
        library.bind(t.multi_socket_action, "curl_multi_socket_action"),
        library.bind(t.multi_info_read, "curl_multi_info_read"),
        library.bind(t.multi_cleanup, "curl_multi_cleanup"),
        library.bind(t.slist_append, "curl_slist_append"),
        library.bind(t.slist_free_all, "curl_slist_free_all"),
    };
  };
  auto loaded = common::SharedLibrary::load<CurlLibrary>("libcurl.so.4", bind_all);
  if (!loaded) return loaded;
  // The message is formatted while `loaded` still holds the table, since easy_strerror is itself
  // one of the loaded functions.
  if (const CURLcode code = loaded->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(
        fmt::format("libcurl.so.4: curl_global_init failed: {}", loaded->easy_strerror(code)));
  return loaded;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& load_curl() {
  static const std::expected<CurlLibrary, std::string> loaded = open_curl();
  return loaded;
}

}  // namespace mirbex::http
