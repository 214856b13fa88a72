#include "outbound.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "mirbex/http/response.hpp"

namespace asio = boost::asio;

namespace mirbex::system::outbound {

namespace {

struct IdEntry {
  std::string id;
};
MIRBEX_RECORD_DECL(IdEntry);
MIRBEX_RECORD(IdEntry, MIRBEX_FIELD(id));

struct DataResponse {
  std::vector<IdEntry> data;
};
MIRBEX_RECORD_DECL(DataResponse);
MIRBEX_RECORD(DataResponse, MIRBEX_FIELD(data));

struct NameEntry {
  std::string name;
};
MIRBEX_RECORD_DECL(NameEntry);
MIRBEX_RECORD(NameEntry, MIRBEX_FIELD(name));

struct GeminiResponse {
  std::vector<NameEntry> models;
};
MIRBEX_RECORD_DECL(GeminiResponse);
MIRBEX_RECORD(GeminiResponse, MIRBEX_FIELD(models));

bool is_region_name(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  for (const char c : region) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string status_text(int status) {
  const std::string_view reason = http::reason_phrase(status);
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

std::string without_url(const http::ClientError& error, std::string_view url) {
  std::string text = error.message;
  const auto drop = [&text](std::string_view part) {
    if (part.empty()) return;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
      text.replace(at, part.size(), "<url>");
  };
  drop(url);
  if (const auto query = url.find('?'); query != std::string_view::npos) drop(url.substr(query + 1));
  return text;
}

http::ClientRequest get(std::string url, std::chrono::milliseconds limit) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = limit;
  request.idle_timeout = limit;
  request.total_timeout = limit;
  return request;
}

std::expected<std::vector<std::string>, std::string> read_id_list(std::string_view body) {
  auto read = common::record::read_text<DataResponse>(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  std::vector<std::string> ids;
  ids.reserve(read->data.size());
  for (auto& entry : read->data) ids.push_back(std::move(entry.id));
  return ids;
}

std::expected<std::vector<std::string>, std::string> read_gemini_list(std::string_view body) {
  auto read = common::record::read_text<GeminiResponse>(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  std::vector<std::string> names;
  names.reserve(read->models.size());
  for (auto& entry : read->models) {
    std::string_view name = entry.name;
    if (name.starts_with("models/")) name.remove_prefix(7);
    names.emplace_back(name);
  }
  return names;
}

std::vector<api_types::provider::ModelInfo> as_models(std::vector<std::string> names) {
  std::vector<api_types::provider::ModelInfo> models;
  models.reserve(names.size());
  for (auto& name : names) models.push_back({std::move(name), std::nullopt});
  return models;
}

std::optional<std::string> bedrock_root(const AwsSettings& settings, std::string_view region) {
  if (!is_region_name(region)) return std::nullopt;
  std::string root = settings.bedrock_endpoint;
  if (root.empty())
    root = env_text("AWS_ENDPOINT_URL_BEDROCK")
               .or_else([] { return env_text("AWS_ENDPOINT_URL"); })
               .value_or("https://bedrock.{region}.amazonaws.com");
  if (const auto at = root.find("{region}"); at != std::string::npos) root.replace(at, 8, region);
  return trim_slashes(root);
}

std::string_view AwsCallError::kind_text() const {
  switch (kind) {
    case Kind::Construction:
      return "failed to construct request";
    case Kind::Timeout:
      return "request has timed out";
    case Kind::Dispatch:
      return "dispatch failure";
    case Kind::Response:
      return "response error";
    case Kind::Service:
      return "service error";
  }
  return "dispatch failure";
}

asio::awaitable<std::expected<std::string, AwsCallError>> bedrock_get(
    std::shared_ptr<http::HttpClient> client, AwsSettings settings, std::string region,
    engine_providers::AwsCredentials source, std::string static_provider_name, std::string path,
    std::chrono::milliseconds limit) {
  using K = AwsCallError::Kind;
  using Out = std::expected<std::string, AwsCallError>;
  const auto fail = [](K kind, std::string detail, int status = 0) {
    return Out(std::unexpect, AwsCallError{kind, std::move(detail), status});
  };
  if (!client) co_return fail(K::Dispatch, "no HTTP client");
  const auto root = bedrock_root(settings, region);
  if (!root) co_return fail(K::Construction, "the region is no AWS region name");
  const auto deadline = std::chrono::steady_clock::now() + limit;

  engine_providers::AwsCredentialChain chain(client, region, settings.chain);
  std::expected<engine_providers::ResolvedCredentials, engine_providers::ProviderError> credentials;
  credentials = co_await chain.resolve_source(std::move(source), std::move(static_provider_name));
  if (!credentials) co_return fail(K::Construction, credentials.error().message);

  const std::string url = *root + path;
  engine_providers::SigV4Request to_sign{"GET", url, {}, {}};
  auto signed_headers =
      engine_providers::sigv4_sign(to_sign, *credentials, region, "bedrock", std::time(nullptr));
  if (!signed_headers) co_return fail(K::Construction, "SigV4 signing error: " + signed_headers.error());

  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) co_return fail(K::Timeout, "no time left after the credentials");
  http::ClientRequest request = get(url, left);
  request.headers.add("accept", "application/json");
  for (auto& [name, value] : *signed_headers) request.headers.set(name, value);
  std::expected<http::ClientReply, http::ClientError> reply;
  reply = co_await client->fetch(std::move(request), kBodyLimit);
  if (!reply) {
    const auto& error = reply.error();
    switch (error.kind) {
      case http::ClientErrorKind::InvalidRequest:
        co_return fail(K::Construction, without_url(error, url));
      case http::ClientErrorKind::Timeout:
      case http::ClientErrorKind::IdleTimeout:
      case http::ClientErrorKind::ConnectTimeout:
        co_return fail(K::Timeout, without_url(error, url));
      case http::ClientErrorKind::TooLarge:
        co_return fail(K::Response, without_url(error, url));
      default:
        co_return fail(K::Dispatch, without_url(error, url));
    }
  }
  if (reply->status < 200 || reply->status > 299)
    co_return fail(K::Service, status_text(reply->status), reply->status);
  co_return std::move(reply->body);
}

}  // namespace mirbex::system::outbound
