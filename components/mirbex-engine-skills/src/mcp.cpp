/*
 * Turns the resources of MCP servers into skills. load_mcp_skills goes through the servers one by
 * one, reads each resource under the skill prefix and parses it as loader.cpp does a file, with
 * uri_to_skill_name giving the name; a failure costs just the server or resource concerned.
 */
#include "mirbex/engine_skills/mcp.hpp"

#include "log.hpp"
#include "mirbex/engine_skills/frontmatter.hpp"

namespace mirbex::engine_skills {

// The prefix followed by `git/commit` on server `docs` becomes `docs:git:commit`. The server name
// in front keeps equal paths on different servers apart.
std::string uri_to_skill_name(std::string_view server, std::string_view uri) {
  if (uri.starts_with(kSkillUriPrefix)) uri.remove_prefix(kSkillUriPrefix.size());
  std::string rest(uri);
  std::replace(rest.begin(), rest.end(), '/', ':');
  return std::string(server) + ":" + rest;
}

// Needs a non-null `mcp`, which load_all_skills checks. The pointer is held by value, so the port
// outlives every suspension.
boost::asio::awaitable<std::vector<LoadedSkill>> load_mcp_skills(std::shared_ptr<McpResourcePort> mcp) {
  std::vector<LoadedSkill> out;
  for (const auto& server : mcp->server_names()) {
    if (!mcp->server_supports_resources(server)) continue;
    auto uris = co_await mcp->list_resources(server);
    if (!uris) {
      logger()->warn("failed to list mcp resources module=mirbex_engine_skills::mcp server={} error={}",
                     server, uris.error());
      continue;
    }
    for (const auto& uri : *uris) {
      if (!uri.starts_with(kSkillUriPrefix)) continue;
      auto text = co_await mcp->read_resource(server, uri);
      if (!text) {
        logger()->warn(
            "failed to read mcp resource module=mirbex_engine_skills::mcp server={} uri={} error={}", server,
            uri, text.error());
        continue;
      }
      auto name = uri_to_skill_name(server, uri);
      auto parsed = parse_frontmatter(*text);
      LoadedSkill skill;
      // Uses `name` before it is moved into the metadata below. There is no skill folder to pass
      // on, hence the nullopt there.
      skill.canonical_path = "<mcp:" + name + ">";
      skill.metadata = parse_skill_fields(parsed.frontmatter, parsed.body, std::move(name), SkillSource::Mcp,
                                          LoadedFrom::Mcp, std::nullopt);
      out.push_back(std::move(skill));
    }
  }
  co_return out;
}

}  // namespace mirbex::engine_skills
