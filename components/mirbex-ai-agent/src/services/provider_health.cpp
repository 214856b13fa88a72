/*
 * Checks whether a stored provider and model answer, by sending one tiny request and turning the
 * outcome into a healthy or unhealthy response. health_check() loads the provider,
 * resolve_probe_config() decrypts its key and derives the URL and overrides, and
 * classify_probe_kind() picks how to ask. Chat models go through run_probe(), which runs a whole
 * agent engine; the other kinds go through run_direct_probe(), a single HTTP call to a
 * neighbouring endpoint. Both report a failure as message text, which classify_error_kind() and
 * http_status_of() then read, so the wording of those messages is part of the logic.
 */
#include "mirbex/ai_agent/services/provider_health.hpp"

#include <stdlib.h>

#include <array>
#include <limits>
#include <optional>
#include <system_error>

#include "log.hpp"
#include "mirbex/ai_agent/factory/engine.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_agent/output.hpp"
#include "mirbex/engine_providers/factory.hpp"
#include "mirbex/engine_tools/tool.hpp"
#include "mirbex/http/client.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::ai_agent {

namespace {

// Folds ASCII letters only, which suffices here: the model names and error phrases it is compared
// with are all ASCII.
std::string lower(std::string_view text) { return common::text::ascii_lower(std::string(text)); }

// Every byte but the unreserved characters of RFC 3986 as "%XX".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The cast keeps bytes above 0x7F positive. With a signed char, c >> 4 would give a negative
    // index into kHex. The two bytes of "é", C3 and A9, come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    // Spelled-out ranges instead of isalnum() keep the result independent of the locale. "/" fails
    // every test and becomes "%2F".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Rounds down, so 1'999'999 ns gives 1 ms, and a negative duration counts as 0 instead of wrapping
// to a huge unsigned value.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  return ns / 1'000'000;  // whole milliseconds; cannot exceed the unsigned range
}

// Leaves error_kind, http_status, message and timeout_stage at their defaults; only
// unhealthy_response() fills them.
ProviderHealthCheckResponse healthy(const db::Provider& provider, const std::string& model,
                                    std::chrono::nanoseconds elapsed) {
  ProviderHealthCheckResponse out;
  out.provider_id = provider.id;
  out.platform = provider.platform;
  out.model = model;
  out.status = HealthStatus::Healthy;
  out.elapsed_ms = elapsed_ms(elapsed);
  return out;
}

void log_health_check_result(const ProviderHealthCheckResponse& r) {
  if (r.status == HealthStatus::Healthy) {
    common::log_event(*logger(), spdlog::level::info, "Provider health check succeeded",
                      {{"provider_id", r.provider_id},
                       {"platform", r.platform},
                       {"model", r.model},
                       {"elapsed_ms", r.elapsed_ms}});
    return;
  }
  // The failure message itself is not among the logged fields, since it can carry text from the
  // provider's reply. Fields that do not apply are logged as empty strings, so each failure entry
  // has the same set of keys.
  common::log_event(
      *logger(), spdlog::level::warn, "Provider health check failed",
      {{"provider_id", r.provider_id},
       {"platform", r.platform},
       {"model", r.model},
       {"elapsed_ms", r.elapsed_ms},
       {"error_kind", r.error_kind ? std::string(common::record::to_string(*r.error_kind)) : std::string()},
       {"http_status", r.http_status ? std::to_string(*r.http_status) : std::string()},
       {"timeout_stage", r.timeout_stage.value_or("")}});
}

// A folder of its own under the system's temporary folder, removed with the
// value: the engine probe's working folder, so that no project file, memory
// or instruction file of any real folder reaches the probe.
class ScratchFolder {
 public:
  // Failure is not thrown: path_ stays empty, and the owner has to test for that before using the
  // folder.
  ScratchFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "mirbex-health-probe-XXXXXX").string();
    if (ec) pattern = "/tmp/mirbex-health-probe-XXXXXX";
    // mkdtemp() replaces the six X's in place, so it needs a writable buffer, and pattern holds
    // the real name only after the call succeeds.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    // Without this test a failed creation would hand an empty path to remove_all(). The error_code
    // overload is used below so that a failed removal does not throw out of a destructor.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Two copies would both remove the same folder, the first while the second still uses it.
  // Deleting the copies also leaves the class without a move.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::string_view probe_kind_name(ProbeKind kind) {
  switch (kind) {
    case ProbeKind::Chat:
      return "Chat";
    case ProbeKind::Embedding:
      return "Embedding";
    case ProbeKind::ModelInfo:
      return "ModelInfo";
    case ProbeKind::Responses:
      return "Responses";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "Chat";
}

