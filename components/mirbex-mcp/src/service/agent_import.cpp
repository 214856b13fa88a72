/*
 * Turns batches of MCP server definitions into stored rows, taken either from a request or from
 * servers detected in an agent tool's own configuration. Detected servers are picked by name,
 * given a generated JSON text and then sent down the same batch path as requested ones. That path
 * checks the bounds of the whole batch first, rehearses the merge with stored rows for client
 * callers, and only then writes item by item in the given order. An error in the writing loop
 * returns at once and does not undo the items written before it.
 */
#include <fmt/format.h>

#include <set>

#include "log.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/mcp/service.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp {

namespace agent_import {

// Rebuilds the JSON text a detected server would have in a configuration file, and leaves out
// empty collections. A stdio server `fs` with command `npx`, args `["-y"]` and no env holds
// `{"mcpServers":{"fs":{"args":["-y"],"command":"npx"}}}` before indent_compact lays it out.
McpResult<std::string> original_json(const std::string& name, const McpServerTransport& transport) {
  Json inner = Json::object();
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    if (!stdio->args.empty()) inner["args"] = stdio->args;
    inner["command"] = stdio->command;
    if (!stdio->env.empty()) inner["env"] = stdio->env;
  } else {
    if (!secret_map(transport).empty()) inner["headers"] = secret_map(transport);
    inner["type"] = std::string(transport_type(transport));
    // The dereference relies on each transport other than McpStdio having a URL.
    inner["url"] = *transport_url(transport);
  }
  Json outer = Json::object();
  outer["mcpServers"][name] = std::move(inner);
  return common::json::indent_compact(common::json::to_text(outer));
}

}  // namespace agent_import

// Names held by a builtin row are skipped instead of failing the batch, so the result can be
// shorter than the input.
asio::awaitable<McpResult<std::vector<McpServerResponse>>> McpConfigService::batch_import_as(
    std::vector<api_types::mcp::ImportMcpServerRequest> items, CallerKind caller) const {
  // Every item is checked before anything is written.
  if (auto many = common::bounds::bounded_count("servers", items.size(), common::bounds::kMaxImportEntries,
                                                "servers"))
    co_return std::unexpected(McpError::InvalidField(std::move(*many)));
  // The index goes into the field name, so a bad name in the third item is reported under
  // `servers[2].name`.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (auto fits = check_server_fields(fmt::format("servers[{}].", i), &item.name, &item.description,
                                        &item.transport);
        !fits)
      co_return std::unexpected(std::move(fits.error()));
  }
  // A rehearsal for client callers: each item is merged with its stored row exactly as in the
  // writing loop, but nothing is stored. A refusal on the last item therefore stops the batch
  // before the first one is written. Local callers skip this comparison.
  if (caller == CallerKind::Client) {
    for (const auto& item : items) {
      auto existing = co_await repository->find_by_name_any(item.name);
      if (!existing) co_return std::unexpected(McpError::Db(std::move(existing.error())));
      // A new name has no stored row to merge with, and a builtin one is skipped by the writing
      // loop anyway.
      if (!*existing || (*existing)->builtin) continue;
      auto prepared = co_await prepare_upsert(item.name, item.transport, item.original_json);
      if (!prepared) co_return std::unexpected(std::move(prepared.error()));
      // prepare_upsert looks the row up again, and it may have gone while the coroutine was
      // suspended.
      if (!prepared->existing) continue;
      std::optional<target_bind::OriginalJsonPair> texts;
      if (item.original_json && prepared->original_json)
        texts = target_bind::OriginalJsonPair{*item.original_json, *prepared->original_json};
      auto allowed = target_bind::refuse_moved_with_mask(*prepared->existing, &item.transport,
                                                         prepared->transport, texts);
      if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    }
  }
  std::vector<McpServerResponse> written;
  std::size_t reserved = 0;
  const std::size_t requested = items.size();
  // Rows are looked up and merged afresh instead of reusing the rehearsal. If a batch holds the
  // name `a` twice, the second item is merged with the row the first one has just written.
  for (auto& item : items) {
    auto existing = co_await repository->find_by_name_any(item.name);
    if (!existing) co_return std::unexpected(McpError::Db(std::move(existing.error())));
    // Caught here because upsert_server answers a builtin row with a name conflict, which would
    // end the whole batch.
    if (*existing && (*existing)->builtin) {
      ++reserved;
      logger()->warn("skipping batch import for builtin MCP name name={}", item.name);
      continue;
    }
    auto prepared = co_await prepare_upsert(item.name, item.transport, item.original_json);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // An item without an enabled flag is stored disabled, even when it overwrites a row that was
    // enabled.
    auto stored = co_await upsert_server(std::move(item.name), std::move(item.description),
                                         std::move(prepared->transport), std::move(prepared->original_json),
                                         item.builtin, item.enabled.value_or(false));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    written.push_back(std::move(*stored));
  }
  const auto enabled = std::count_if(written.begin(), written.end(), [](const auto& s) { return s.enabled; });
  logger()->info(
      "batch imported MCP servers requested_count={} imported_count={} skipped_reserved_count={} "
      "enabled_count={}",
      requested, written.size(), reserved, enabled);
  co_return written;
}

