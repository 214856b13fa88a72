#include "mirbex/engine_mcp/sse.hpp"

#include "mirbex/common/text.hpp"
#include "mirbex/common/url_log.hpp"

namespace mirbex::engine_mcp {

namespace {

std::string_view trim_sse(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last + 1 - first);
}

}  // namespace

std::string extract_base_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto slash = url.find('/', scheme_end + 3);
  return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

SseEvent parse_sse_event(std::string_view text) {
  SseEvent out;
  bool any_data = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      out.event = std::string(trim_sse(line.substr(6)));
    } else if (line.starts_with("data:")) {
      if (any_data) out.data.push_back('\n');
      out.data.append(trim_sse(line.substr(5)));
      any_data = true;
    }
    start = end + 1;
  }
  return out;
}

void SseEventSplitter::feed(std::string_view bytes) {
  std::string text;
  if (pending_cr_) text.push_back('\r');
  pending_cr_ = false;
  common::text::append_utf8_lossy_piece(text, pending_bytes_, bytes);
  // A line may end in CR LF: taken as LF, also when the two bytes arrive in
  // different chunks (a CR at the end waits for the next chunk). A CR alone
  // ends no line.
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
    pending_cr_ = true;
  }
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines.push_back(text[i]);
  }
  events_.feed(lines);
}

bool same_http_origin(std::string_view a, std::string_view b) {
  // The URL reduced for logs is the serialized origin of a URL of a special
  // scheme: scheme, host and a port other than the default.
  const std::string origin = common::url_for_log(a);
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) return false;
  return origin == common::url_for_log(b);
}

McpResult<std::string> resolve_sse_endpoint(std::string_view stream_url, std::string_view data) {
  // "http" in any case starts an absolute URL: schemes know no case.
  const bool absolute = data.size() > 3 && common::text::ascii_lower(data.substr(0, 4)) == "http";
  std::string endpoint = absolute ? std::string(data) : extract_base_url(stream_url) + std::string(data);
  // Relative data cannot change the origin either ("@host" after the base
  // makes the base a user name).
  if (!same_http_origin(endpoint, stream_url)) {
    return std::unexpected(McpError::transport("SSE endpoint '" + quote_prefix(data) +
                                               "' is not on the stream's origin '" +
                                               common::url_for_log(stream_url) + "'"));
  }
  return endpoint;
}

}  // namespace mirbex::engine_mcp
