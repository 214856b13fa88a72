/*
 * Works out which MCP servers a conversation carries and writes the result into its extra JSON.
 * freeze_mcp_selection drives the run: it takes the request keys out of the extra, finds which
 * transports the agent accepts, loads the stored servers, then writes ids, names, statuses and
 * session servers back. Stored and session servers go through separate classifiers that share the
 * command and url checks, and one index by name merges their statuses. The inherit and drop
 * functions edit the same "selected_mcp_server_ids" key that the freeze consumes, so they affect
 * it only when run beforehand.
 */
#include <sys/stat.h>

#include <map>
#include <unordered_set>

#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/mcp_server.hpp"
#include "mirbex/mcp/session_injection.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace mirbex::conversation::create {

namespace {

namespace node = runtime::node_runtime;
using api_types::agent_build_extra::SessionMcpHttp;
using api_types::agent_build_extra::SessionMcpSse;
using api_types::agent_build_extra::SessionMcpStdio;
using api_types::agent_build_extra::SessionMcpStreamableHttp;
using api_types::conversation::ConversationMcpStatusKind;

// Ids per lookup statement, well below SQLite's limit of bound parameters.
constexpr std::size_t kIdsPerLookup = 500;

ConversationMcpStatus status_of(std::string id, std::string name, ConversationMcpStatusKind kind,
                                std::optional<std::string> reason = std::nullopt) {
  return {std::move(id), std::move(name), kind, std::move(reason)};
}

std::string unsupported_reason(std::string_view transport) {
  return "transport '" + std::string(transport) + "' is not supported by this agent";
}

// Blank text counts as no url. The form is not parsed, so "foo" passes here.
bool has_url(const std::string& url) { return !common::trim_white_space(url).empty(); }

// The stored rows of `ids` (each id once), soft-deleted ones included, by id.
boost::asio::awaitable<std::expected<std::map<std::string, db::McpServerRow, std::less<>>, db::DbError>>
rows_by_id(const db::IMcpServerRepository& repo, const std::vector<std::string>& ids) {
  std::map<std::string, db::McpServerRow, std::less<>> out;
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  // Repeated ids are bound once, in the order of their first appearance; an empty list runs no
  // statement at all.
  for (const auto& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  // 1200 unique ids give three statements, over the positions 0 to 499, 500 to 999 and 1000 to
  // 1199. The min keeps the last slice inside the vector.
  for (std::size_t at = 0; at < unique.size(); at += kIdsPerLookup) {
    const auto end = std::min(unique.size(), at + kIdsPerLookup);
    auto rows =
        co_await repo.list_by_ids_any(std::vector<std::string>(unique.begin() + at, unique.begin() + end));
    // One failed slice fails the whole lookup; rows already read from earlier slices are
    // discarded.
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // emplace takes both arguments by reference and builds the key before the value, so the id is
    // copied before the row is moved from.
    for (auto& row : *rows) out.emplace(row.id, std::move(row));
  }
  co_return out;
}

}  // namespace

// The result is a reason for failure, so nullopt means the command can be used. The command is
// trimmed first, then probed as one of three kinds: an explicit path, a name to look up in PATH,
// or one that depends on the managed node runtime.
std::optional<std::string> validate_stdio_command(std::string_view command) {
  const std::string_view trimmed = common::trim_white_space(command);
  if (trimmed.empty()) return "stdio transport is missing command";
  const auto probe = node::probe_runtime_command(trimmed);
  if (const auto* path = std::get_if<node::ExplicitPath>(&probe)) {
    struct stat st {};
    // Tests existence only, not the execute permission. stat follows symbolic links, so a link
    // whose target is gone is reported as not existing.
    if (::stat(path->path.c_str(), &st) == 0) return std::nullopt;
    return "command '" + std::string(trimmed) + "' does not exist";
  }
  if (const auto* lookup = std::get_if<node::PathLookup>(&probe)) {
    if (runtime::resolver::resolve_command_path(lookup->name)) return std::nullopt;
    return "command '" + lookup->name + "' was not found in PATH";
  }
  // Neither a path nor a PATH name: the command depends on the managed runtime, whose own message
  // explains why it is unavailable.
  const auto support = node::managed::probe_support();
  if (support.supported) return std::nullopt;
  return "command '" + std::string(trimmed) + "' is unavailable: " + support.message;
}

// Checks run from the agent to the server: transport support, then config syntax, then the command
// or url. The first failing check decides the status, so a server with an unaccepted transport is
// Unsupported even if its config is broken too.
ConversationMcpStatus classify_repo_mcp_status(const db::McpServerRow& row,
                                               const McpTransportSupport& support) {
  const std::string& type = row.transport_type;
  // A type that matches none of the four names is never accepted, whatever the support flags say,
  // and ends up Unsupported with its own name in the reason.
  const bool accepted = (type == "stdio" && support.stdio) || (type == "http" && support.http) ||
                        (type == "sse" && support.sse) ||
                        (type == "streamable_http" && support.streamable_http);
  if (!accepted)
    return status_of(row.id, row.name, ConversationMcpStatusKind::Unsupported, unsupported_reason(type));
  auto config = common::json::parse(row.transport_config);
  if (!config) {
    return status_of(row.id, row.name, ConversationMcpStatusKind::Failed,
                     "invalid transport config: " + config.error());
  }
  // Yields nullptr for a config that is not an object, a missing key and a value that is not a
  // string alike. The pointer refers into config, so it may be used only while config is alive and
  // unchanged.
  const auto text_member = [&](const char* key) -> const std::string* {
    if (!config->is_object()) return nullptr;
    const auto it = config->find(key);
    return it != config->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (type == "stdio") {
    const std::string* command = text_member("command");
    std::optional<std::string> reason =
        command != nullptr ? validate_stdio_command(*command)
                           : std::optional<std::string>("stdio transport is missing command");
    if (reason) return status_of(row.id, row.name, ConversationMcpStatusKind::Failed, std::move(reason));
    return status_of(row.id, row.name, ConversationMcpStatusKind::Loaded);
  }
  // The three url transports share this check. For the types "http" and "streamable_http" the
  // reason reads "http transport is missing url".
  const std::string* url = text_member("url");
  if (url != nullptr && has_url(*url)) return status_of(row.id, row.name, ConversationMcpStatusKind::Loaded);
  return status_of(row.id, row.name, ConversationMcpStatusKind::Failed,
                   std::string(type == "sse" ? "sse" : "http") + " transport is missing url");
}

// Counterpart of classify_repo_mcp_status for servers handed over with the request. Their
// transport is already a typed variant, so there is no config to parse and no parse failure to
// report.
ConversationMcpStatus classify_session_mcp_status(const SessionMcpServer& server,
                                                  const McpTransportSupport& support) {
  // Support is tested before the url, so a server with an unaccepted transport and a blank url is
  // Unsupported, not Failed.
  const auto url_status = [&](const std::string& url, bool flag, const char* label) {
    if (!flag)
      return status_of(server.id, server.name, ConversationMcpStatusKind::Unsupported,
                       unsupported_reason(label));
    if (has_url(url)) return status_of(server.id, server.name, ConversationMcpStatusKind::Loaded);
    return status_of(server.id, server.name, ConversationMcpStatusKind::Failed,
                     std::string(label) + " transport is missing url");
  };
  if (const auto* stdio = std::get_if<SessionMcpStdio>(&server.transport)) {
    if (!support.stdio) {
      return status_of(server.id, server.name, ConversationMcpStatusKind::Unsupported,
                       unsupported_reason("stdio"));
    }
    if (auto reason = validate_stdio_command(stdio->command)) {
      return status_of(server.id, server.name, ConversationMcpStatusKind::Failed, std::move(reason));
    }
    return status_of(server.id, server.name, ConversationMcpStatusKind::Loaded);
  }
  if (const auto* http = std::get_if<SessionMcpHttp>(&server.transport))
    return url_status(http->url, support.http, "http");
  if (const auto* sse = std::get_if<SessionMcpSse>(&server.transport))
    return url_status(sse->url, support.sse, "sse");
  // std::get throws std::bad_variant_access on any other alternative, so a transport added to the
  // variant needs its own branch above this line.
  const auto& streamable = std::get<SessionMcpStreamableHttp>(server.transport);
  return url_status(streamable.url, support.streamable_http, "streamable_http");
}

// The first server of a name wins and the order is kept: a, b and a second a give a, b. Only names
// are compared, so differing ids or transports do not save a later entry.
std::vector<SessionMcpServer> dedupe_session_mcp_servers(std::vector<SessionMcpServer> servers) {
  std::vector<SessionMcpServer> out;
  std::unordered_set<std::string> names;
  for (auto& server : servers) {
    if (names.insert(server.name).second) out.push_back(std::move(server));
  }
  return out;
}

// Works on the written JSON and leaves the typed servers with their values. Entries of an
// unexpected shape are skipped unchanged; in the others only "env" and "headers" directly under
// "transport" go, while a url or a command stays.
void strip_session_mcp_secrets(Json& servers) {
  if (!servers.is_array()) return;
  for (auto& server : servers) {
    if (!server.is_object()) continue;
    const auto transport = server.find("transport");
    if (transport == server.end() || !transport->is_object()) continue;
    transport->erase("env");
    transport->erase("headers");
  }
}

// statuses and index must be changed together: index maps a name to its position in statuses.
// Removing or reordering entries in the vector without rebuilding the index would make later calls
// overwrite the wrong one.
void upsert_conversation_mcp_status(std::vector<ConversationMcpStatus>& statuses,
                                    std::unordered_map<std::string, std::size_t>& index,
                                    ConversationMcpStatus status) {
  if (const auto it = index.find(status.name); it != index.end()) {
    // The entry keeps its place: with a at 0 and b at 1, a new status for a replaces position 0
    // and b stays at 1.
    statuses[it->second] = std::move(status);
    return;
  }
  // Must come before push_back: the size is still the position the new entry will get, and the
  // name is still unmoved.
  index.emplace(status.name, statuses.size());
  statuses.push_back(std::move(status));
}

// Turns the frozen result key of an extra into the request key that take_mcp_request reads, and
// returns true only when it did so. A "selected_mcp_server_ids" that is present blocks this
// whatever its value, even null or an empty array.
bool inherit_repo_mcp_selection(Json& extra) {
  if (!extra.is_object() || extra.contains("selected_mcp_server_ids")) return false;
  const auto it = extra.find("mcp_server_ids");
  if (it == extra.end() || !it->is_array()) return false;
  extra["selected_mcp_server_ids"] = *it;
  return true;
}

// Agents of other types than Acp get every transport without a lookup. For Acp the answer comes
// from the capabilities stored with the agent's metadata row. Only a failed store call is an
// error; missing or unreadable capabilities give the default-constructed support.
boost::asio::awaitable<std::expected<McpTransportSupport, ConversationError>> resolve_acp_mcp_support_policy(
    const ConversationService& service, common::AgentType agent_type, const Json& extra) {
  using Result = std::expected<McpTransportSupport, ConversationError>;
  if (agent_type != common::AgentType::Acp) co_return McpTransportSupport::all();
  const auto text = [&](const char* key) -> const std::string* {
    if (!extra.is_object()) return nullptr;
    const auto it = extra.find(key);
    return it != extra.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* agent_id = text("agent_id");
  const std::string* backend = text("backend");
  const std::string* source = text("agent_source");
  // An extra without a string "agent_source" counts as builtin, so a backend alone is enough to
  // find the agent.
  const bool builtin = source == nullptr || *source == "builtin";

  // Starts as a successful lookup that found nothing, which is the result when neither key below
  // can be used.
  std::expected<std::optional<db::AgentMetadataRow>, db::DbError> row{std::nullopt};
  const auto& repo = service.agent_metadata_repo();
  // A non-empty agent_id decides alone: if it has no row, the backend is not tried as a second
  // choice.
  if (agent_id != nullptr && !agent_id->empty()) {
    row = co_await repo->get(*agent_id);
  } else if (builtin && backend != nullptr && !backend->empty()) {
    row = co_await repo->find_builtin_by_backend(*backend);
  }
  if (!row)
    co_return std::unexpected(ConversationError::store_failed("agent_metadata lookup: ", row.error()));
  const std::optional<db::AgentMetadataRow>& found = *row;
  if (!found || !found->agent_capabilities) co_return Result{McpTransportSupport{}};
  auto capabilities = common::json::parse(*found->agent_capabilities);
  if (!capabilities) co_return Result{McpTransportSupport{}};
  const auto parsed = mcp::session_injection::parse_acp_mcp_capabilities(*capabilities);
  // The parsed http flag decides both http and streamable_http.
  co_return McpTransportSupport{parsed.stdio, parsed.http, parsed.sse, parsed.http};
}

namespace {

// What the request asks for: the selection of stored servers (none: every
// enabled one) and the session servers it hands over (none: not given).
struct McpRequest {
  // Set but empty differs from unset: an empty list keeps no stored server, while unset keeps the
  // enabled ones.
  std::optional<std::vector<std::string>> selection;
  // Set but empty still writes an empty "session_mcp_servers" array; unset writes no such key.
  std::optional<std::vector<SessionMcpServer>> sessions;
};

// Steps 1 and 2: the input keys are taken out of an object extra.
std::expected<McpRequest, ConversationError> take_mcp_request(
    Json& extra, const std::optional<AssistantSnapshot>& snapshot) {
  McpRequest request;
  if (!extra.is_object()) return request;
  // Must be read before take_string_array, which erases the key and returns an empty list for a
  // malformed value as well as for an empty one.
  const bool asked = extra.contains("selected_mcp_server_ids");
  auto taken = take_string_array(extra, {"selected_mcp_server_ids"});
  // The key's presence counts, not its content: [] or a malformed value selects no stored server
  // and does not fall back to the assistant's defaults.
  if (asked) {
    request.selection = std::move(taken);
  } else if (snapshot && !snapshot->resolved_defaults.mcp_ids.empty()) {
    // An empty default list does not reach this line, so the selection stays unset and the enabled
    // servers are used.
    request.selection = snapshot->resolved_defaults.mcp_ids;
  }
  // The preferred key's value is used; the other one is dropped unread.
  std::optional<std::pair<std::string, Json>> given;
  for (const char* key : {"selected_session_mcp_servers", "session_mcp_servers"}) {
    const auto it = extra.find(key);
    if (it == extra.end()) continue;
    if (!given) given.emplace(key, std::move(*it));
    // Erases both keys, even when the first has supplied the value. The value was moved out
    // beforehand, since erase destroys the element.
    extra.erase(it);
  }
  if (given) {
    auto read = common::record::read_json<std::vector<SessionMcpServer>>(given->second);
    if (!read) {
      return std::unexpected(
          ConversationError::bad_request("Invalid " + given->first + ": " + read.error().message));
    }
    // Runs on the list as sent, before deduplication, so entries with a repeated name are checked
    // too.
    if (auto fits = check_session_mcp_servers(given->first, *read); !fits)
      return std::unexpected(std::move(fits.error()));
    request.sessions = dedupe_session_mcp_servers(std::move(*read));
  }
  return request;
}

// Steps 5 to 7: names and statuses, stored servers first (a session server
// of the same name takes the stored server's status place), written into an
// object extra.
void write_mcp_selection(Json& extra, const std::vector<db::McpServerRow>& kept,
                         const std::optional<std::vector<SessionMcpServer>>& sessions,
                         const McpTransportSupport& support) {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::unordered_set<std::string> listed;
  std::vector<ConversationMcpStatus> statuses;
  std::unordered_map<std::string, std::size_t> index;
  // Stored servers go first, which gives them the leading places in names and statuses.
  for (const auto& row : kept) {
    ids.push_back(row.id);
    // Names are listed once, but ids are not deduplicated: two rows that share a name give two
    // ids, one name and one status, that of the later row.
    if (listed.insert(row.name).second) names.push_back(row.name);
    upsert_conversation_mcp_status(statuses, index, classify_repo_mcp_status(row, support));
  }
  if (sessions) {
    // Session servers add to names and statuses but not to ids, so "mcp_server_ids" holds stored
    // servers only.
    for (const auto& server : *sessions) {
      if (listed.insert(server.name).second) names.push_back(server.name);
      upsert_conversation_mcp_status(statuses, index, classify_session_mcp_status(server, support));
    }
  }
  if (!extra.is_object()) return;
  extra["mcp_server_ids"] = Json(std::move(ids));
  extra["mcp_servers"] = Json(std::move(names));
  extra["mcp_statuses"] = common::record::write_json(statuses);
  if (sessions) {
    Json written = common::record::write_json(*sessions);
    // Strip before storing in the extra: from here on the "env" and "headers" values exist only in
    // the typed sessions.
    strip_session_mcp_secrets(written);
    extra["session_mcp_servers"] = std::move(written);
  }
}

// Step 4: the stored servers kept, in the order asked (or the repository's).
boost::asio::awaitable<std::expected<std::vector<db::McpServerRow>, ConversationError>> kept_servers(
    const ConversationService& service, std::optional<std::vector<std::string>> selection) {
  std::vector<db::McpServerRow> kept;
  const auto repo = service.mcp_server_repo();
  // Without a repository there are no stored servers; session servers are still handled by the
  // caller.
  if (!repo) co_return kept;
  if (selection) {
    auto rows = co_await rows_by_id(*repo, *selection);
    if (!rows) {
      co_return std::unexpected(
          ConversationError::store_failed("Failed to load selected MCP servers: ", rows.error()));
    }
    // Walks the selection and not the map, because the map is sorted by id and would lose the
    // order asked for.
    for (const auto& id : *selection) {
      const auto it = rows->find(id);
      // Unknown ids and builtin rows are skipped without an error. The enabled flag is not tested,
      // so a disabled server asked for by id is kept. The row is copied because the selection may
      // name the same id again.
      if (it != rows->end() && !it->second.builtin) kept.push_back(it->second);
    }
    co_return kept;
  }
  auto rows = co_await repo->list();
  if (!rows)
    co_return std::unexpected(ConversationError::store_failed("Failed to list MCP servers: ", rows.error()));
  for (auto& row : *rows) {
    // With no selection the enabled flag decides, unlike in the branch above.
    if (!row.builtin && row.enabled) kept.push_back(std::move(row));
  }
  co_return kept;
}

}  // namespace

// Holds extra and snapshot by reference across suspensions, so the caller must keep both alive
// until the coroutine finishes. An error can leave extra without its request keys, since these are
// removed first and not put back.
boost::asio::awaitable<std::expected<void, ConversationError>> freeze_mcp_selection(
    const ConversationService& service, common::AgentType agent_type, Json& extra,
    const std::optional<AssistantSnapshot>& snapshot) {
  // Runs first so that a malformed request is refused before any store access.
  auto request = take_mcp_request(extra, snapshot);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto support = co_await resolve_acp_mcp_support_policy(service, agent_type, extra);
  if (!support) co_return std::unexpected(std::move(support.error()));
  // Hands the selection over; request->sessions is left intact for the write below.
  auto kept = co_await kept_servers(service, std::move(request->selection));
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  write_mcp_selection(extra, *kept, request->sessions, *support);
  co_return std::expected<void, ConversationError>{};
}

// Rewrites "selected_mcp_server_ids" without the servers that are soft-deleted. It relies on
// rows_by_id returning deleted rows as well, since a deleted server could not otherwise be told
// from an unknown id.
boost::asio::awaitable<std::expected<void, ConversationError>> drop_deleted_inherited_mcp_servers(
    const ConversationService& service, Json& extra) {
  using Done = std::expected<void, ConversationError>;
  const auto repo = service.mcp_server_repo();
  if (!repo || !extra.is_object()) co_return Done{};
  const auto it = extra.find("selected_mcp_server_ids");
  if (it == extra.end()) co_return Done{};
  std::vector<std::string> ids;
  // Items that are not strings are dropped, and a value that is not an array ends up as an empty
  // one.
  if (it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) ids.push_back(item.get<std::string>());
    }
  }
  auto rows = co_await rows_by_id(*repo, ids);
  if (!rows) {
    co_return std::unexpected(
        ConversationError::store_failed("Failed to load selected MCP servers: ", rows.error()));
  }
  Json live = Json::array();
  for (auto& id : ids) {
    const auto row = rows->find(id);
    // Only a row known to be deleted removes its id. With a live, b deleted and c unknown, the
    // list a, b, c becomes a, c.
    if (row == rows->end() || !row->second.deleted_at) live.push_back(std::move(id));
  }
  extra["selected_mcp_server_ids"] = std::move(live);
  co_return Done{};
}

}  // namespace mirbex::conversation::create
