/*
 * Sits between the MCP server repository and its callers: it lists, adds, edits, toggles and
 * deletes servers and records connection tests. Submitted transports and JSON texts may carry
 * masks where the stored row holds secrets, so they are merged with that row before a write. For
 * client callers the merged result is then checked against the stored row, and a refusal comes
 * before the write. Adding goes through prepare_upsert and then upsert_server, while editing
 * merges by itself and patches the row by id. Other work can run at each co_await, so a row read
 * earlier is only a snapshot.
 */
#include "mirbex/mcp/service.hpp"

#include "log.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/secret_masks.hpp"
#include "mirbex/db/repository/target_masks.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp {

namespace {

// Callers that store first use this on the row they get back, so an error from here can follow a
// write that has already taken place.
McpResult<McpServerResponse> response_of(db::McpServerRow row) {
  auto server = McpServer::from_row(std::move(row));
  if (!server) return std::unexpected(std::move(server.error()));
  return std::move(*server).into_response();
}

McpError not_found(const std::string& id) { return McpError::NotFound(id); }

McpError reserved(const std::string& name) {
  return McpError::NameConflict("Builtin MCP server name '" + name + "' is reserved");
}

}  // namespace

namespace builtin_guard {

namespace {

McpError refused(std::string_view subject, const db::McpServerRow& row) {
  return McpError::InvalidEdit("The " + std::string(subject) + " of the builtin MCP server '" + row.name +
                               "' cannot be changed from the WebUI");
}

}  // namespace

// Limits what may change on a builtin row: the flag cannot be cleared, the target must stay the
// same, and only the image generation variables of the image server may take new values. A null
// `fresh` means the edit carries no transport. Rows that are not builtin pass at once.
McpResult<void> check_builtin_edit(const db::McpServerRow& row, std::optional<bool> builtin,
                                   const McpServerTransport* fresh) {
  if (!row.builtin) return {};
  // True only when the optional holds false; a missing flag or an explicit true goes on.
  if (builtin == false) return std::unexpected(refused("builtin flag", row));
  if (fresh == nullptr) return {};
  auto stored = transport_from_db(row.transport_type, row.transport_config);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!same_target(*stored, *fresh)) return std::unexpected(refused("command, arguments or transport", row));
  const bool image_server = row.name == kImageGenerationServer;
  const auto& stored_secrets = secret_map(*stored);
  for (const auto& [name, value] : secret_map(*fresh)) {
    if (image_server && std::find(std::begin(kImageGenerationVariables), std::end(kImageGenerationVariables),
                                  name) != std::end(kImageGenerationVariables))
      continue;
    const auto it = stored_secrets.find(name);
    // A value may come back as stored or as its mask, since a client that was shown the mask
    // returns it untouched. A new name or another value is refused.
    if (it != stored_secrets.end() && (it->second == value || common::is_mask_of(value, it->second)))
      continue;
    return std::unexpected(refused("env outside the image generation settings", row));
  }
  return {};
}

}  // namespace builtin_guard

asio::awaitable<McpResult<std::vector<McpServerResponse>>> McpConfigService::list_servers() const {
  auto rows = co_await repository->list();
  if (!rows) co_return std::unexpected(McpError::Db(std::move(rows.error())));
  std::vector<McpServerResponse> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Copied before the row is moved from, because the warning below still needs it.
    const std::string id = row.id;
    auto response = response_of(std::move(row));
    if (!response) {
      // One unreadable row is logged and left out, so it does not make the whole list fail.
      logger()->warn("an unreadable MCP server is left out of the list id={} error={}", id,
                     response.error().display());
      continue;
    }
    out.push_back(std::move(*response));
  }
  co_return out;
}

asio::awaitable<McpResult<McpServerResponse>> McpConfigService::get_server(std::string id) const {
  auto row = co_await repository->find_by_id(id);
  if (!row) co_return std::unexpected(McpError::Db(std::move(row.error())));
  if (!*row) co_return std::unexpected(not_found(id));
  co_return response_of(std::move(**row));
}

// Sets the opposite of the state just read. The patch names no other field.
asio::awaitable<McpResult<McpServerResponse>> McpConfigService::toggle_server(std::string id) const {
  auto row = co_await repository->find_by_id(id);
  if (!row) co_return std::unexpected(McpError::Db(std::move(row.error())));
  if (!*row) co_return std::unexpected(not_found(id));
  db::UpdateMcpServerParams patch;
  patch.enabled = !(*row)->enabled;
  auto updated = co_await repository->update(id, std::move(patch));
  if (!updated) co_return std::unexpected(McpError::Db(std::move(updated.error())));
  co_return response_of(std::move(*updated));
}