// Runs as a Local caller, so the rehearsal and its refusals do not apply.
asio::awaitable<McpResult<std::vector<McpServerResponse>>> McpConfigService::batch_import(
    std::vector<api_types::mcp::ImportMcpServerRequest> items) const {
  co_return co_await batch_import_as(std::move(items), CallerKind::Local);
}

// Troubles with a single name, such as not found or already stored, are collected in `skipped` and
// the rest goes on. A bounds fault or a database error fails the whole call, and that happens
// before anything is written because the items are only gathered in this loop.
asio::awaitable<McpResult<McpConfigService::ImportedDetected>> McpConfigService::import_detected(
    std::vector<api_types::mcp::DetectedMcpServerEntry> detected, std::vector<std::string> names) const {
  if (auto many =
          common::bounds::bounded_count("names", names.size(), common::bounds::kMaxImportEntries, "names"))
    co_return std::unexpected(McpError::InvalidField(std::move(*many)));
  std::set<std::string> seen;
  std::vector<api_types::mcp::ImportMcpServerRequest> items;
  ImportedDetected result;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    // A repeated name is dropped without a skip entry: `["a", "a"]` yields one item and no skip
    // for the second.
    if (!seen.insert(name).second) continue;
    auto entry = std::find_if(detected.begin(), detected.end(),
                              [&](const auto& candidate) { return candidate.server.name == name; });
    if (entry == detected.end()) {
      result.skipped.push_back({name, "Not found"});
      continue;
    }
    if (!entry->importable) {
      result.skipped.push_back({name, entry->import_skip_reason.value_or("Not importable")});
      continue;
    }
    auto stored = co_await repository->find_by_name_any(name);
    if (!stored) co_return std::unexpected(McpError::Db(std::move(stored.error())));
    // A soft-deleted row that is not builtin does not block the import; upsert_server later brings
    // it back under its old id.
    if (*stored && (!(*stored)->deleted_at || (*stored)->builtin)) {
      result.skipped.push_back({name, "Already exists"});
      continue;
    }
    // Relies on an importable entry having a transport.
    const McpServerTransport& transport = entry->server.transport.value();
    // What the tool's own configuration holds is bounded as a request's
    // server is; the fault is told as the request's name of that server.
    if (auto fits = check_server_fields("", &name, nullptr, &transport); !fits) {
      co_return std::unexpected(McpError::InvalidField(common::bounds::Fault{
          fmt::format("names[{}]", k), "the detected server's " + std::move(fits.error().text)}));
    }
    auto text = agent_import::original_json(name, transport);
    if (!text) co_return std::unexpected(std::move(text.error()));
    api_types::mcp::ImportMcpServerRequest item;
    item.name = name;
    item.transport = transport;
    item.original_json = std::move(*text);
    // Detected servers start disabled; toggle_server can switch them on.
    item.enabled = false;
    items.push_back(std::move(item));
  }
  auto written = co_await batch_import(std::move(items));
  if (!written) co_return std::unexpected(std::move(written.error()));
  result.imported = std::move(*written);
  co_return result;
}

}  // namespace mirbex::mcp
