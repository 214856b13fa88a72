#include "mirbex/http/body.hpp"

namespace mirbex::http {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}
}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application") || subtype.empty()) return false;
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  return iequals(subtype, "json") || (subtype.size() > 5 && iends_with(subtype, "+json"));
}

std::expected<std::string_view, common::ApiError> raw_body(const Request& request) {
  if (request.body_too_large)
    return std::unexpected(common::from_rejection(common::JsonRejection::BodyTooLarge));
  return std::string_view(request.body);
}

std::expected<std::string_view, common::ApiError> json_body(const Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(common::from_rejection(common::JsonRejection::MissingJsonContentType));
  }
  return raw_body(request);
}

}  // namespace mirbex::http
