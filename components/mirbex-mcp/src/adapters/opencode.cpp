/*
 * Reads, adds and removes MCP server entries in the opencode tool's two JSON config files. Work
 * starts from paths(); each file goes through read(), which tells a missing file from one that
 * fails to read or parse. transport_of() turns an entry into a transport and entry_of() does the
 * reverse, so what entry_of() writes must stay readable to transport_of(). No state is kept
 * between calls: a change edits the "mcp" object in the parsed document and writes the whole
 * document back.
 */
#include <map>
#include <system_error>

#include "mirbex/common/json.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace opencode_file {

// The tool reads both names and writes the second when neither exists.
constexpr const char* kNames[] = {"opencode.json", "opencode.jsonc"};

// The order matters to the callers: detect_existing lets a later path override an earlier one, and
// install_server takes index 0 when neither file exists. The list is empty only without a config
// home, which those callers report as not installed.
std::vector<std::filesystem::path> paths() {
  std::vector<std::filesystem::path> out;
  if (auto dir = common::user_dirs::config_home())
    for (const char* name : kNames) out.push_back(*dir / "opencode" / name);
  return out;
}

std::vector<std::string> strings_of(const Json& entry, const char* key) {
  std::vector<std::string> out;
  if (auto list = entry.find(key); list != entry.end() && list->is_array())
    for (const auto& item : *list)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The tool's own entries are "local" (the command line as one array, the
// variables under "environment") and "remote" (a URL that it tries as
// streamable HTTP and then as SSE); entries typed by transport kind are
// read too.
std::optional<McpServerTransport> transport_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::string kind = "stdio";
  if (auto type = entry.find("type"); type != entry.end() && type->is_string())
    kind = type->get<std::string>();
  if (kind == "local") {
    auto line = strings_of(entry, "command");
    // An empty line is turned away first, as front() and begin() + 1 need at least one element.
    // With ["npx", "-y", "srv"] the command is npx and the arguments are -y and srv.
    if (line.empty()) return std::nullopt;
    McpStdio stdio{line.front(), {line.begin() + 1, line.end()}, string_members(entry, "environment")};
    return stdio;
  }
  if (kind == "stdio") {
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return std::nullopt;
    return McpStdio{command->get<std::string>(), strings_of(entry, "args"), string_members(entry, "env")};
  }
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return std::nullopt;
  std::string address = url->get<std::string>();
  auto headers = string_members(entry, "headers");
  if (kind == "remote") {
    // "remote" does not say which transport is meant, so the end of the path decides, with query
    // and fragment cut off first. A URL ending in /sse?x=1 is read as SSE, one ending in
    // /mcp?next=/sse as HTTP. The view looks into address, which may therefore be moved from only
    // after the test.
    std::string_view path = address;
    path = path.substr(0, path.find_first_of("?#"));
    if (path.ends_with("/sse")) return McpSse{std::move(address), std::move(headers)};
    return McpHttp{std::move(address), std::move(headers)};
  }
  if (kind == "sse") return McpSse{std::move(address), std::move(headers)};
  if (kind == "http" || kind == "streamable_http") return McpHttp{std::move(address), std::move(headers)};
  return std::nullopt;
}

// Written in the tool's own shape: it refuses any other "type".
Json entry_of(const McpServerTransport& transport) {
  Json entry = Json::object();
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    entry["type"] = "local";
    Json line = Json::array({stdio->command});
    for (const auto& arg : stdio->args) line.push_back(arg);
    entry["command"] = std::move(line);
    if (!stdio->env.empty()) entry["environment"] = stdio->env;
  } else {
    // Both remote kinds are written alike, so the kind itself is not stored; transport_of works it
    // out again from the URL. The dereference below relies on each kind other than McpStdio having
    // a URL.
    entry["type"] = "remote";
    entry["url"] = *transport_url(transport);
    if (!secret_map(transport).empty()) entry["headers"] = secret_map(transport);
  }
  return entry;
}

// Three outcomes are kept apart: an error when reading or parsing fails, an empty optional when
// there is no text, and the document otherwise. Callers skip the empty one but stop at an error,
// so a file that does not parse is not overwritten.
asio::awaitable<McpResult<std::optional<Json>>> read(const std::filesystem::path& path) {
  McpResult<std::optional<std::string>> text;
  text = co_await read_tool_file(path);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<Json>();
  auto document = parse_jsonc(text->value());
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return std::optional<Json>(std::move(*document));
}

// True means that the document is present, is an object and has an object under "mcp" with this
// name. remove_server relies on that when it takes the value and calls at("mcp") without further
// tests.
bool holds(const std::optional<Json>& document, const std::string& name) {
  if (!document || !document->is_object()) return false;
  auto listed = document->find("mcp");
  return listed != document->end() && listed->is_object() && listed->contains(name);
}

}  // namespace opencode_file