asio::awaitable<McpResult<void>> McpConfigService::delete_server(std::string id) const {
  // Looked up first so that an unknown id is answered with NotFound.
  auto row = co_await repository->find_by_id(id);
  if (!row) co_return std::unexpected(McpError::Db(std::move(row.error())));
  if (!*row) co_return std::unexpected(not_found(id));
  auto removed = co_await repository->remove(id);
  if (!removed) co_return std::unexpected(McpError::Db(std::move(removed.error())));
  co_return McpResult<void>{};
}

// Works out what an upsert would store, without writing. A submission for an existing name gets
// its masks restored from that row, while one for a new name is only normalized. The row found is
// returned too, so callers can tell the two cases apart and compare.
asio::awaitable<McpResult<UpsertWrite>> McpConfigService::prepare_upsert(
    std::string name, McpServerTransport submitted, std::optional<std::string> original_json) const {
  auto existing = co_await repository->find_by_name_any(name);
  if (!existing) co_return std::unexpected(McpError::Db(std::move(existing.error())));
  // The submitted and final copies start out equal. Only the final ones are changed below, so the
  // submitted ones still show the masks as they came in.
  UpsertWrite write{std::move(*existing), original_json, original_json, submitted, submitted};
  if (write.existing) {
    // Restored before normalizing, so a command line is split with its real values in place and
    // not with masks.
    write.transport = target_bind::restore_transport(*write.existing, submitted);
    if (original_json)
      write.original_json = target_bind::restore_original_json(*write.existing, std::move(*original_json));
  }
  auto normal = normalize_transport(std::move(write.transport));
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  write.transport = std::move(*normal);
  co_return write;
}

// Creates the server when no row has the name and otherwise overwrites the row found. It restores
// no masks, so callers pass values that have been through prepare_upsert.
asio::awaitable<McpResult<McpServerResponse>> McpConfigService::upsert_server(
    std::string name, std::optional<std::string> description, McpServerTransport transport,
    std::optional<std::string> original_json, bool builtin, bool enabled) const {
  std::string config = transport_to_config_json(transport);
  auto existing = co_await repository->find_by_name_any(name);
  if (!existing) co_return std::unexpected(McpError::Db(std::move(existing.error())));
  if (!*existing) {
    db::CreateMcpServerParams params;
    params.name = std::move(name);
    params.description = std::move(description);
    params.enabled = enabled;
    params.transport_type = std::string(transport_type(transport));
    params.transport_config = std::move(config);
    params.original_json = std::move(original_json);
    params.builtin = builtin;
    auto created = co_await repository->create(std::move(params));
    if (!created) co_return std::unexpected(McpError::Db(std::move(created.error())));
    co_return response_of(std::move(*created));
  }
  // `name` is still intact here because it is moved only in the create branch, which has returned.
  if ((*existing)->builtin) co_return std::unexpected(reserved(name));
  db::UpdateMcpServerParams patch;
  // A missing description is written as null and not left unset, so an upsert replaces the old
  // text instead of keeping it. The JSON text follows the same rule.
  patch.description = description ? common::record::TriState<std::string>(std::move(*description))
                                  : common::record::TriState<std::string>::null();
  patch.original_json = original_json ? common::record::TriState<std::string>(std::move(*original_json))
                                      : common::record::TriState<std::string>::null();
  // Brings a soft-deleted server of this name back under its existing id.
  patch.deleted_at = common::record::TriState<std::int64_t>::null();
  patch.transport_type = std::string(transport_type(transport));
  patch.transport_config = std::move(config);
  patch.enabled = enabled;
  patch.builtin = builtin;
  auto updated = co_await repository->update((*existing)->id, std::move(patch));
  if (!updated) co_return std::unexpected(McpError::Db(std::move(updated.error())));
  co_return response_of(std::move(*updated));
}

