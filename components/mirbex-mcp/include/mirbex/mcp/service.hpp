#pragma once
// The stored MCP servers: list, read, toggle, soft delete, create and edit by
// name, and what the connection test needs of storage.
//
// Servers are written by name: a create under a name that a row holds,
// deleted or not, rewrites that row and keeps its id (a deleted row comes
// back). Callers that may not see secrets (CallerKind::Client) hand masks
// back; target_bind.hpp says where these become the stored secrets again.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/mcp.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/db/repository/mcp_server.hpp"
#include "mirbex/mcp/target_bind.hpp"
#include "mirbex/mcp/types.hpp"

namespace mirbex::mcp {

using auth::CallerKind;

// The one built-in server whose image-generation settings a browser caller
// may change, and those settings.
inline constexpr std::string_view kImageGenerationServer = "mirbex-image-generation";
inline constexpr std::string_view kImageGenerationVariables[] = {"MIRBEX_IMG_PROVIDER_ID",
                                                                 "MIRBEX_IMG_PLATFORM", "MIRBEX_IMG_BASE_URL",
                                                                 "MIRBEX_IMG_MODEL", "MIRBEX_IMG_API_KEY"};

namespace builtin_guard {

// For browser callers: a built-in row keeps its flag and launch target, and
// only the image-generation server takes new values, for its five settings;
// other secret entries may only be kept or handed back as masks.
// InvalidEdit "The {subject} of the builtin MCP server '{name}' cannot be
// changed from the WebUI".
McpResult<void> check_builtin_edit(const db::McpServerRow& row, std::optional<bool> builtin,
                                   const McpServerTransport* fresh);

}  // namespace builtin_guard

// The bounds of a server as a client or an import hands it over (see
// mirbex/common/field_bounds.hpp): its name, description and transport (a
// program's command, arguments and environment; an address and its
// headers). `prefix` is where the server stands in the request ("",
// "servers[2]."); absent members are not looked at. InvalidField naming the
// first member at fault.
McpResult<void> check_server_fields(std::string_view prefix, const std::string* name,
                                    const std::optional<std::string>* description,
                                    const McpServerTransport* transport);

// What prepare_upsert found and what is to be stored.
struct UpsertWrite {
  std::optional<db::McpServerRow> existing;  // the row of that name, deleted ones included
  std::optional<std::string> submitted_original_json;
  std::optional<std::string> original_json;  // masked targets put back
  McpServerTransport submitted_transport;
  McpServerTransport transport;  // masked targets put back, then normalised
};

namespace agent_import {

// {"mcpServers":{name:{...}}} written pretty: stdio "args" (when any),
// "command", "env" (when any); remote "headers" (when any), "type", "url".
McpResult<std::string> original_json(const std::string& name, const McpServerTransport& transport);

}  // namespace agent_import

class McpConfigService {
 public:
  explicit McpConfigService(std::shared_ptr<const db::IMcpServerRepository> repository)
      : repository(std::move(repository)) {}

  // Every live server, oldest first. A row that cannot be read is left out
  // with a warning; it never fails the list.
  boost::asio::awaitable<McpResult<std::vector<McpServerResponse>>> list_servers() const;
  boost::asio::awaitable<McpResult<McpServerResponse>> get_server(std::string id) const;
  boost::asio::awaitable<McpResult<McpServerResponse>> toggle_server(std::string id) const;
  boost::asio::awaitable<McpResult<void>> delete_server(std::string id) const;

  boost::asio::awaitable<McpResult<UpsertWrite>> prepare_upsert(
      std::string name, McpServerTransport submitted, std::optional<std::string> original_json) const;
  boost::asio::awaitable<McpResult<McpServerResponse>> upsert_server(std::string name,
                                                                     std::optional<std::string> description,
                                                                     McpServerTransport transport,
                                                                     std::optional<std::string> original_json,
                                                                     bool builtin, bool enabled) const;
  // The create route: written disabled.
  boost::asio::awaitable<McpResult<McpServerResponse>> add_server_as(
      api_types::mcp::CreateMcpServerRequest request, CallerKind caller) const;
  boost::asio::awaitable<McpResult<McpServerResponse>> edit_server_as(
      std::string id, api_types::mcp::UpdateMcpServerRequest request, CallerKind caller) const;
  // The stored URL of a server whose masked URL is `url`; `url` itself when
  // a row holds it exactly or no masked URL matches.
  boost::asio::awaitable<McpResult<std::string>> resolve_server_url(std::string url) const;

  // Writes each item by name (disabled unless it says otherwise), in order;
  // items named like a built-in row are left out with a warning. For a
  // browser caller every item is checked first and a moved target that hands
  // back a mask refuses the whole batch before anything is written. A failure
  // while writing keeps the items written before it.
  boost::asio::awaitable<McpResult<std::vector<McpServerResponse>>> batch_import_as(
      std::vector<api_types::mcp::ImportMcpServerRequest> items, CallerKind caller) const;
  boost::asio::awaitable<McpResult<std::vector<McpServerResponse>>> batch_import(
      std::vector<api_types::mcp::ImportMcpServerRequest> items) const;
  // The named servers among those detected in one tool: each name once;
  // "Not found", the tool's reason (or "Not importable") and "Already exists"
  // (a live or built-in row of that name) are skipped; the rest are written
  // disabled, with the values read from the tool.
  struct ImportedDetected {
    std::vector<McpServerResponse> imported;
    std::vector<api_types::mcp::SkippedAgentConfig> skipped;
  };
  boost::asio::awaitable<McpResult<ImportedDetected>> import_detected(
      std::vector<api_types::mcp::DetectedMcpServerEntry> detected, std::vector<std::string> names) const;

  // The transport to test for a stored server: masks filled in from storage
  // only when the launch target is kept; unchanged when no live row has the id.
  boost::asio::awaitable<McpResult<McpServerTransport>> with_stored_secrets(
      std::string id, McpServerTransport transport) const;
  // Status first ("connected" with the time, or "error"), then the tool list
  // (NULL when the test failed).
  boost::asio::awaitable<McpResult<void>> persist_test_result(
      std::string id, api_types::mcp::McpConnectionTestResult result) const;

  std::shared_ptr<const db::IMcpServerRepository> repository;
};

}  // namespace mirbex::mcp