// Expects a lower-case name, as classify_probe_kind() passes it. "gpt-5-pro" and "o1-pro" match;
// "gemini-pro" has the suffix but neither prefix, and "omni-pro" fails because no digit follows
// the "o".
bool is_responses_only_model(std::string_view model) {
  if (model.size() < 4 || !model.ends_with("-pro")) return false;
  if (model.starts_with("gpt-")) return true;
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

std::optional<std::string> sibling_endpoint(const std::optional<std::string>& base_url,
                                            const MirbexCompatOverrides& compat, std::string_view name,
                                            std::string_view openai_origin) {
  std::string base = base_url ? *base_url : std::string(openai_origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An unset api_path and an empty one are different cases, so the optional must be tested before
  // its content.
  if (!compat.api_path) return base + "/v1/" + std::string(name);
  if (compat.api_path->empty()) return std::nullopt;
  return base + "/" + std::string(name);
}

// Decides by name, first match wins. Only the "openai" kind with a derivable sibling endpoint can
// leave the Chat path; the others fall back to the engine probe.
ProbeKind classify_probe_kind(std::string_view provider_kind, std::string_view model,
                              const std::optional<std::string>& base_url, const MirbexCompatOverrides& compat,
                              std::string_view openai_origin) {
  if (provider_kind != "openai") return ProbeKind::Chat;
  if (!sibling_endpoint(base_url, compat, "models", openai_origin)) return ProbeKind::Chat;
  const std::string m = lower(model);
  // The order matters where a name fits several rules: an embedding name that also contains
  // "image" is probed as an embedding, and an image model ending in "-pro" is looked up by
  // ModelInfo before the Responses rule can see it.
  if (contains(m, "embedding") || m.starts_with("embed")) return ProbeKind::Embedding;
  if (contains(m, "image") || m.starts_with("dall-e") || m.starts_with("tts") || m.starts_with("whisper") ||
      contains(m, "moderation") || m.starts_with("sora"))
    return ProbeKind::ModelInfo;
  if (is_responses_only_model(m)) return ProbeKind::Responses;
  return ProbeKind::Chat;
}

// Maps free text to a kind by searching for known phrases. Groups are tried in order, and the
// first group with a hit wins wherever its phrase stands in the text, so specific causes must stay
// above general ones. "API error 400: insufficient_quota" gives InsufficientQuota, not
// InvalidRequest, and "API error 500: oops" falls through to ApiError, near the end.
ProviderHealthCheckErrorKind classify_error_kind(std::string_view message) {
  using K = ProviderHealthCheckErrorKind;
  struct Group {
    std::vector<std::string_view> phrases;
    K kind;
  };
  // Phrases have to be lower case, since they are searched for in a lowered message; one with a
  // capital letter would never match.
  static const std::array<Group, 10> kGroups = {{
      {{"invalid authorization header", "invalid x-api-key header"}, K::InvalidAuthorizationHeader},
      {{"rate limited", " 429", "api error 429"}, K::RateLimited},
      {{"insufficient_quota", "insufficient quota", "credit balance is too low", "billing"},
       K::InsufficientQuota},
      {{"aws credential", "loading credentials", "invalid refresh token", "session token not found"},
       K::AwsCredentials},
      {{"api error 401", "unauthorized", "invalid api key"}, K::Unauthorized},
      {{"api error 403", "forbidden"}, K::Forbidden},
      {{"api error 404", "not found"}, K::NotFound},
      {{"api error 400", "invalid_request", "invalid request"}, K::InvalidRequest},
      {{"connection error", "http error"}, K::ConnectionError},
      {{"api error", "provider error"}, K::ApiError},
  }};
  const std::string m = lower(message);
  for (const auto& group : kGroups)
    for (const auto phrase : group.phrases)
      if (contains(m, phrase)) return group.kind;
  return K::Unknown;
}

std::optional<std::uint16_t> http_status_of(std::string_view message) {
  // The first "api error" (any case) followed by white space and three digits.
  const std::string m = lower(message);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::string_view kWords = "api error";
  // The search resumes one byte after a rejected hit, so in "api error: see API error 503" the
  // first hit fails on the colon and the second yields 503.
  for (auto at = m.find(kWords); at != std::string::npos; at = m.find(kWords, at + 1)) {
    std::size_t i = at + kWords.size();
    const std::size_t blank = i;
    while (i < m.size() && space(m[i])) ++i;
    // Requires at least one blank after the words and room for three characters; the length test
    // comes before the digit tests because it is what keeps m[i + 2] within the text.
    if (i == blank || i + 3 > m.size() || !digit(m[i]) || !digit(m[i + 1]) || !digit(m[i + 2])) continue;
    return static_cast<std::uint16_t>((m[i] - '0') * 100 + (m[i + 1] - '0') * 10 + (m[i + 2] - '0'));
  }
  return std::nullopt;
}

// Takes its strings by value and moves them into the response, so callers can pass temporaries.
// The presence of a timeout stage, not the message, makes the kind Timeout.
ProviderHealthCheckResponse unhealthy_response(std::string provider_id, std::string platform,
                                               std::string model, std::chrono::nanoseconds elapsed,
                                               std::string message,
                                               std::optional<std::string> timeout_stage) {
  ProviderHealthCheckResponse out;
  out.provider_id = std::move(provider_id);
  out.platform = std::move(platform);
  out.model = std::move(model);
  out.status = HealthStatus::Unhealthy;
  out.elapsed_ms = elapsed_ms(elapsed);
  // Kind and status are read from the message here because it is moved away just below; both would
  // see a moved-from string if the order were swapped.
  out.error_kind = timeout_stage ? ProviderHealthCheckErrorKind::Timeout : classify_error_kind(message);
  out.http_status = http_status_of(message);
  out.message = std::move(message);
  out.timeout_stage = std::move(timeout_stage);
  return out;
}

ProviderHealthCheckService::ProviderHealthCheckService(
    std::filesystem::path data_dir, std::shared_ptr<const db::IProviderRepository> providers,
    common::DataKey data_key, std::shared_ptr<http::HttpClient> http, ProviderHealthSettings settings)
    : data_dir_(std::move(data_dir)),
      providers_(std::move(providers)),
      data_key_(data_key),
      http_(std::move(http)),
      settings_(std::move(settings)) {}

// Builds the settings both probes use. A key that cannot be decrypted gives an error instead of a
// config, so health_check() ends with an AgentError and no probe is sent.
std::expected<MirbexResolvedConfig, AgentError> ProviderHealthCheckService::resolve_probe_config(
    const db::Provider& provider, const std::string& model) const {
  auto api_key = common::decrypt_string(provider.api_key_encrypted, data_key_);
  if (!api_key) return std::unexpected(AgentError::internal(api_key.error().display()));
  MirbexResolvedConfig config;
  config.provider = factory::engine::map_mirbex_provider(provider.platform, model, provider.model_protocols);
  config.api_key = std::move(*api_key);
  config.model = model;
  auto url = factory::engine::resolve_mirbex_url_and_compat(provider.platform, provider.base_url,
                                                            config.provider, provider.is_full_url);
  config.base_url = std::move(url.base_url);
  config.compat = std::move(url.compat);
  if (provider.platform == "bedrock")
    config.bedrock = factory::engine::resolve_bedrock_config(provider.bedrock_config);
  config.system_prompt = std::string(kProbeSystemPrompt);
  config.sessions_dir = data_dir_ / "mirbex-health-check-sessions";
  // One turn and sixteen output tokens keep the check cheap: it needs an answer, not a useful one.
  config.max_turns = 1;
  config.max_tokens = 16;
  return config;
}

// Has two separate failure channels. Missing input, an unknown provider, a store failure or an
// unreadable key return an AgentError; once a probe has begun, its failure is returned as a normal
// value with status Unhealthy.
asio::awaitable<std::expected<ProviderHealthCheckResponse, AgentError>>
ProviderHealthCheckService::health_check(ProviderHealthCheckRequest request) const {
  // Trimming comes before the emptiness tests, so an id of blanks is refused, and the trimmed
  // values are the ones looked up and probed.
  const std::string provider_id(common::trim_white_space(request.provider_id));
  const std::string model(common::trim_white_space(request.model));
  if (provider_id.empty()) co_return std::unexpected(AgentError::bad_request("provider_id is required"));
  if (model.empty()) co_return std::unexpected(AgentError::bad_request("model is required"));
  if (!providers_)
    co_return std::unexpected(AgentError::internal("Failed to load provider config: no repository"));
  std::expected<std::optional<db::Provider>, db::DbError> found = std::optional<db::Provider>{};
  found = co_await providers_->find_by_id(provider_id);
  if (!found)
    co_return std::unexpected(
        AgentError::internal("Failed to load provider config: " + found.error().to_string()));
  // The outer level of found tells a store failure, the inner optional tells that no such row
  // exists.
  if (!*found) co_return std::unexpected(AgentError::bad_request("Provider '" + provider_id + "' not found"));
  // Kept in this coroutine's frame because both probes take the provider by reference and are
  // awaited before the frame ends.
  const db::Provider provider = std::move(**found);
  auto config = resolve_probe_config(provider, model);
  if (!config) co_return std::unexpected(std::move(config.error()));
  const ProbeKind kind =
      classify_probe_kind(config->provider, model, config->base_url, config->compat, settings_.openai_origin);
  ProviderHealthCheckResponse result;
  if (kind == ProbeKind::Chat) {
    result = co_await run_probe(provider, std::move(*config));
  } else {
    result = co_await run_direct_probe(provider, *config, kind);
  }
  log_health_check_result(result);
  co_return result;
}

// Sends one request without the engine. Each way out returns a response: healthy() for a 2xx
// status, fail() for the rest.
asio::awaitable<ProviderHealthCheckResponse> ProviderHealthCheckService::run_direct_probe(
    const db::Provider& provider, const MirbexResolvedConfig& config, ProbeKind kind) const {
  // A monotonic clock, so an adjustment of the system time during the probe does not distort the
  // measured duration.
  const auto started = std::chrono::steady_clock::now();
  common::log_event(*logger(), spdlog::level::info, "Provider health check started (direct probe)",
                    {{"provider_id", provider.id},
                     {"platform", provider.platform},
                     {"model", config.model},
                     {"probe_kind", std::string(probe_kind_name(kind))}});
  auto fail = [&](std::string message) {
    return unhealthy_response(provider.id, provider.platform, config.model,
                              std::chrono::steady_clock::now() - started, std::move(message), std::nullopt);
  };
  if (!http_) co_return fail("Connection error: no HTTP client");

  const std::string_view endpoint = kind == ProbeKind::Embedding   ? "embeddings"
                                    : kind == ProbeKind::ModelInfo ? "models"
                                                                   : "responses";
  // classify_probe_kind() already yields Chat when no sibling exists, so for a kind chosen there
  // this succeeds; the test below keeps the dereference valid for other callers.
  auto sibling = sibling_endpoint(config.base_url, config.compat, endpoint, settings_.openai_origin);
  if (!sibling) co_return fail("Connection error: cannot derive " + std::string(endpoint) + " endpoint");

  http::ClientRequest request;
  request.total_timeout = settings_.probe_limit;
  request.connect_timeout = settings_.probe_limit;
  request.idle_timeout = settings_.probe_limit;
  request.headers.set("authorization", "Bearer " + config.api_key);
  if (kind == ProbeKind::ModelInfo) {
    request.method = "GET";
    // The model id is escaped: the request carries the provider's key, and an
    // id with "/", "?", "#" or ".." must not point it at another resource.
    request.url = *sibling + "/" + percent_encode_segment(config.model);
  } else {
    request.method = "POST";
    request.url = *sibling;
    request.headers.set("content-type", "application/json");
    Json body =
        kind == ProbeKind::Embedding
            ? Json{{"model", config.model}, {"input", "ping"}}
            : Json{{"model", config.model}, {"input", "Reply with exactly OK."}, {"max_output_tokens", 16}};
    request.body = body.dump();
  }
  std::expected<http::ClientResponse, http::ClientError> sent = std::unexpected(http::ClientError{});
  sent = co_await http_->send(std::move(request));
  if (!sent) co_return fail("Connection error: " + sent.error().message);
  const int status = sent->status();
  // The status alone decides: a 2xx reply counts as healthy without its body being read or parsed.
  if (status >= 200 && status <= 299)
    co_return healthy(provider, config.model, std::chrono::steady_clock::now() - started);
  // Only the first 600 bytes are kept: reading stops there.
  std::string text;
  for (;;) {
    std::expected<std::string, http::ClientError> chunk = std::string();
    chunk = co_await sent->next_chunk();
    // An empty chunk marks the end of the body. A read error ends the loop the same way, and the
    // text received so far is still reported with the status.
    if (!chunk || chunk->empty()) break;
    text += *chunk;
    // The four spare bytes leave room for one whole UTF-8 character past the limit, so a character
    // cut off at the end of the read text lies beyond the part that is shown.
    if (text.size() > kProviderErrorBodyLimit + 4) break;
  }
  // The loop may stop with part of the body unread, so the response is cancelled instead of
  // drained.
  sent->cancel();
  const std::string lossy = common::text::utf8_lossy(text);
  const std::string_view shown = common::text::utf8_prefix(lossy, kProviderErrorBodyLimit);
  // The "API error <status>" wording is what the two parsers look for. A 401 becomes "Provider
  // error: API error 401: ...", which gives http_status 401 and, unless the body holds a phrase of
  // an earlier group, the kind Unauthorized.
  co_return fail("Provider error: API error " + std::to_string(status) + ": " + std::string(shown));
}

// Owns its config, unlike run_direct_probe(). The values are copied, not moved, into the engine's
// arguments because fail() and the final healthy() still read resolved.model.
asio::awaitable<ProviderHealthCheckResponse> ProviderHealthCheckService::run_probe(
    const db::Provider& provider, MirbexResolvedConfig resolved) const {
  const auto started = std::chrono::steady_clock::now();
  common::log_event(
      *logger(), spdlog::level::info, "Provider health check started",
      {{"provider_id", provider.id}, {"platform", provider.platform}, {"model", resolved.model}});
  auto fail = [&](std::string message, std::optional<std::string> stage = std::nullopt) {
    return unhealthy_response(provider.id, provider.platform, resolved.model,
                              std::chrono::steady_clock::now() - started, std::move(message),
                              std::move(stage));
  };
  auto bootstrap_failed = [&](const AgentError& error) {
    return fail("Built-in agent probe bootstrap failed: " + error.to_string());
  };

  // The probe runs in an empty folder of its own, never in the data folder.
  ScratchFolder scratch;
  if (scratch.path().empty())
    co_return bootstrap_failed(AgentError::internal("cannot create a temporary working folder"));
  const std::string working_dir = common::text::utf8_lossy(scratch.path().string());

  engine_config::CliArgs args;
  args.provider = resolved.provider;
  // An empty key is left unset instead of being passed on as an empty string.
  if (!resolved.api_key.empty()) args.api_key = resolved.api_key;
  args.base_url = resolved.base_url;
  args.model = resolved.model;
  args.system_prompt = resolved.system_prompt;
  args.max_turns = 1;
  args.max_tokens = 16;
  args.project_dir = working_dir;
  args.skip_project_config = true;
  auto config = engine_config::Config::resolve(args);
  if (!config)
    co_return bootstrap_failed(AgentError::internal("Config resolve failed: " + config.error().message));
  // The Bedrock settings and compat overrides are applied to the resolved config, as args carries
  // neither. Only overrides that are present replace the resolved ones; an api_path that is
  // present but empty is carried over too.
  config->bedrock = resolved.bedrock;
  if (resolved.compat.max_tokens_field) config->compat.max_tokens_field = resolved.compat.max_tokens_field;
  if (resolved.compat.api_path) config->compat.api_path = resolved.compat.api_path;
  config->mcp.servers.clear();
  config->file_cache.enabled = false;
  // No session files, hooks or plan-mode tools; with no tools registered a
  // tool call the model makes anyway is answered "Unknown tool" without
  // asking anyone.
  config->session.enabled = false;
  config->hooks = engine_config::HooksConfig{};
  config->plan.enabled = false;
  config->tools.auto_approve = true;
  if (!http_) co_return bootstrap_failed(AgentError::internal("no HTTP client"));
  auto llm = engine_providers::create_provider(*config, http_);
  if (!llm) co_return bootstrap_failed(AgentError::internal("no provider client for this configuration"));
  // The engine is declared after scratch, so it is destroyed first and the working folder is
  // removed only once the engine is gone.
  auto engine = engine_agent::AgentEngine::new_with_provider(
      llm, std::move(*config), engine_tools::ToolRegistry{}, std::make_shared<engine_agent::NullSink>(),
      scratch.path());

  auto running = engine.run("Reply with exactly OK.", "provider-health-check");
  std::optional<engine_agent::RunResult> outcome;
  // An empty outcome means the limit passed before the run ended; a run that ended, well or badly,
  // gives a value whose own state is checked afterwards.
  outcome = co_await common::async::result_within(nullptr, settings_.probe_limit, std::move(running));
  if (!outcome) {
    // Whole seconds, rounded down: a limit of 2500 ms is reported as "2s".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(settings_.probe_limit).count();
    co_return fail("Health check timeout (" + std::to_string(secs) + "s)", std::string("engine_run"));
  }
  auto& run = *outcome;
  // No stage is passed, so the kind comes from the engine's error text. A run without an error is
  // healthy whatever the model replied; the text is not compared with "OK".
  if (!run) co_return fail(run.error().display());
  co_return healthy(provider, resolved.model, std::chrono::steady_clock::now() - started);
}

}  // namespace mirbex::ai_agent
