/*
 * Builds and queries the plain values that requests and replies are made of. Header names are
 * compared without regard to ASCII case, and each lookup and removal goes through iequals for
 * that. One table maps methods to their names in both directions. The Response factories fill in a
 * status and, where there is content, its type, while Request::clear lets one Request serve
 * request after request.
 */
#include <array>
#include <utility>

#include "mirbex/common/text.hpp"
#include "mirbex/http/headers.hpp"
#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"

namespace mirbex::http {

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (common::text::ascii_lower(a[i]) != common::text::ascii_lower(b[i])) return false;
  }
  return true;
}

// Tab and 0x20 to 0x7e pass, so CR, LF and every byte from 0x80 up are refused. An empty value
// passes.
bool is_header_text(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> target_authority(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.starts_with("/")) return std::nullopt;
  auto rest = target.substr(scheme + 3);
  const auto end = rest.find_first_of("/?#");
  return rest.substr(0, end);
}

// The first match in stored order wins; get_all returns the later ones too.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::add(HeaderText name, HeaderText value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(HeaderText name, HeaderText value) {
  // Removing first leaves one field of this name, now last in order. It must also come before the
  // moves, because it reads `name`.
  remove(name.view());
  add(std::move(name), std::move(value));
}

std::size_t Headers::remove(std::string_view name) {
  const auto before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
  return before - fields_.size();
}

namespace {
// Method::Other has no row, so both lookups fall through to it. The comparison is exact: "get"
// parses as Other.
constexpr std::array<std::pair<Method, std::string_view>, 9> kMethods{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Patch, "PATCH"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Connect, "CONNECT"},
    {Method::Trace, "TRACE"},
}};
}  // namespace

std::string_view to_string(Method method) {
  for (const auto& [m, name] : kMethods) {
    if (m == method) return name;
  }
  return "OTHER";
}

Method parse_method(std::string_view name) {
  for (const auto& [m, text] : kMethods) {
    if (text == name) return m;
  }
  return Method::Other;
}

// serve_requests calls this before each request, so a field left out here carries over to the next
// one. `remote` does so on purpose of its use: run_connection sets it once per connection.
void Request::clear() {
  method = Method::Get;
  method_name.clear();
  target.clear();
  path.clear();
  query.clear();
  version = 11;
  headers.clear();
  body.clear();
  extensions.clear();
  body_too_large = false;
  websocket_upgrade = false;
}

namespace {
// Room for the fields the layers add to a reply on its way out (the
// security headers, a cookie), made once rather than as each comes.
constexpr std::size_t kReplyFields = 8;
constexpr FixedText kContentType{"content-type"};
constexpr FixedText kJson{"application/json"};
constexpr FixedText kPlainText{"text/plain; charset=utf-8"};
}  // namespace

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.reserve(kReplyFields);
  r.headers.add(kContentType, kJson);
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.reserve(kReplyFields);
  r.headers.add(kContentType, kPlainText);
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::streamed(int status, std::string content_type, std::shared_ptr<StreamBody> body) {
  Response r;
  r.status = status;
  r.headers.add(kContentType, std::move(content_type));
  r.stream = std::move(body);
  return r;
}

}  // namespace mirbex::http
