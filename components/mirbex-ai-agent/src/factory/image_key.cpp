/*
 * Decides whether a launch of the image generation server gets the provider's key in its
 * environment, and edits that environment to match. The two apply functions pick the server named
 * kImageServerName from their own kind of list, ask verdict() about its command, arguments and
 * env, and then set, clear or leave the usage variables and the key. verdict() compares the launch
 * with the stored server before it looks at a provider, and decrypts the key last. A withheld key
 * is logged with its reason and does not stop the launch.
 */
#include "mirbex/ai_agent/factory/image_key.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace mirbex::ai_agent::factory {

namespace asio = boost::asio;

// The texts are string literals, so the returned view stays valid for the whole run. A value
// outside the enumerators gives an empty text.
std::string_view reason_text(WithholdReason reason) {
  switch (reason) {
    case WithholdReason::NoStoredServer:
      return "no stored builtin server of that name";
    case WithholdReason::StoredServerUnreadable:
      return "stored server could not be read";
    case WithholdReason::StoredServerOff:
      return "stored server is switched off";
    case WithholdReason::LaunchDiffers:
      return "command or arguments differ from the stored server";
    case WithholdReason::NoProviderNamed:
      return "env names no provider";
    case WithholdReason::ProviderMissing:
      return "provider does not exist";
    case WithholdReason::ProviderUnreadable:
      return "provider could not be read";
    case WithholdReason::PlatformDiffers:
      return "env platform differs from the provider";
    case WithholdReason::BaseUrlDiffers:
      return "env base URL differs from the provider";
    case WithholdReason::KeyUnopenable:
      return "provider key could not be decrypted";
    case WithholdReason::NoKey:
      return "provider has no key";
  }
  return "";
}

