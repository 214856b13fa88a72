#pragma once
// Skills offered by MCP servers as "skill://" resources.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_skills/loader.hpp"

namespace mirbex::engine_skills {

// What the skill loader needs of the MCP manager; implemented above this
// component by the engine's MCP client.
class McpResourcePort {
 public:
  virtual ~McpResourcePort() = default;
  // The connected servers, in no particular order.
  virtual std::vector<std::string> server_names() const = 0;
  // Whether the server announced resource support (false for an unknown name).
  virtual bool server_supports_resources(std::string_view server) const = 0;
  // The URIs of the server's resources in its order, or the error's text.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_resources(
      std::string server) = 0;
  // The text of one resource, or the error's text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string server,
                                                                                        std::string uri) = 0;
};

inline constexpr std::string_view kSkillUriPrefix = "skill://";

// "tools" and "skill://git/commit" give "tools:git:commit".
std::string uri_to_skill_name(std::string_view server, std::string_view uri);

// One untrusted skill per readable "skill://" resource of each server that
// supports resources; failures are logged and skipped.
boost::asio::awaitable<std::vector<LoadedSkill>> load_mcp_skills(std::shared_ptr<McpResourcePort> mcp);

}  // namespace mirbex::engine_skills
