/*
 * Keeps an in-memory catalogue of agents read from the agent_metadata rows and works out which of
 * them can be started on this machine. hydrate decodes the rows into a new map and swaps it in;
 * the probe for commands runs at once, or later when the search path or the start-up is not ready.
 * Lookups and lists first run a probe that is still owed, then copy entries out under a shared
 * lock. Handshake and sign-in reports come through a bounded channel to one consumer task, which
 * writes them to the repository. mutex_ guards the map and is not held across a co_await.
 */
#include "mirbex/ai_agent/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/constants.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/runtime/acp_tool/types.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;
namespace ad = api_types::agent_discovery;

namespace {

using CatalogChannel = protocol::Channel<CatalogSyncMessage>;

// Joins several lambdas into one callable, so that std::visit picks the call operator by the type
// the variant holds. A new reason type with no matching lambda fails to compile rather than going
// untexted.
template <class... Ts>
struct ReasonText : Ts... {
  using Ts::operator()...;
};
// Spelled out: clang before 17 does not deduce an aggregate's arguments.
template <class... Ts>
ReasonText(Ts...) -> ReasonText<Ts...>;

// Wraps one concrete reason type in the variant and then in UnavailableReason, so the probes below
// can name just the reason.
template <class V>
UnavailableReason unavailable(V value) {
  return UnavailableReason{AgentUnavailableReason(std::move(value))};
}

std::string_view catalog_source_name(ad::AgentSource source) {
  // There is no default case; a value outside the four listed falls through to the last return and
  // is logged as Custom.
  switch (source) {
    case ad::AgentSource::Internal:
      return "Internal";
    case ad::AgentSource::Builtin:
      return "Builtin";
    case ad::AgentSource::Extension:
      return "Extension";
    case ad::AgentSource::Custom:
      return "Custom";
  }
  return "Custom";
}

bool catalog_available_rule(const AgentMetadata& entry, bool resolved) {
  // An enabled Internal agent with no command counts as available although its probe ends in
  // ReasonNoCommand, since it has nothing to spawn. A command that is present but empty does not
  // match this exception, because only the optional itself is tested.
  return resolved || (entry.enabled && !entry.command && entry.agent_source == ad::AgentSource::Internal);
}

// Probes the entry as it stands and stores the outcome in it.
std::optional<UnavailableReason> probe_into(AgentMetadata& entry) {
  auto probed = probe_resolved_command(entry);
  std::optional<UnavailableReason> why;
  if (probed) {
    entry.resolved_path = std::move(*probed);
  } else {
    // Drops the path of an earlier probe; without this a refresh would leave an entry whose
    // command has gone with its old path, and the rule below would be fed a stale result.
    entry.resolved_path.reset();
    why = std::move(probed.error());
  }
  // Needs resolved_path already updated. The reason is returned even when the rule makes the entry
  // available, so callers have to look at available before they use it.
  entry.available = catalog_available_rule(entry, entry.resolved_path.has_value());
  return why;
}

// A typed JSON column: none for NULL or text that does not read as T.
template <class T>
std::optional<T> decode_json_field(const std::optional<std::string>& text, std::string_view field) {
  // NULL is an ordinary absent value and gives no log line; only text that is present and
  // unreadable is warned about.
  if (!text) return std::nullopt;
  auto read = common::record::read_text<T>(*text);
  if (!read) {
    common::log_event(*registry_logger(), spdlog::level::warn, "agent_metadata: failed to decode JSON column",
                      {{"field", field}, {"error", read.error().message}});
    return std::nullopt;
  }
  return std::move(*read);
}

// Reads the column text as a JSON string value, so a column must hold the same spelling that the
// enum has in JSON. An unknown spelling gives nullopt, and decode_row then drops the row.
template <class E>
std::optional<E> read_catalog_enum(const std::string& name) {
  auto read = common::record::read_json<E>(Json(name));
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

// ---- probing ----

std::string UnavailableReason::to_string() const {
  // The visitor has one lambda for each reason; those with a payload put the missing name into the
  // text, which ends up in the log line of log_probe_result.
  return std::visit(ReasonText{
                        [](const ad::ReasonDisabled&) { return std::string("row disabled by user"); },
                        [](const ad::ReasonNoCommand&) { return std::string("no spawn command configured"); },
                        [](const ad::ReasonBridgeMissing& r) {
                          return fmt::format("bridge binary `{}` not on $PATH", r.bridge);
                        },
                        [](const ad::ReasonPrimaryMissing& r) {
                          return fmt::format("primary binary `{}` not on $PATH", r.binary);
                        },
                        [](const ad::ReasonCommandMissing& r) {
                          return fmt::format("spawn command `{}` not on $PATH", r.command);
                        },
                        [](const ad::ReasonManagedRuntimeUnavailable& r) {
                          return fmt::format("managed `{}` unavailable: {}", r.resource, r.detail);
                        },
                    },
                    value);
}

// Gives what a command resolves to, or nullopt if it cannot be found. The result is not always a
// file path: a Node tool command comes back as its own name.
std::optional<std::string> probe_command_candidate(std::string_view command) {
  namespace nr = runtime::node_runtime;
  auto probe = nr::probe_runtime_command(command);
  if (auto* path = std::get_if<nr::ExplicitPath>(&probe)) {
    std::error_code ec;
    // The error_code overload keeps a failing file system call from throwing; such a failure
    // counts as a missing file.
    if (std::filesystem::exists(path->path, ec) && !ec) return path->path.string();
    return std::nullopt;
  }
  if (auto* tool = std::get_if<nr::NodeToolCommand>(&probe)) {
    // A Node tool is not searched for on the path. It counts as found whenever the managed Node
    // runtime supports this machine.
    if (nr::managed::probe_support().supported) return tool->command;
    return std::nullopt;
  }
  return runtime::resolver::resolve_command_path(std::get<nr::PathLookup>(probe).name);
}

// Checks in a fixed order and reports the first failure, so a disabled entry with a missing binary
// is reported as disabled. It changes nothing in the entry; probe_into stores the outcome.
std::expected<std::string, UnavailableReason> probe_resolved_command(const AgentMetadata& entry) {
  if (!entry.enabled) return std::unexpected(unavailable(ad::ReasonDisabled{}));
  const auto& info = entry.agent_source_info;
  // These two builtin backends run through a managed tool, so their own command is never looked at
  // here. Node is checked before the tool, and the agent's own binary last.
  if (entry.agent_source == ad::AgentSource::Builtin && entry.backend &&
      (*entry.backend == "claude" || *entry.backend == "codex")) {
    namespace acp_tool = runtime::acp_tool_runtime;
    const bool claude = *entry.backend == "claude";
    const std::string tool_name = claude ? "claude-agent-acp" : "codex-acp";
    auto node = runtime::node_runtime::managed::probe_support();
    if (!node.supported)
      return std::unexpected(unavailable(ad::ReasonManagedRuntimeUnavailable{"node", node.message}));
    auto tool = acp_tool::probe_managed_acp_tool_supported(claude ? acp_tool::ManagedAcpTool::ClaudeAcp
                                                                  : acp_tool::ManagedAcpTool::CodexAcp);
    if (!tool.supported)
      return std::unexpected(unavailable(ad::ReasonManagedRuntimeUnavailable{tool_name, tool.detail}));
    if (info.binary_name && !probe_command_candidate(*info.binary_name))
      return std::unexpected(unavailable(ad::ReasonPrimaryMissing{*info.binary_name}));
    // The resolved value is the tool's name, not a location on disk; probe_into stores it in
    // resolved_path all the same.
    return tool_name;
  }
  if (!entry.command || entry.command->empty()) return std::unexpected(unavailable(ad::ReasonNoCommand{}));
  const std::string& command = *entry.command;
  // A bridge equal to the command is skipped, since the last step probes the command anyway. With
  // bridge `a` and command `b`, `a` is probed here and its absence is reported as a missing
  // bridge.
  if (info.bridge_binary && *info.bridge_binary != command && !probe_command_candidate(*info.bridge_binary))
    return std::unexpected(unavailable(ad::ReasonBridgeMissing{*info.bridge_binary}));
  // Probes the primary binary only if it is neither the command nor the bridge, so one name is not
  // looked up twice. With bridge and binary both `a` and command `b`, the step above has already
  // found `a`.
  if (info.binary_name && *info.binary_name != command && info.binary_name != info.bridge_binary &&
      !probe_command_candidate(*info.binary_name))
    return std::unexpected(unavailable(ad::ReasonPrimaryMissing{*info.binary_name}));
  if (auto found = probe_command_candidate(command)) return std::move(*found);
  return std::unexpected(unavailable(ad::ReasonCommandMissing{command}));
}

// Takes an entry whose availability has just been probed. An entry decoded without a probe has no
// reason and would, if unavailable, end in the warning branch, which is why hydrate calls this
// only when it has probed.
void log_probe_result(const AgentMetadata& entry, const std::optional<UnavailableReason>& why) {
  const std::string_view backend = entry.backend ? std::string_view(*entry.backend) : "-";
  const std::string_view command = entry.command ? std::string_view(*entry.command) : "-";
  const std::string_view source = catalog_source_name(entry.agent_source);
  auto& log = *registry_logger();
  if (entry.available) {
    // An available entry without a path is one let through by the Internal exception in
    // catalog_available_rule.
    const std::string_view resolved =
        entry.resolved_path ? std::string_view(*entry.resolved_path) : "<internal>";
    common::log_event(log, spdlog::level::debug, "agent   available",
                      {{"id", entry.id},
                       {"name", entry.name},
                       {"backend", backend},
                       {"source", source},
                       {"command", command},
                       {"resolved", resolved}});
  } else if (why) {
    const std::string text = why->to_string();
    common::log_event(log, spdlog::level::info, "agent unavailable",
                      {{"id", entry.id},
                       {"name", entry.name},
                       {"backend", backend},
                       {"source", source},
                       {"command", command},
                       {"reason", text}});
  } else {
    common::log_event(log, spdlog::level::warn,
                      "agent marked unavailable without a probe reason — registry invariant violated",
                      {{"id", entry.id}, {"name", entry.name}, {"backend", backend}, {"source", source}});
  }
}

// Keeps the log line short: 15 ids give the first 12 and then `(+3 more)`, while exactly 12 give
// no suffix. An empty list gives an empty string.
std::string summarize_unavailable_ids(const std::vector<std::string>& ids) {
  constexpr std::size_t kShown = 12;
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  if (ids.size() > kShown) out += fmt::format(", … (+{} more)", ids.size() - kShown);
  return out;
}

void log_availability_summary(const std::unordered_map<std::string, AgentMetadata>& agents,
                              std::string_view message) {
  std::vector<std::string> unavailable;
  std::size_t available = 0;
  // The map has no fixed order, so which ids make it into the shortened list can differ between
  // runs.
  for (const auto& [id, entry] : agents) {
    if (entry.available)
      ++available;
    else
      unavailable.push_back(id);
  }
  const std::string ids = summarize_unavailable_ids(unavailable);
  common::log_event(*registry_logger(), spdlog::level::info, message,
                    {{"total", agents.size()},
                     {"available", available},
                     {"unavailable", agents.size() - available},
                     {"unavailable_ids", ids}});
}

// ---- decoding ----

std::optional<Json> parse_json(const std::optional<std::string>& text, std::string_view field) {
  // The untyped counterpart of decode_json_field: NULL and unparsable text both come back as
  // nullopt, and only the second is logged.
  if (!text) return std::nullopt;
  auto parsed = common::json::parse(*text);
  if (!parsed) {
    common::log_event(*registry_logger(), spdlog::level::warn, "agent_metadata: failed to parse JSON",
                      {{"field", field}, {"error", parsed.error()}});
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Turns a database row into a catalogue entry, with the reason if the probe failed. An unknown
// agent type or source drops the whole row, while a bad JSON column costs only that field, which
// falls back to its default or stays empty.
std::optional<std::pair<AgentMetadata, std::optional<UnavailableReason>>> decode_row(
    db::AgentMetadataRow row, bool probe) {
  auto type = read_catalog_enum<common::AgentType>(row.agent_type);
  auto source = read_catalog_enum<ad::AgentSource>(row.agent_source);
  if (!type || !source) return std::nullopt;

  AgentMetadata entry;
  entry.agent_type = *type;
  entry.agent_source = *source;
  entry.agent_source_info = decode_json_field<ad::AgentSourceInfo>(row.agent_source_info, "agent_source_info")
                                .value_or(ad::AgentSourceInfo{});
  entry.args =
      decode_json_field<std::vector<std::string>>(row.args, "args").value_or(std::vector<std::string>{});
  entry.env = decode_json_field<std::vector<ad::AgentEnvEntry>>(row.env, "env")
                  .value_or(std::vector<ad::AgentEnvEntry>{});
  entry.native_skills_dirs =
      decode_json_field<std::vector<std::string>>(row.native_skills_dirs, "native_skills_dirs");
  entry.behavior_policy = decode_json_field<ad::BehaviorPolicy>(row.behavior_policy, "behavior_policy")
                              .value_or(ad::BehaviorPolicy{});
  auto& hs = entry.handshake;
  hs.agent_capabilities = parse_json(row.agent_capabilities, "agent_capabilities");
  hs.auth_methods = parse_json(row.auth_methods, "auth_methods");
  hs.config_options = parse_json(row.config_options, "config_options");
  hs.available_modes = parse_json(row.available_modes, "available_modes");
  hs.available_models = parse_json(row.available_models, "available_models");
  hs.available_commands = parse_json(row.available_commands, "available_commands");
  // Reads row.backend, so it has to stay above the moves below; after them the backend would be a
  // moved-from string. Either the stored policy or the backend with its reported capabilities is
  // enough to make the agent team capable.
  entry.team_capable = entry.behavior_policy.supports_team ||
                       common::is_team_capable(row.backend.value_or(""), hs.agent_capabilities);
  entry.auth_failed = row.auth_failed_at.has_value();
  entry.name_i18n = parse_json(row.name_i18n, "name_i18n");
  entry.description_i18n = parse_json(row.description_i18n, "description_i18n");
  entry.id = std::move(row.id);
  entry.name = std::move(row.name);
  entry.icon = std::move(row.icon);
  entry.description = std::move(row.description);
  entry.backend = std::move(row.backend);
  entry.command = std::move(row.command);
  entry.yolo_id = std::move(row.yolo_id);
  entry.sort_order = row.sort_order;
  entry.enabled = row.enabled;

  // Without a probe only the Internal exception can make an entry available; the others read as
  // unavailable until probe_locked has run. This part comes last because the rule and the probe
  // read enabled, command and backend from the filled entry.
  if (!probe) {
    entry.available = catalog_available_rule(entry, false);
    return std::pair{std::move(entry), std::optional<UnavailableReason>()};
  }
  auto why = probe_into(entry);
  return std::pair{std::move(entry), std::move(why)};
}

// An absent value is a success that holds nullopt, not an error, so the caller must test both
// layers. An exception while writing the text becomes an internal error that names the field.
std::expected<std::optional<std::string>, AgentError> encode_optional(const std::optional<Json>& value,
                                                                      std::string_view field) {
  if (!value) return std::optional<std::string>();
  try {
    return std::optional<std::string>(common::json::to_text(*value));
  } catch (const std::exception& e) {
    return std::unexpected(AgentError::internal(fmt::format("encode {}: {}", field, e.what())));
  }
}

// Orders by sort_order and then by name: (1, `b`) comes before (2, `a`), and (1, `a`) before both.
bool catalogue_before(const AgentMetadata& a, const AgentMetadata& b) {
  if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
  return a.name < b.name;
}

void sort_catalogue(std::vector<AgentMetadata>& entries) {
  std::stable_sort(entries.begin(), entries.end(), catalogue_before);
}

// ---- reports ----

void CatalogSender::send(CatalogSyncMessage message) const {
  // Never waits for room, so a slow consumer cannot hold up the sender. The price is that a
  // message is dropped when the channel is full, and the caller is not told.
  switch (tx_.try_send(std::move(message))) {
    case CatalogChannel::Sender::TrySend::Sent:
      break;
    case CatalogChannel::Sender::TrySend::Full:
      registry_logger()->warn("Catalog sync channel full; dropping handshake update");
      break;
    case CatalogChannel::Sender::TrySend::Closed:
      registry_logger()->debug("Catalog sync channel closed; consumer already shut down");
      break;
  }
}

void CatalogSender::send_partial(std::string agent_id, AgentHandshake handshake) const {
  send(CatalogSyncMessage{CatalogSyncMessage::Handshake{
      std::move(agent_id), std::make_shared<AgentHandshake>(std::move(handshake))}});
}

namespace {

// The registry's own task: it holds the registry only while it applies a
// report, so the registry's end (which cancels it) can come.
asio::awaitable<void> catalog_consumer(CatalogChannel::Receiver rx, std::weak_ptr<AgentRegistry> weak) {
  std::optional<CatalogSyncMessage> next;
  for (;;) {
    next = co_await rx.recv();
    if (!next) break;
    // The strong reference lives for one pass of the loop, which keeps the registry alive over the
    // awaits below but not while the task waits in recv. Reports are applied one after another, in
    // the order they are received.
    const auto registry = weak.lock();
    if (!registry) break;
    if (auto* auth = std::get_if<CatalogSyncMessage::AuthOutcome>(&next->value)) {
      co_await registry->note_auth_outcome(auth->agent_id, auth->failed);
      continue;
    }
    auto& report = std::get<CatalogSyncMessage::Handshake>(next->value);
    std::expected<void, AgentError> applied;
    applied = co_await registry->apply_handshake_inner(report.agent_id, *report.handshake);
    // A failed report is logged and the loop goes on, so one bad handshake does not stop later
    // ones.
    if (!applied) {
      const std::string error = applied.error().to_string();
      common::log_event(*registry_logger(), spdlog::level::warn, "Catalog sync: apply_handshake failed",
                        {{"agent_metadata_id", report.agent_id}, {"error", error}});
    }
  }
  registry_logger()->debug("Catalog sync consumer task exiting — all senders dropped");
}

// Waits for `gate` and the search path, then probes the catalogue on the
// blocking pool.
asio::awaitable<void> probe_later(asio::awaitable<void> gate, std::weak_ptr<AgentRegistry> weak) {
  // The gate must finish first, so that the probe does not compete with the work it stands for. If
  // the registry is gone by the time the blocking pool runs the lambda, the weak pointer yields
  // nothing and the probe is skipped.
  co_await std::move(gate);
  (void)co_await common::async_search_path();
  auto probe = [weak] {
    // Goes through pay_owed_probe rather than refresh_availability, so nothing is repeated if a
    // reader has already paid for the probe.
    if (auto self = weak.lock()) self->pay_owed_probe();
  };
  co_await common::async::run_blocking(probe);
}

}  // namespace

AgentRegistry::AgentRegistry(std::shared_ptr<const db::IAgentMetadataRepository> repo,
                             CatalogChannel::Sender tx, HandshakeEnrichment enrichment)
    : repo_(std::move(repo)), catalog_tx_(std::move(tx)), enrichment_(std::move(enrichment)) {}

std::shared_ptr<AgentRegistry> AgentRegistry::create(asio::any_io_executor executor,
                                                     std::shared_ptr<const db::IAgentMetadataRepository> repo,
                                                     HandshakeEnrichment enrichment) {
  auto [tx, rx] = CatalogChannel::make(kCatalogCapacity);
  std::shared_ptr<AgentRegistry> registry(
      new AgentRegistry(std::move(repo), std::move(tx), std::move(enrichment)));
  registry->tasks_ = std::make_unique<common::async::TaskGroup>(executor, "agent-registry");
  // Spawned only after the shared pointer exists, because the task is given a weak pointer made
  // from it. A strong one would keep the registry alive for as long as its own task.
  registry->tasks_->spawn(catalog_consumer(std::move(rx), registry), "catalog-sync");
  return registry;
}

asio::awaitable<void> AgentRegistry::stop(std::chrono::steady_clock::duration limit) {
  (void)co_await tasks_->shutdown(limit);
}

// Replaces the whole catalogue from the repository. If the read fails, it returns the error before
// touching agents_, so the earlier entries stay in use. With probe_after the probe waits for that
// awaitable.
asio::awaitable<std::expected<void, AgentError>> AgentRegistry::hydrate(
    std::optional<asio::awaitable<void>> probe_after) {
  std::expected<std::vector<db::AgentMetadataRow>, db::DbError> rows;
  rows = co_await repo_->list_all();
  if (!rows)
    co_return std::unexpected(
        AgentError::internal(fmt::format("load agent_metadata: {}", rows.error().to_string())));
  // While the login shell's PATH is still being learnt (at start-up), the
  // probes wait for it off the start-up path: the catalogue is loaded now
  // and probed once the search path is known, so the first requests never
  // wait for the user's shell profile.
  const bool path_known = !probe_after && !common::search_path_pending();
  std::unordered_map<std::string, AgentMetadata> fresh;
  fresh.reserve(rows->size());
  for (auto& row : *rows) {
    auto decoded = decode_row(std::move(row), path_known);
    if (!decoded) continue;
    if (path_known) log_probe_result(decoded->first, decoded->second);
    // The id is copied out before the entry is moved into the map. If two rows carry the same id,
    // the later one wins.
    std::string id = decoded->first.id;
    fresh.insert_or_assign(std::move(id), std::move(decoded->first));
  }
  if (path_known) log_availability_summary(fresh, "AgentRegistry hydrated");
  {
    // The map was built without the lock, so readers are held up only for the swap. The owed flag
    // is set under the same lock, which ties it to the entries it speaks of. The old entries are
    // destroyed after the lock is released.
    std::unique_lock lock(mutex_);
    agents_.swap(fresh);
    // Set only for the gated case, where the first reader may run the probe itself. When just the
    // search path is pending, the callback below does the probing and nothing is owed.
    probe_owed_ = probe_after.has_value();
  }
  if (probe_after) {
    registry_logger()->info("AgentRegistry hydrated; availability is probed once the start-up has answered");
    tasks_->spawn(probe_later(std::move(*probe_after), weak_from_this()), "availability-probe");
  } else if (!path_known) {
    registry_logger()->info("AgentRegistry hydrated; availability is probed once the search path is known");
    // The callback holds a weak pointer, so a registry that ends before the search path is known
    // is neither kept alive nor touched.
    common::when_search_path_ready([weak = weak_from_this()](const std::string&) {
      if (auto self = weak.lock()) self->refresh_availability();
    });
  }
  co_return std::expected<void, AgentError>{};
}

void AgentRegistry::refresh_availability() {
  std::unique_lock lock(mutex_);
  probe_locked();
}

// The caller must hold mutex_ exclusively, since entries are rewritten in place. Readers wait
// until the entire catalogue has been probed. Clearing the flag here means that any full probe,
// whoever asked for it, settles the debt.
void AgentRegistry::probe_locked() {
  probe_owed_ = false;
  for (auto& [id, entry] : agents_) {
    auto why = probe_into(entry);
    log_probe_result(entry, why);
  }
  log_availability_summary(agents_, "AgentRegistry refresh_availability complete");
}

void AgentRegistry::pay_owed_probe() const {
  // A cheap test without the lock for the usual case that nothing is owed. While the search path
  // is pending it returns with the debt still open, so the reader sees the unprobed availability
  // instead of waiting.
  if (!probe_owed_.load() || common::search_path_pending()) return;
  // Several readers can pass the first test together; the flag is tested again under the lock so
  // that only one of them probes. Callers must not hold mutex_ yet, as this takes it exclusively.
  std::unique_lock lock(mutex_);
  // (The registry is never made const: its readers are const in name only.)
  if (probe_owed_) const_cast<AgentRegistry*>(this)->probe_locked();
}

asio::awaitable<std::expected<void, AgentError>> AgentRegistry::invalidate_and_rehydrate() {
  std::expected<void, AgentError> loaded;
  loaded = co_await hydrate();
  // Runs only after a successful load; on failure the old catalogue and its availability stay as
  // they were.
  if (loaded) refresh_availability();
  co_return loaded;
}

std::optional<AgentMetadata> AgentRegistry::get(std::string_view id) const {
  // Has to come before the shared lock below, because paying the debt locks the same mutex
  // exclusively. The entry is returned as a copy, so it stays valid after a later swap.
  pay_owed_probe();
  std::shared_lock lock(mutex_);
  auto it = agents_.find(std::string(id));
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

std::optional<AgentMetadata> AgentRegistry::find_builtin_by_backend(std::string_view backend) const {
  pay_owed_probe();
  std::shared_lock lock(mutex_);
  // A scan over a map without order: if several Builtin entries share the backend, which one is
  // returned is not fixed.
  for (const auto& [id, entry] : agents_) {
    if (entry.backend && *entry.backend == backend && entry.agent_source == ad::AgentSource::Builtin)
      return entry;
  }
  return std::nullopt;
}

// Returns sorted copies of the entries, with the sign-in state read afresh from the repository.
// That read is needed because note_auth_outcome writes the row and leaves the entry in memory
// alone.
asio::awaitable<std::vector<AgentMetadata>> AgentRegistry::list_all() const {
  pay_owed_probe();
  std::vector<AgentMetadata> out;
  {
    // The copy is made in its own scope so that the lock is released before the co_await; the
    // coroutine may resume on another thread, and a shared_mutex must be unlocked by the thread
    // that locked it.
    std::shared_lock lock(mutex_);
    out.reserve(agents_.size());
    for (const auto& [id, entry] : agents_) out.push_back(entry);
  }
  std::expected<std::vector<db::AgentMetadataRow>, db::DbError> rows;
  rows = co_await repo_->list_all();
  if (rows) {
    // The keys are views into the ids in rows, so rows must stay unchanged while this map is used.
    // An entry whose id has no row keeps the state it was loaded with.
    std::unordered_map<std::string_view, bool> failed;
    failed.reserve(rows->size());
    for (const auto& row : *rows) failed.emplace(row.id, row.auth_failed_at.has_value());
    for (auto& entry : out) {
      if (auto it = failed.find(entry.id); it != failed.end()) entry.auth_failed = it->second;
    }
  } else {
    // A failed read does not fail the list; the entries go out with the auth state they had in
    // memory.
    const std::string error = rows.error().to_string();
    common::log_event(*registry_logger(), spdlog::level::warn,
                      "auth state overlay skipped: agent_metadata read failed", {{"error", error}});
  }
  sort_catalogue(out);
  co_return out;
}

std::vector<std::pair<AgentMetadata, std::optional<UnavailableReason>>> AgentRegistry::diagnostic_snapshot()
    const {
  pay_owed_probe();
  std::vector<std::pair<AgentMetadata, std::optional<UnavailableReason>>> out;
  {
    std::shared_lock lock(mutex_);
    out.reserve(agents_.size());
    for (const auto& [id, entry] : agents_) {
      std::optional<UnavailableReason> why;
      if (!entry.available) {
        // Entries do not store their reason, so it is worked out again here for the unavailable
        // ones. If the command has turned up since the last probe, the entry is still listed as
        // unavailable but without a reason.
        auto probed = probe_resolved_command(entry);
        if (!probed) why = std::move(probed.error());
      }
      out.emplace_back(entry, std::move(why));
    }
  }
  // Sorts the pairs by their entries with the same order as sort_catalogue, so diagnostics line up
  // with the normal list.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return catalogue_before(a.first, b.first); });
  return out;
}

asio::awaitable<void> AgentRegistry::note_auth_outcome(std::string agent_id, bool failed) {
  std::expected<bool, db::DbError> changed;
  changed = co_await repo_->set_auth_failed(agent_id, failed);
  if (!changed) {
    const std::string error = changed.error().to_string();
    common::log_event(*registry_logger(), spdlog::level::warn,
                      "failed to persist agent auth state (non-fatal)",
                      {{"agent_id", agent_id}, {"failed", failed}, {"error", error}});
  } else if (*changed) {
    // Logged only when the repository reports a change, which keeps repeated outcomes out of the
    // log.
    common::log_event(*registry_logger(), spdlog::level::info, "agent auth state changed",
                      {{"agent_id", agent_id}, {"failed", failed}});
  }
}

// Merges and enriches the reported handshake, writes it to the repository and rebuilds the entry
// from the row that comes back. The entry thus follows what was stored rather than what was
// reported.
asio::awaitable<std::expected<void, AgentError>> AgentRegistry::apply_handshake_inner(
    std::string agent_id, AgentHandshake handshake) {
  // The enrichment callbacks are optional; an empty one is skipped. The merge comes before the
  // catalogue enrichment, so the latter works on the merged options.
  if (handshake.config_options && enrichment_.merge_config_option_values) {
    std::optional<Json> stored;
    {
      // The stored options are copied out so that the callback below runs without the lock. For an
      // unknown agent, stored stays empty and the callback still gets the new options.
      std::shared_lock lock(mutex_);
      if (auto it = agents_.find(agent_id); it != agents_.end()) stored = it->second.handshake.config_options;
    }
    if (auto merged = enrichment_.merge_config_option_values(stored, *handshake.config_options))
      handshake.config_options = std::move(*merged);
  }
  if (enrichment_.enrich_handshake_with_config_option_catalog)
    handshake = enrichment_.enrich_handshake_with_config_option_catalog(std::move(handshake));

  db::ApplyHandshakeParams patch;
  // Pairs each handshake field with its column in the patch. The names below are matched by index,
  // so both lists must keep the same order and length; a swap would make an encoding error name
  // the wrong field.
  const std::pair<const std::optional<Json>*, common::record::TriState<std::string>*> parts[] = {
      {&handshake.agent_capabilities, &patch.agent_capabilities},
      {&handshake.auth_methods, &patch.auth_methods},
      {&handshake.config_options, &patch.config_options},
      {&handshake.available_modes, &patch.available_modes},
      {&handshake.available_models, &patch.available_models},
      {&handshake.available_commands, &patch.available_commands},
  };
  constexpr std::string_view names[] = {"agent_capabilities", "auth_methods",     "config_options",
                                        "available_modes",    "available_models", "available_commands"};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    auto text = encode_optional(*parts[i].first, names[i]);
    // Leaves before the repository call, so an encoding error in one field means that none of the
    // fields is written.
    if (!text) co_return std::unexpected(std::move(text.error()));
    // A field the agent did not report is left in the patch as constructed, instead of being given
    // a text.
    if (*text) *parts[i].second = common::record::TriState<std::string>(std::move(**text));
  }

  std::expected<std::optional<db::AgentMetadataRow>, db::DbError> row;
  row = co_await repo_->apply_handshake(agent_id, std::move(patch));
  if (!row)
    co_return std::unexpected(
        AgentError::internal(fmt::format("apply_handshake: {}", row.error().to_string())));
  // No row came back for this id, so there is nothing to update in memory; it counts as success
  // and the consumer logs no warning.
  if (!*row) co_return std::expected<void, AgentError>{};
  auto decoded = decode_row(std::move(**row));
  if (!decoded) co_return std::expected<void, AgentError>{};
  {
    std::unique_lock lock(mutex_);
    // Replaces the entry as a whole, with every field taken from the row, and adds it if the id
    // was not in the map.
    agents_.insert_or_assign(agent_id, std::move(decoded->first));
  }
  co_return std::expected<void, AgentError>{};
}

}  // namespace mirbex::ai_agent