namespace {

// Whether the launch is exactly the stored server's: its command resolved as
// agent launches resolve theirs, then its string arguments.
asio::awaitable<bool> launch_matches_stored(const db::McpServerRow& row, const std::string& command,
                                            const std::vector<std::string>& args) {
  // Only a stdio row has a command to compare. Another transport, a config that is not a JSON
  // object, and a command that is missing or not a string all count as a launch that differs.
  if (row.transport_type != "stdio") co_return false;
  const auto config = common::json::parse(row.transport_config);
  if (!config || !config->is_object()) co_return false;
  const auto stored_command = config->find("command");
  if (stored_command == config->end() || !stored_command->is_string()) co_return false;
  std::expected<runtime::ResolvedCommand, runtime::node_runtime::NodeRuntimeError> resolved =
      std::unexpected(runtime::node_runtime::NodeRuntimeError{});
  resolved = co_await runtime::node_runtime::ensure_runtime_command(stored_command->get<std::string>());
  if (!resolved) co_return false;
  // Resolving may add arguments of its own, and those come before the stored ones. With resolved
  // arguments [a] and stored arguments [b, c], the launch must carry exactly [a, b, c]; the same
  // elements in another order do not match.
  std::vector<std::string> stored_args;
  for (const auto& arg : resolved->args) stored_args.push_back(common::text::utf8_lossy(arg));
  // An element that is not a string is skipped and does not fail the match. A missing "args", or
  // one that is not an array, counts as no stored arguments.
  if (const auto it = config->find("args"); it != config->end() && it->is_array())
    for (const auto& arg : *it)
      if (arg.is_string()) stored_args.push_back(arg.get<std::string>());
  co_return command == common::text::utf8_lossy(resolved->program) && args == stored_args;
}

// Null means the variable is absent, which callers can tell from one set to an empty text. The
// pointer leads into the map, so it holds only while the map lives and keeps that entry.
const std::string* env_value(const std::map<std::string, std::string>& env, const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

bool is_usage_var(std::string_view name) {
  return std::find(std::begin(kImageUsageVars), std::end(kImageUsageVars), name) != std::end(kImageUsageVars);
}

}  // namespace

// The first check that fails names the reason, so their order decides what is logged and, through
// usage_env, whether the usage variables are set. The arguments come by value and so stay alive
// across the awaits.
asio::awaitable<ImageKeyVerdict> ImageKeySource::verdict(std::string command, std::vector<std::string> args,
                                                         std::map<std::string, std::string> env) const {
  using R = WithholdReason;
  if (!servers_) co_return ImageKeyVerdict::withhold(R::NoStoredServer);
  std::expected<std::optional<db::McpServerRow>, db::DbError> row = std::optional<db::McpServerRow>{};
  row = co_await servers_->find_by_name(std::string(kImageServerName));
  // There are two layers to unwrap: the outer one is empty when the database failed, the inner one
  // when the lookup worked but found no row. The provider lookup below has the same shape.
  if (!row) co_return ImageKeyVerdict::withhold(R::StoredServerUnreadable);
  if (!*row) co_return ImageKeyVerdict::withhold(R::NoStoredServer);
  // This comes before the enabled check, so a row that is not builtin gives NotBuiltin even when
  // it is switched off, and the callers then leave the env alone.
  if (!(*row)->builtin) co_return ImageKeyVerdict::not_builtin();
  if (!(*row)->enabled) co_return ImageKeyVerdict::withhold(R::StoredServerOff);
  bool same = false;
  same = co_await launch_matches_stored(**row, command, args);
  // Past this point the launch is known to be the stored server's own. usage_env relies on that
  // when it sets the usage variables although a later check withheld the key.
  if (!same) co_return ImageKeyVerdict::withhold(R::LaunchDiffers);

  const std::string* provider_id = env_value(env, "MIRBEX_IMG_PROVIDER_ID");
  if (provider_id == nullptr) co_return ImageKeyVerdict::withhold(R::NoProviderNamed);
  if (!providers_) co_return ImageKeyVerdict::withhold(R::ProviderUnreadable);
  std::expected<std::optional<db::Provider>, db::DbError> provider = std::optional<db::Provider>{};
  provider = co_await providers_->find_by_id(*provider_id);
  if (!provider) co_return ImageKeyVerdict::withhold(R::ProviderUnreadable);
  if (!*provider) co_return ImageKeyVerdict::withhold(R::ProviderMissing);
  const std::string* platform = env_value(env, "MIRBEX_IMG_PLATFORM");
  if (platform == nullptr || *platform != (*provider)->platform)
    co_return ImageKeyVerdict::withhold(R::PlatformDiffers);
  const std::string* base_url = env_value(env, "MIRBEX_IMG_BASE_URL");
  // A missing base URL counts as empty and so matches a provider whose stored one is empty; a
  // missing platform gets no such allowance above. The texts are compared exactly, so a trailing
  // slash on one side alone is a difference.
  if ((base_url != nullptr ? *base_url : std::string()) != (*provider)->base_url)
    co_return ImageKeyVerdict::withhold(R::BaseUrlDiffers);
  auto key = common::decrypt_string((*provider)->api_key_encrypted, data_key_);
  if (!key) co_return ImageKeyVerdict::withhold(R::KeyUnopenable);
  // A key that decrypts to nothing but white space is treated as no key, so a grant never carries
  // a blank one.
  if (common::is_blank(*key)) co_return ImageKeyVerdict::withhold(R::NoKey);
  co_return ImageKeyVerdict::grant(std::move(*key));
}

UsageEnvChange ImageKeySource::usage_env(const ImageKeyVerdict& verdict) {
  switch (verdict.kind) {
    case ImageKeyVerdict::Kind::Grant:
      return UsageEnvChange::Set;
    case ImageKeyVerdict::Kind::NotBuiltin:
      return UsageEnvChange::Leave;
    case ImageKeyVerdict::Kind::Withhold:
      // The comparison goes by the declaration order of WithholdReason: a reason declared before
      // NoProviderNamed clears the usage variables, while NoProviderNamed and those after it set
      // them. A new reason must be declared on the side whose effect it needs.
      return verdict.reason >= WithholdReason::NoProviderNamed ? UsageEnvChange::Set : UsageEnvChange::Clear;
  }
  return UsageEnvChange::Leave;
}

// The values pair with kImageUsageVars by position: record URL on the loopback interface, token,
// conversation id. A change to the order of that array must be made here too.
std::vector<EnvPair> ImageKeySource::usage_vars(std::string_view conversation_id) const {
  return {{std::string(kImageUsageVars[0]),
           fmt::format("http://127.0.0.1:{}/api/token-usage/record", usage_port_)},
          {std::string(kImageUsageVars[1]), usage_token_},
          {std::string(kImageUsageVars[2]), std::string(conversation_id)}};
}

void warn_withheld(std::string_view conversation_id, WithholdReason reason) {
  common::log_event(*logger(), spdlog::level::warn,
                    "image_key: image generation server launched without a provider key",
                    {{"conversation_id", conversation_id}, {"reason", reason_text(reason)}});
}

// The source and the list are references used across awaits, so the caller must keep both alive,
// and the list unchanged, until this ends.
asio::awaitable<void> apply_to_acp_servers(const ImageKeySource& source, std::vector<AcpMcpServer>& servers,
                                           std::string conversation_id) {
  for (auto& server : servers) {
    if (server.kind != AcpMcpServer::Kind::Stdio || server.name != kImageServerName) continue;
    std::map<std::string, std::string> env;
    // A name that occurs twice keeps its last value in this map. The map only feeds the verdict;
    // server.env stays a list of pairs and is edited separately below.
    for (const auto& [name, value] : server.env) env.insert_or_assign(name, value);
    ImageKeyVerdict verdict;
    verdict = co_await source.verdict(server.command, server.args, std::move(env));
    const auto change = ImageKeySource::usage_env(verdict);
    // The env is a list, so adding a variable does not replace an older one of that name. The old
    // usage variables are erased first, for Set as well as Clear, which leaves one of each at
    // most.
    if (change != UsageEnvChange::Leave)
      std::erase_if(server.env, [](const EnvPair& pair) { return is_usage_var(pair.first); });
    if (change == UsageEnvChange::Set)
      for (auto& pair : source.usage_vars(conversation_id)) server.env.push_back(std::move(pair));
    if (verdict.kind == ImageKeyVerdict::Kind::NotBuiltin) continue;
    // A key already in the env goes in both remaining cases: after a grant the list holds just the
    // new one, and after a withheld verdict it holds none.
    std::erase_if(server.env, [](const EnvPair& pair) { return pair.first == kImageKeyVar; });
    if (verdict.kind == ImageKeyVerdict::Kind::Grant)
      server.env.emplace_back(std::string(kImageKeyVar), std::move(verdict.key));
    else
      warn_withheld(conversation_id, verdict.reason);
  }
}

asio::awaitable<void> apply_to_engine_servers(const ImageKeySource& source,
                                              std::map<std::string, engine_config::McpServerConfig>& servers,
                                              std::string conversation_id) {
  const auto it = servers.find(std::string(kImageServerName));
  if (it == servers.end() || it->second.transport != engine_config::TransportType::Stdio) co_return;
  auto& server = it->second;
  // Gives the verdict and the edits below a map to work on. A server that had no env ends with an
  // empty map if nothing is added.
  if (!server.env) server.env.emplace();
  ImageKeyVerdict verdict;
  // The env is copied into the call, not moved, because it is edited afterwards. A missing command
  // is passed on as an empty text.
  verdict = co_await source.verdict(server.command.value_or(""),
                                    server.args.value_or(std::vector<std::string>{}), *server.env);
  auto& env = *server.env;
  switch (ImageKeySource::usage_env(verdict)) {
    case UsageEnvChange::Set:
      for (auto& [name, value] : source.usage_vars(conversation_id))
        env.insert_or_assign(name, std::move(value));
      break;
    case UsageEnvChange::Clear:
      for (const auto name : kImageUsageVars) env.erase(std::string(name));
      break;
    case UsageEnvChange::Leave:
      break;
  }
  // NotBuiltin takes neither branch, so a key that was already in the env of such a server stays
  // as it is.
  if (verdict.kind == ImageKeyVerdict::Kind::Grant) {
    env.insert_or_assign(std::string(kImageKeyVar), std::move(verdict.key));
  } else if (verdict.kind == ImageKeyVerdict::Kind::Withhold) {
    env.erase(std::string(kImageKeyVar));
    warn_withheld(conversation_id, verdict.reason);
  }
}

}  // namespace mirbex::ai_agent::factory
