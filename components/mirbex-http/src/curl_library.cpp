#include "curl_library.hpp"

#include <fmt/format.h>

#include "mirbex/common/shared_library.hpp"

namespace mirbex::http {

namespace {

std::expected<CurlLibrary, std::string> open_curl() {
  auto library = common::SharedLibrary::open("libcurl.so.4");
  if (!library) return std::unexpected(std::move(library.error()));
  CurlLibrary t;
  const std::expected<void, std::string> bound[] = {
      library->bind(t.global_init, "curl_global_init"),
      library->bind(t.easy_init, "curl_easy_init"),
      library->bind(t.easy_setopt, "curl_easy_setopt"),
      library->bind(t.easy_getinfo, "curl_easy_getinfo"),
      library->bind(t.easy_pause, "curl_easy_pause"),
      library->bind(t.easy_strerror, "curl_easy_strerror"),
      library->bind(t.easy_cleanup, "curl_easy_cleanup"),
      library->bind(t.multi_init, "curl_multi_init"),
      library->bind(t.multi_setopt, "curl_multi_setopt"),
      library->bind(t.multi_add_handle, "curl_multi_add_handle"),
      library->bind(t.multi_remove_handle, "curl_multi_remove_handle"),
      library->bind(t.multi_socket_action, "curl_multi_socket_action"),
      library->bind(t.multi_info_read, "curl_multi_info_read"),
      library->bind(t.multi_cleanup, "curl_multi_cleanup"),
      library->bind(t.slist_append, "curl_slist_append"),
      library->bind(t.slist_free_all, "curl_slist_free_all"),
  };
  for (const auto& b : bound)
    if (!b) return std::unexpected(b.error());
  if (const CURLcode code = t.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(
        fmt::format("{}: curl_global_init failed: {}", library->name(), t.easy_strerror(code)));
  return t;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& load_curl() {
  static const std::expected<CurlLibrary, std::string> loaded = open_curl();
  return loaded;
}

}  // namespace mirbex::http
