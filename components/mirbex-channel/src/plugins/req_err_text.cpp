#include "mirbex/channel/plugins/req_err_text.hpp"

#include "mirbex/common/url_log.hpp"

namespace mirbex::channel::plugins {
namespace {

void replace_every(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The part of an absolute URL after its host (path, query, fragment); empty
// when there is none.
std::string_view url_tail(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto tail = url.find_first_of("/?#", scheme_end + 3);
  if (tail == std::string_view::npos) return {};
  return url.substr(tail);
}

}  // namespace

std::string req_err_text(const http::ClientError& error, std::string_view url) {
  std::string text = error.message.empty() ? std::string(http::client_error_kind_name(error.kind)) : error.message;
  const std::string shown = common::url_for_log(url);
  replace_every(text, url, shown);
  const std::string_view tail = url_tail(url);
  // A bare "/" says nothing secret, and replacing it would mangle the text.
  if (tail.size() > 1) replace_every(text, tail, "");
  return text;
}

}  // namespace mirbex::channel::plugins
