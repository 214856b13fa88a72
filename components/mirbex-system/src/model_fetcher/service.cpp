// The model fetch service: stored providers, unsaved configurations with
// their masks put back, and the base-URL auto-fix.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/every_one.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/system/model_fetcher.hpp"
#include "mirbex/system/provider.hpp"
#include "outbound.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {

struct CandidateOutcome {
  std::optional<std::vector<ModelInfo>> models;  // none: the candidate failed
};

asio::awaitable<CandidateOutcome> probe_candidate(std::shared_ptr<http::HttpClient> client,
                                                  std::string candidate, std::string api_key) {
  auto listed =
      co_await fetchers::fetch_openai_compatible(std::move(client), std::move(candidate), std::move(api_key));
  if (!listed) co_return CandidateOutcome{};
  co_return CandidateOutcome{std::move(*listed)};
}

// Ends the group at the first candidate that answered with a list.
struct FirstList {
  asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                       const CandidateOutcome& outcome) const {
    return !failure && outcome.models ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

SystemResult<> validate_anonymous_request(const FetchModelsAnonymousRequest& request) {
  if (common::is_blank(request.platform))
    return std::unexpected(SystemError::BadRequest("platform is required"));
  if (request.platform == "bedrock") return {};
  if (common::is_blank(request.base_url)) return std::unexpected(SystemError::Required("base_url"));
  if (common::is_blank(request.api_key.reveal())) return std::unexpected(SystemError::Required("api_key"));
  return probe_bounds(request.base_url, request.api_key.reveal());
}

ModelFetchService::ModelFetchService(std::shared_ptr<const db::IProviderRepository> repository,
                                     const common::DataKey& data_key,
                                     std::shared_ptr<const ProviderService> providers,
                                     std::shared_ptr<http::HttpClient> client, const AwsSettings& aws)
    : repository_(std::move(repository)),
      data_key_(data_key),
      providers_(std::move(providers)),
      client_(std::move(client)),
      aws_(aws) {}

ModelFetchService::~ModelFetchService() = default;

asio::awaitable<std::optional<FetchModelsResponse>> ModelFetchService::try_fix_url(
    std::string base_url, std::string api_key) const {
  const auto candidates = fetchers::fix_candidates(base_url);
  model_fetcher_logger()->debug("Starting URL auto-fix probe base_url={} candidate_count={}",
                                outbound::trim_slashes(base_url), candidates.size());
  const auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, probe_candidate(client_, {}, {}), asio::deferred));
  std::vector<Operation> probes;
  probes.reserve(candidates.size());
  for (const auto& candidate : candidates)
    probes.push_back(asio::co_spawn(executor, probe_candidate(client_, candidate, api_key), asio::deferred));
  const FirstList first;  // named before the await: GCC 12 rule 1 (task.hpp)
  auto [order, failures, outcomes] = co_await common::async::every_one(std::move(probes), first);
  for (const std::size_t i : order) {
    if (failures[i] || !outcomes[i].models) continue;
    model_fetcher_logger()->debug("URL auto-fix succeeded fixed_url={}", candidates[i]);
    co_return FetchModelsResponse{std::move(*outcomes[i].models), candidates[i]};
  }
  co_return std::nullopt;
}

asio::awaitable<SystemResult<FetchModelsResponse>> ModelFetchService::fetch_with_config(
    FetchConfig config) const {
  const std::string platform = config.platform;
  const std::string base_url = config.base_url;
  const std::string api_key = config.api_key;
  const bool try_fix = config.try_fix;
  auto first = co_await fetchers::fetch_for_platform(client_, std::move(config), aws_);
  if (first) co_return FetchModelsResponse{std::move(*first), std::nullopt};
  if (!try_fix || !fetchers::may_fix(platform) || !client_)
    co_return std::unexpected(std::move(first.error()));
  auto fixed = co_await try_fix_url(base_url, api_key);
  if (fixed) co_return std::move(*fixed);
  co_return std::unexpected(std::move(first.error()));
}

asio::awaitable<SystemResult<FetchConfig>> ModelFetchService::load_provider_config(std::string id) const {
  auto row = co_await repository_->find_by_id(id);
  if (!row) co_return std::unexpected(SystemError::from(row.error()));
  if (!*row) co_return std::unexpected(SystemError::NotFound("Provider " + id + " not found"));
  db::Provider& provider = **row;
  FetchConfig config;
  config.platform = provider.platform;
  config.base_url = provider.base_url;
  const bool bedrock = provider.platform == "bedrock";
  // A Bedrock provider lists through its Bedrock settings: its key is not
  // needed, and one that cannot be opened does not stop it.
  auto key = common::decrypt_string(provider.api_key_encrypted, data_key_);
  if (!key && !bedrock) co_return std::unexpected(SystemError::from(key.error()));
  if (key) config.api_key = std::move(*key);
  if (!bedrock && common::is_blank(config.api_key))
    co_return std::unexpected(SystemError::BadRequest("API key is empty"));
  auto settings = deserialize_opt<BedrockConfig>(provider.bedrock_config, "bedrock_config");
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  config.bedrock_config = std::move(*settings);
  co_return config;
}

asio::awaitable<SystemResult<FetchModelsResponse>> ModelFetchService::fetch_models(std::string id,
                                                                                   bool try_fix) const {
  auto config = co_await load_provider_config(std::move(id));
  if (!config) co_return std::unexpected(std::move(config.error()));
  config->try_fix = try_fix;
  co_return co_await fetch_with_config(std::move(*config));
}

asio::awaitable<SystemResult<FetchModelsResponse>> ModelFetchService::fetch_models_anonymous(
    FetchModelsAnonymousRequest request) const {
  if (request.provider_id) {
    std::string key = request.api_key.reveal();
    const std::optional<std::string> platform = request.platform;
    auto restored = co_await providers_->with_stored_credentials(*request.provider_id, request.base_url, key,
                                                                 platform, &request.bedrock_config);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    request.api_key = api_types::SecretText(std::move(key));
  }
  if (auto valid = validate_anonymous_request(request); !valid)
    co_return std::unexpected(std::move(valid.error()));
  FetchConfig config{std::move(request.platform), std::move(request.base_url), request.api_key.reveal(),
                     std::move(request.bedrock_config), request.try_fix};
  co_return co_await fetch_with_config(std::move(config));
}

}  // namespace mirbex::system
