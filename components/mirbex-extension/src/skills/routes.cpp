#include "mirbex/extension/skills/routes.hpp"

#include <algorithm>
#include <utility>

#include "log.hpp"
#include "mirbex/api_types/skill.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/extension/skills/import.hpp"
#include "mirbex/extension/skills/scan.hpp"
#include "mirbex/extension/skills/service.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::extension::skills {

namespace {

namespace api = api_types::skill;
using http::Result;
using http::RouteContext;
using State = SkillRouterState;

template <class T>
Result<T> converted(std::expected<T, ExtensionError> value) {
  if (!value) return std::unexpected(to_api_error(std::move(value.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*value);
  }
}

api::ScannedSkillResponse scanned_response(ScannedSkill skill) {
  return {std::move(skill.name), std::move(skill.description), std::move(skill.path)};
}

api::SkillSourceResponse source_of(SkillOrigin origin) {
  switch (origin) {
    case SkillOrigin::Custom:
      return api::SkillSourceResponse::Custom;
    case SkillOrigin::Extension:
      return api::SkillSourceResponse::Extension;
    case SkillOrigin::Builtin:
      break;
  }
  return api::SkillSourceResponse::Builtin;
}

asio::awaitable<Result<std::vector<api::SkillListItemResponse>>> list_skills(State state, RouteContext&) {
  std::vector<api::SkillListItemResponse> out;
  for (auto& item : co_await list_available_skills(state.skill_paths)) {
    out.push_back({std::move(item.name), std::move(item.description), std::move(item.location),
                   std::move(item.relative_location), item.is_custom, source_of(item.origin)});
  }
  co_return out;
}

asio::awaitable<Result<std::vector<api::BuiltinAutoSkillResponse>>> builtin_auto(State state, RouteContext&) {
  auto listed = co_await list_builtin_auto_skills(state.skill_paths);
  if (!listed) co_return std::vector<api::BuiltinAutoSkillResponse>{};
  co_return std::move(*listed);
}

asio::awaitable<Result<api::ReadSkillInfoResponse>> skill_info(State, RouteContext&,
                                                               api::ReadSkillInfoRequest body) {
  auto info = co_await read_skill_info(std::filesystem::path(body.skill_path));
  if (!info) co_return std::unexpected(to_api_error(std::move(info.error())));
  co_return api::ReadSkillInfoResponse{std::move(info->name), std::move(info->description)};
}

asio::awaitable<Result<api::SkillPathsResponse>> skill_paths_route(State state, RouteContext&) {
  auto [user, builtin] = get_skill_paths(state.skill_paths);
  co_return api::SkillPathsResponse{std::move(user), std::move(builtin)};
}

asio::awaitable<Result<api::ImportSkillResponse>> import_copy(State state, RouteContext&,
                                                              api::ImportSkillRequest body) {
  auto name = co_await import_skill(state.skill_paths, std::filesystem::path(body.skill_path));
  if (!name) co_return std::unexpected(to_api_error(std::move(name.error())));
  co_return api::ImportSkillResponse{*name, {*name}};
}

asio::awaitable<Result<api::ImportSkillResponse>> import_symlink(State state, RouteContext&,
                                                                 api::ImportSkillRequest body) {
  auto names = co_await import_skills_with_symlink(state.skill_paths, std::filesystem::path(body.skill_path));
  if (!names) co_return std::unexpected(to_api_error(std::move(names.error())));
  std::string first = names->empty() ? std::string() : names->front();
  co_return api::ImportSkillResponse{std::move(first), std::move(*names)};
}

asio::awaitable<Result<>> export_symlink(State, RouteContext&, api::ExportSkillRequest body) {
  co_return converted(co_await export_skill_with_symlink(std::filesystem::path(body.skill_path),
                                                         std::filesystem::path(body.target_dir)));
}

asio::awaitable<Result<>> delete_user_skill(State state, RouteContext& ctx) {
  co_return converted(co_await delete_skill(state.skill_paths, ctx.param("name")));
}

asio::awaitable<Result<api::ScanForSkillsResponse>> scan_for_skills(State, RouteContext&,
                                                                    api::ScanForSkillsRequest body) {
  auto scanned = co_await scan_skill_dirs(std::filesystem::path(body.folder_path));
  if (!scanned) co_return std::unexpected(to_api_error(std::move(scanned.error())));
  api::ScanForSkillsResponse out;
  for (auto& skill : *scanned) out.skills.push_back(scanned_response(std::move(skill)));
  co_return out;
}

asio::awaitable<Result<std::vector<api::NamedPathResponse>>> detect_paths(State, RouteContext&) {
  std::vector<api::NamedPathResponse> out;
  for (auto& found : detect_known_paths(common::user_dirs::home()))
    out.push_back({std::move(found.name), std::move(found.path)});
  co_return out;
}

asio::awaitable<Result<std::vector<api::ExternalSkillSourceResponse>>> detect_external(State state,
                                                                                       RouteContext&) {
  auto sources = co_await detect_and_count_external_skills(common::user_dirs::home(),
                                                           state.external_paths->get_custom_external_paths());
  std::vector<api::ExternalSkillSourceResponse> out;
  for (auto& source : sources) {
    api::ExternalSkillSourceResponse item{
        std::move(source.name), std::move(source.path), std::move(source.source), source.skill_count, {}};
    for (auto& skill : source.skills) item.skills.push_back(scanned_response(std::move(skill)));
    out.push_back(std::move(item));
  }
  co_return out;
}

asio::awaitable<Result<std::string>> builtin_rule(State state, RouteContext&,
                                                  api::ReadBuiltinResourceRequest body) {
  co_return converted(co_await read_builtin_rule(state.skill_paths, std::move(body.file_name)));
}

asio::awaitable<Result<std::string>> builtin_skill(State state, RouteContext&,
                                                   api::ReadBuiltinResourceRequest body) {
  co_return converted(co_await read_builtin_skill(state.skill_paths, std::move(body.file_name)));
}

asio::awaitable<Result<api::MaterializeSkillsResponse>> materialize_for_agent(
    State state, RouteContext&, api::MaterializeSkillsRequest body) {
  if (common::trim_white_space(body.conversation_id).empty()) {
    co_return std::unexpected(common::ApiError::BadRequest("conversationId must not be empty"));
  }
  auto resolved = co_await materialize_skills_for_agent(state.skill_paths, std::move(body.conversation_id),
                                                        std::move(body.skills));
  if (!resolved) co_return std::unexpected(to_api_error(std::move(resolved.error())));
  api::MaterializeSkillsResponse out;
  for (auto& skill : *resolved) {
    out.skills.push_back({std::move(skill.name), common::text::utf8_lossy(skill.path.native())});
  }
  co_return out;
}

// ---- an assistant's rule and skill files ----

enum class AssistantFileKind { Rule, Skill };

std::filesystem::path assistant_folder(const State& state, AssistantFileKind kind) {
  return kind == AssistantFileKind::Rule ? state.skill_paths.assistant_rules_dir
                                         : state.skill_paths.assistant_skills_dir;
}

template <AssistantFileKind Kind>
asio::awaitable<Result<std::string>> read_assistant_file(State state, RouteContext&,
                                                         api::ReadAssistantRuleRequest body) {
  if (state.assistant_dispatcher) {
    auto& port = *state.assistant_dispatcher;
    if constexpr (Kind == AssistantFileKind::Rule) {
      co_return converted(co_await port.read_rule(std::move(body.assistant_id), std::move(body.locale)));
    } else {
      co_return converted(co_await port.read_skill(std::move(body.assistant_id), std::move(body.locale)));
    }
  }
  co_return converted(co_await read_assistant_resource(assistant_folder(state, Kind),
                                                       std::move(body.assistant_id), std::move(body.locale)));
}

template <AssistantFileKind Kind>
asio::awaitable<Result<bool>> write_assistant_file(State state, RouteContext&,
                                                   api::WriteAssistantRuleRequest body) {
  if (state.assistant_dispatcher) {
    auto& port = *state.assistant_dispatcher;
    std::expected<void, ExtensionError> done;
    if constexpr (Kind == AssistantFileKind::Rule) {
      done = co_await port.write_rule(std::move(body.assistant_id), std::move(body.locale),
                                      std::move(body.content));
    } else {
      done = co_await port.write_skill(std::move(body.assistant_id), std::move(body.locale),
                                       std::move(body.content));
    }
    if (!done) co_return std::unexpected(to_api_error(std::move(done.error())));
    co_return true;
  }
  co_return converted(co_await write_assistant_resource(assistant_folder(state, Kind),
                                                        std::move(body.assistant_id), std::move(body.locale),
                                                        std::move(body.content)));
}

template <AssistantFileKind Kind>
asio::awaitable<Result<bool>> delete_assistant_file(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  if (state.assistant_dispatcher) {
    auto& port = *state.assistant_dispatcher;
    if constexpr (Kind == AssistantFileKind::Rule) {
      co_return converted(co_await port.delete_rule(std::move(id)));
    } else {
      co_return converted(co_await port.delete_skill(std::move(id)));
    }
  }
  co_return converted(co_await delete_assistant_resource(assistant_folder(state, Kind), std::move(id)));
}

// ---- external folders ----

asio::awaitable<Result<std::vector<api::NamedPathResponse>>> get_external_paths(State state, RouteContext&) {
  std::vector<api::NamedPathResponse> out;
  for (auto& entry : state.external_paths->get_custom_external_paths()) {
    out.push_back({std::move(entry.name), std::move(entry.path)});
  }
  co_return out;
}

asio::awaitable<Result<>> add_external_path(State state, RouteContext&, api::AddExternalPathRequest body) {
  co_return converted(
      co_await state.external_paths->add_custom_external_path(std::move(body.name), std::move(body.path)));
}

asio::awaitable<Result<>> remove_external_path(State state, RouteContext&,
                                               api::RemoveExternalPathRequest body) {
  co_return converted(co_await state.external_paths->remove_custom_external_path(std::move(body.path)));
}

// ---- the market ----

asio::awaitable<Result<>> enable_skills_market(State state, RouteContext&) {
  if (!state.market || !state.market->client) {
    co_return std::unexpected(common::ApiError::Internal("the skills market has no download client"));
  }
  const auto& market = *state.market;
  auto registered =
      co_await state.external_paths->add_custom_external_path(kMarketExternalName, market.repository);
  if (!registered) co_return std::unexpected(to_api_error(std::move(registered.error())));
  auto names =
      co_await fetch_skills_market(state.skill_paths, market.repository, *market.client, market.limits);
  if (!names) co_return std::unexpected(to_api_error(std::move(names.error())));
  std::string listed;
  for (const auto& name : *names) {
    if (!listed.empty()) listed += ",";
    listed += name;
  }
  common::log_event(*skill_logger(), spdlog::level::info, "skills market enabled and fetched",
                    {{"count", names->size()}, {"skills", listed}});
  co_return Result<>{};
}

asio::awaitable<Result<>> disable_skills_market(State state, RouteContext&) {
  const std::string repository = state.market ? state.market->repository : std::string();
  auto removed = co_await state.external_paths->remove_custom_external_path(repository);
  if (!removed) co_return std::unexpected(to_api_error(std::move(removed.error())));
  const auto names = co_await remove_market_skills(state.skill_paths);
  common::log_event(*skill_logger(), spdlog::level::info, "skills market disabled and skills removed",
                    {{"count", names.size()}});
  co_return Result<>{};
}

}  // namespace

void skill_routes(http::StateGroup<SkillRouterState> group) {
  using K = AssistantFileKind;
  group.get("/api/skills", list_skills)
      .get("/api/skills/builtin-auto", builtin_auto)
      .post("/api/skills/info", skill_info)
      .get("/api/skills/paths", skill_paths_route)
      .post("/api/skills/import", import_copy)
      .post("/api/skills/import-symlink", import_symlink)
      .post("/api/skills/export-symlink", export_symlink)
      .del("/api/skills/{name}", delete_user_skill)
      .post("/api/skills/scan", scan_for_skills)
      .get("/api/skills/detect-paths", detect_paths)
      .get("/api/skills/detect-external", detect_external)
      .post("/api/skills/builtin-rule", builtin_rule)
      .post("/api/skills/builtin-skill", builtin_skill)
      .post("/api/skills/materialize-for-agent", materialize_for_agent)
      .post("/api/skills/assistant-rule/read", read_assistant_file<K::Rule>)
      .post("/api/skills/assistant-rule/write", write_assistant_file<K::Rule>)
      .del("/api/skills/assistant-rule/{id}", delete_assistant_file<K::Rule>)
      .post("/api/skills/assistant-skill/read", read_assistant_file<K::Skill>)
      .post("/api/skills/assistant-skill/write", write_assistant_file<K::Skill>)
      .del("/api/skills/assistant-skill/{id}", delete_assistant_file<K::Skill>)
      .get("/api/skills/external-paths", get_external_paths)
      .post("/api/skills/external-paths", add_external_path)
      .del("/api/skills/external-paths", remove_external_path)
      .post("/api/skills/market/enable", enable_skills_market)
      .post("/api/skills/market/disable", disable_skills_market);
}

}  // namespace mirbex::extension::skills