// One pass copies the text without its comments and hands the rest to the JSON parser. Strings are
// copied whole, so the two slashes in a URL value are not taken for a comment.
McpResult<Json> parse_jsonc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      out += text[i++];
      while (i < text.size()) {
        const char s = text[i++];
        out += s;
        // The character after a backslash is copied along with it, so an escaped quote does not
        // end the string and slashes that follow it still count as text.
        if (s == '\\') {
          if (i < text.size()) out += text[i++];
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const auto end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      out += text[i++];
    }
  }
  auto parsed = common::json::parse(out);
  if (!parsed) return std::unexpected(McpError::Json(parsed.error()));
  return std::move(*parsed);
}

McpResult<std::vector<DetectedServer>> opencode_servers(const Json& document) {
  std::vector<DetectedServer> servers;
  auto listed = document.is_object() ? document.find("mcp") : document.end();
  if (listed == document.end()) return servers;
  if (!listed->is_object()) return std::unexpected(agent_operation("mcp field is not an object"));
  for (const auto& [name, entry] : listed->items()) {
    auto transport = opencode_file::transport_of(entry);
    if (transport) servers.push_back(DetectedServer{name, std::move(*transport), true, std::nullopt});
  }
  return servers;
}

asio::awaitable<McpResult<bool>> OpencodeAdapter::is_installed() const {
  auto dir = common::user_dirs::config_home();
  std::error_code ec;
  co_return dir&& std::filesystem::exists(*dir / "opencode", ec);
}

asio::awaitable<McpResult<std::vector<DetectedServer>>> OpencodeAdapter::detect_existing() const {
  const auto paths = opencode_file::paths();
  if (paths.empty()) co_return std::unexpected(not_installed("opencode"));
  // The second file's entry of a name wins, as in the tool.
  std::map<std::string, DetectedServer> found;
  for (const auto& path : paths) {
    auto document = co_await opencode_file::read(path);
    if (!document) co_return std::unexpected(std::move(document.error()));
    if (!*document) continue;
    auto servers = opencode_servers(document->value());
    if (!servers) co_return std::unexpected(std::move(servers.error()));
    for (auto& server : *servers) found.insert_or_assign(server.name, std::move(server));
  }
  std::vector<DetectedServer> out;
  out.reserve(found.size());
  for (auto& [name, server] : found) out.push_back(std::move(server));
  co_return out;
}

// Into the file that holds the name, else the first that exists, else a new
// opencode.json.
asio::awaitable<McpResult<void>> OpencodeAdapter::install_server(std::string name,
                                                                 McpServerTransport transport) const {
  const auto paths = opencode_file::paths();
  if (paths.empty()) co_return std::unexpected(not_installed("opencode"));
  std::optional<std::size_t> chosen;
  std::optional<Json> document;
  // A file without the name is only a provisional choice. If opencode.json lacks the name and
  // opencode.jsonc holds it, chosen goes from 0 to 1 and document is replaced too. The two must
  // change together, since document is written back to paths[chosen].
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto read = co_await opencode_file::read(paths[i]);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) continue;
    const bool holds = opencode_file::holds(*read, name);
    if (!chosen || holds) {
      chosen = i;
      document = std::move(*read);
    }
    if (holds) break;
  }
  const auto& path = paths[chosen.value_or(0)];
  Json doc = document ? std::move(*document) : Json::object();
  if (!doc.is_object()) co_return std::unexpected(agent_operation("config root is not an object"));
  // Only a missing "mcp" is created. A value of another type is an error, so that existing content
  // is not replaced by an empty object.
  if (!doc.contains("mcp")) doc["mcp"] = Json::object();
  if (!doc["mcp"].is_object()) co_return std::unexpected(agent_operation("mcp field is not an object"));
  doc["mcp"][name] = opencode_file::entry_of(transport);
  co_return co_await write_tool_file(path, pretty_json(doc));
}

// From every file that holds the name; the others are left as they are.
asio::awaitable<McpResult<void>> OpencodeAdapter::remove_server(std::string name) const {
  const auto paths = opencode_file::paths();
  if (paths.empty()) co_return std::unexpected(not_installed("opencode"));
  for (const auto& path : paths) {
    auto read = co_await opencode_file::read(path);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // A missing file counts as not holding the name, so removing a name found in neither file
    // succeeds without a write.
    if (!opencode_file::holds(*read, name)) continue;
    Json& document = read->value();
    document.at("mcp").erase(name);
    auto written = co_await write_tool_file(path, pretty_json(document));
    if (!written) co_return written;
  }
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
