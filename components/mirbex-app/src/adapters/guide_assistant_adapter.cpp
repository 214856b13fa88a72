/*
 * Answers the guide's requests by calling the assistant service and the skill listing, then moving
 * the results into the guide's own summary types. Service errors are passed on as display text,
 * because the guide's result carries its error as a string.
 */
#include "adapters/guide_assistant_adapter.hpp"

#include "mirbex/assistant/service.hpp"
#include "mirbex/extension/skills/service.hpp"

namespace mirbex::app {

namespace asio = boost::asio;
using team::guide::GuideAssistantSummary;
using team::guide::GuideResult;
using team::guide::GuideSkillSummary;

GuideAssistantAdapter::GuideAssistantAdapter(std::shared_ptr<assistant::AssistantService> assistants,
                                             std::shared_ptr<const extension::skills::SkillPaths> skill_paths)
    : assistants_(std::move(assistants)), skill_paths_(std::move(skill_paths)) {}

asio::awaitable<GuideResult<std::vector<GuideAssistantSummary>>> GuideAssistantAdapter::list_assistants() {
  auto listed = co_await assistants_->list();
  if (!listed) co_return std::unexpected(listed.error().display());
  std::vector<GuideAssistantSummary> out;
  out.reserve(listed->size());
  // The listed records are a local result that is not used again, so their strings are moved out
  // rather than copied.
  for (auto& a : *listed)
    out.push_back(
        {std::move(a.id), std::move(a.name), std::move(a.preset_agent_type), std::move(a.description)});
  co_return out;
}

asio::awaitable<GuideResult<std::vector<GuideSkillSummary>>> GuideAssistantAdapter::list_skills() {
  auto skills = co_await extension::skills::list_available_skills(*skill_paths_);
  std::vector<GuideSkillSummary> out;
  out.reserve(skills.size());
  for (auto& skill : skills) {
    std::optional<std::string> description;
    // The optional is filled only from a non-empty text, so a skill with "" reaches the guide with
    // no description.
    if (!skill.description.empty()) description = std::move(skill.description);
    out.push_back({std::move(skill.name), std::move(description)});
  }
  co_return out;
}

asio::awaitable<GuideResult<GuideAssistantSummary>> GuideAssistantAdapter::create_assistant(
    team::guide::GuideAssistantDraft draft) {
  api_types::assistant::CreateAssistantRequest request;
  request.name = std::move(draft.name);
  request.description = std::move(draft.description);
  request.preset_agent_type = std::move(draft.agent_type);
  request.enabled_skills = std::move(draft.enabled_skills);
  auto created = co_await assistants_->create(std::move(request));
  if (!created) co_return std::unexpected(created.error().display());
  // The rules need the id that creation returns, so this step must come second. If it fails, the
  // method does not remove the assistant; the error text tells the caller that it exists, so a
  // plain retry would create another one.
  auto written = co_await assistants_->write_rule(created->id, std::nullopt, std::move(draft.rules));
  if (!written)
    co_return std::unexpected("assistant created but its rules could not be saved: " +
                              written.error().display());
  // Built from the created record rather than the draft, so the caller sees the values the service
  // returned.
  co_return GuideAssistantSummary{created->id, created->name, created->preset_agent_type,
                                  created->description};
}

}  // namespace mirbex::app