// Checks bounds, merges with a row of the same name, compares the result for client callers and
// then stores it. The merge takes copies of the request's fields because the name and description
// are still needed for the final call.
asio::awaitable<McpResult<McpServerResponse>> McpConfigService::add_server_as(
    api_types::mcp::CreateMcpServerRequest request, CallerKind caller) const {
  if (auto fits = check_server_fields("", &request.name, &request.description, &request.transport); !fits)
    co_return std::unexpected(std::move(fits.error()));
  auto prepared = co_await prepare_upsert(request.name, request.transport, request.original_json);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Without an existing row no stored secret was merged in, so there is nothing to compare.
  if (prepared->existing && caller == CallerKind::Client) {
    std::optional<target_bind::OriginalJsonPair> texts;
    if (prepared->submitted_original_json && prepared->original_json)
      texts = target_bind::OriginalJsonPair{*prepared->submitted_original_json, *prepared->original_json};
    auto allowed = target_bind::refuse_moved_with_mask(*prepared->existing, &prepared->submitted_transport,
                                                       prepared->transport, texts);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  }
  // The last argument stores the server disabled, also when it overwrites an enabled one.
  co_return co_await upsert_server(std::move(request.name), std::move(request.description),
                                   std::move(prepared->transport), std::move(prepared->original_json),
                                   request.builtin, false);
}

// Applies a partial edit: a name or transport missing from the request stays out of the patch, and
// the enabled state is never part of it. Bounds, name, merge and client checks all come before the
// single update.
asio::awaitable<McpResult<McpServerResponse>> McpConfigService::edit_server_as(
    std::string id, api_types::mcp::UpdateMcpServerRequest request, CallerKind caller) const {
  const std::optional<std::string> description = request.description.get();
  if (auto fits = check_server_fields("", request.name ? &*request.name : nullptr, &description,
                                      request.transport ? &*request.transport : nullptr);
      !fits)
    co_return std::unexpected(std::move(fits.error()));
  auto found = co_await repository->find_by_id(id);
  if (!found) co_return std::unexpected(McpError::Db(std::move(found.error())));
  if (!*found) co_return std::unexpected(not_found(id));
  const db::McpServerRow row = std::move(**found);

  if (request.name) {
    // Sending the current name back is accepted from anyone. A different name passes only for a
    // builtin row edited by a Local caller.
    if (*request.name != row.name && !(row.builtin && caller == CallerKind::Local)) {
      co_return std::unexpected(
          McpError::InvalidEdit("MCP server name cannot be changed during edit; keep '" + row.name + "'"));
    }
    auto holder = co_await repository->find_by_name_any(*request.name);
    if (!holder) co_return std::unexpected(McpError::Db(std::move(holder.error())));
    // The usual holder is the edited row itself, so only a different id is a conflict.
    if (*holder && (*holder)->id != row.id) {
      co_return std::unexpected((*holder)->builtin ? reserved(*request.name)
                                                   : McpError::NameConflict(*request.name));
    }
  }

  std::optional<McpServerTransport> transport;
  if (request.transport) {
    auto normal = normalize_transport(target_bind::restore_transport(row, *request.transport));
    if (!normal) co_return std::unexpected(std::move(normal.error()));
    transport = std::move(*normal);
  }

  // Three states are possible: unset, null, or a text. Only a text is merged with the stored one;
  // the other two go to the patch as they came.
  common::record::TriState<std::string> original_json = request.original_json;
  std::optional<target_bind::OriginalJsonPair> texts;
  if (request.original_json.has_value()) {
    std::string restored = target_bind::restore_original_json(row, request.original_json.value());
    // Keeps the text as sent beside the merged one for the client check below.
    texts = target_bind::OriginalJsonPair{request.original_json.value(), restored};
    original_json = common::record::TriState<std::string>(std::move(restored));
  }

  // The checks look at the restored and normalized transport, which is what would be stored. The
  // builtin rules come first, then the comparison of masks and target. Local callers skip both.
  if (caller == CallerKind::Client) {
    auto guarded = builtin_guard::check_builtin_edit(row, request.builtin, transport ? &*transport : nullptr);
    if (!guarded) co_return std::unexpected(std::move(guarded.error()));
    if (transport) {
      // The merged transport alone no longer shows which values arrived as masks, so the submitted
      // one is handed over with it.
      auto allowed = target_bind::refuse_moved_with_mask(row, &*request.transport, *transport, texts);
      if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    } else {
      // Without a submitted transport only the texts are compared; the
      // transport handed in is not looked at.
      auto allowed = target_bind::refuse_moved_with_mask(row, nullptr, McpServerTransport{}, texts);
      if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    }
  }

  db::UpdateMcpServerParams patch;
  patch.description = std::move(request.description);
  patch.original_json = std::move(original_json);
  patch.name = std::move(request.name);
  // Type and configuration are always patched together, so the configuration of one kind of
  // transport is not left beside the type of another.
  if (transport) {
    patch.transport_type = std::string(transport_type(*transport));
    patch.transport_config = transport_to_config_json(*transport);
  }
  patch.builtin = request.builtin;
  auto updated = co_await repository->update(row.id, std::move(patch));
  if (!updated) co_return std::unexpected(McpError::Db(std::move(updated.error())));
  co_return response_of(std::move(*updated));
}

