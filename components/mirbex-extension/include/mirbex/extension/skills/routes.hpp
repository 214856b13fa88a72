#pragma once
// The /api/skills routes (25 routes on 23 paths), mounted behind
// authentication; every authenticated caller may use each. The fixed paths
// win over "/api/skills/{name}", whose only method is DELETE.
//
//   GET    /api/skills                          user skills (newest first), then built-in ones
//   GET    /api/skills/builtin-auto             the auto-inject skills
//   POST   /api/skills/info                     {skill_path} -> {name, description}
//   GET    /api/skills/paths                    {user_skills_dir, builtin_skills_dir}
//   POST   /api/skills/import                   {skill_path}: a copy
//   POST   /api/skills/import-symlink           {skill_path}: links, or a zip import
//   POST   /api/skills/export-symlink           {skill_path, target_dir}
//   DELETE /api/skills/{name}                   a user skill
//   POST   /api/skills/scan                     {folder_path} -> {skills}
//   GET    /api/skills/detect-paths             other tools' skill folders present
//   GET    /api/skills/detect-external          those and the custom folders, with skills
//   POST   /api/skills/builtin-rule             {file_name} -> text
//   POST   /api/skills/builtin-skill            {file_name} -> text
//   POST   /api/skills/materialize-for-agent    {conversation_id, skills} -> {skills}
//   POST   /api/skills/assistant-rule/read      {assistant_id, locale?} -> text
//   POST   /api/skills/assistant-rule/write     {assistant_id, content, locale?} -> true
//   DELETE /api/skills/assistant-rule/{id}      -> whether any file went
//   POST   /api/skills/assistant-skill/read     (as the rule routes)
//   POST   /api/skills/assistant-skill/write
//   DELETE /api/skills/assistant-skill/{id}
//   GET    /api/skills/external-paths           the custom external folders
//   POST   /api/skills/external-paths           {name, path}
//   DELETE /api/skills/external-paths           {path}
//   POST   /api/skills/market/enable            fetch the market into the user skills
//   POST   /api/skills/market/disable           remove what it brought

#include <memory>
#include <string>

#include "mirbex/extension/assistant_rule_dispatcher.hpp"
#include "mirbex/extension/skills/external_paths.hpp"
#include "mirbex/extension/skills/market.hpp"
#include "mirbex/extension/skills/paths.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::extension::skills {

// Where the skills market comes from: the repository's web address (a
// setting) and the client that downloads its archive.
struct SkillsMarketSource {
  std::string repository;
  std::shared_ptr<http::HttpClient> client;
  MarketLimits limits;
};

struct SkillRouterState {
  SkillPaths skill_paths;
  std::shared_ptr<ExternalPathsManager> external_paths;
  // The assistant service's rule and skill files; without it the routes use
  // the files of `skill_paths` directly.
  std::shared_ptr<AssistantRuleDispatcher> assistant_dispatcher;
  std::shared_ptr<const SkillsMarketSource> market;
};

void skill_routes(http::StateGroup<SkillRouterState> group);

}  // namespace mirbex::extension::skills