// Turns a masked URL back into the stored one and returns any other URL unchanged. An exact match
// wins over a masked one: if the text is the mask of row 1 but the literal URL of row 2, it is
// returned as given. That is why the loop does not stop at the first masked match.
asio::awaitable<McpResult<std::string>> McpConfigService::resolve_server_url(std::string url) const {
  auto rows = co_await repository->list();
  if (!rows) co_return std::unexpected(McpError::Db(std::move(rows.error())));
  bool exact = false;
  std::optional<std::string> masked_match;
  for (const auto& row : *rows) {
    auto transport = transport_from_db(row.transport_type, row.transport_config);
    // Unreadable rows are passed over, and so are transports without a URL.
    if (!transport) continue;
    const std::string* stored = transport_url(*transport);
    if (stored == nullptr) continue;
    if (*stored == url) {
      exact = true;
    } else if (!masked_match && db::mask_url(*stored) == url) {
      // Of several rows with the same mask, the first in list order is used.
      masked_match = *stored;
    }
  }
  if (exact || !masked_match) co_return url;
  co_return std::move(*masked_match);
}

// Fills masked secrets from the stored row, but only while the transport still launches the same
// thing. An unknown id or a changed launch returns the submission as it came, masks included.
// Nothing is written.
asio::awaitable<McpResult<McpServerTransport>> McpConfigService::with_stored_secrets(
    std::string id, McpServerTransport transport) const {
  auto found = co_await repository->find_by_id(id);
  if (!found) co_return std::unexpected(McpError::Db(std::move(found.error())));
  if (!*found) co_return transport;
  const db::McpServerRow& row = **found;
  auto stored = transport_from_db(row.transport_type, row.transport_config);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // This copy is restored and normalized so that it can be compared with the stored transport on
  // equal terms.
  auto restored = normalize_transport(target_bind::restore_transport(row, transport));
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  // With a different launch the stored secrets are withheld, and the caller gets its own transport
  // back.
  if (!target_bind::same_launch(*stored, *restored, target_bind::free_variables(row))) co_return transport;
  auto stored_json = common::json::parse(row.transport_config);
  if (!stored_json) co_return std::unexpected(McpError::Json(stored_json.error()));
  // The second restoration works on JSON and edits `handed_back` in place, so the transport is
  // written out, completed from the stored configuration and read in again.
  Json handed_back = common::record::write_json(*restored);
  db::restore_masked_mcp_transport(handed_back, *stored_json);
  auto back = common::record::read_json<McpServerTransport>(handed_back);
  if (!back) co_return std::unexpected(McpError::Json(back.error().message));
  co_return std::move(*back);
}

asio::awaitable<McpResult<void>> McpConfigService::persist_test_result(
    std::string id, api_types::mcp::McpConnectionTestResult result) const {
  // A test of a server that is not stored (an id of the client's own, or
  // one deleted meanwhile) keeps nothing.
  auto found = co_await repository->find_by_id(id);
  if (!found) co_return std::unexpected(McpError::Db(std::move(found.error())));
  if (!*found) co_return McpResult<void>{};
  // Stays empty after a failed test; a success carries the current time in milliseconds.
  std::optional<std::int64_t> connected;
  if (result.success) connected = common::now_ms();
  // Status and tools are two separate writes. If the first fails, the tools are not touched.
  auto status = co_await repository->update_status(id, result.success ? "connected" : "error", connected);
  if (!status) co_return std::unexpected(McpError::Db(std::move(status.error())));
  std::optional<std::string> tools;
  // A result without a tool list passes an empty value on to update_tools.
  if (result.tools) tools = tools_to_json(*result.tools);
  auto stored = co_await repository->update_tools(id, std::move(tools));
  if (!stored) co_return std::unexpected(McpError::Db(std::move(stored.error())));
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp
