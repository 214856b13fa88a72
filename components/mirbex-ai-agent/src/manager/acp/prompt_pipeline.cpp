/*
 * Builds the text that is really sent for a prompt by passing it through a chain of hooks, where
 * each hook receives what the one before it returned. Both standard hooks first ask the session
 * whether they have something to add, and hand the text back untouched if not. Additions go in
 * front of the user's words, so a later hook's block ends up above an earlier one's.
 */
#include "mirbex/ai_agent/manager/acp/prompt_pipeline.hpp"

#include <fmt/format.h>

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;

namespace {

// The display name of an advertised model, or the id itself.
std::string model_label(const AcpSession& session, const std::string& model_id) {
  const auto& models = session.advertised().models;
  // A missing or malformed list falls back to the id, so the reminder always has something to
  // print.
  if (!models || !models->is_object()) return model_id;
  const auto list = models->find("availableModels");
  if (list == models->end() || !list->is_array()) return model_id;
  for (const auto& model : *list) {
    if (!model.is_object()) continue;
    const auto id = model.find("modelId");
    // The first entry with this id decides: if it has no text "name", the id is used and later
    // entries are not looked at.
    if (id == model.end() || !id->is_string() || id->get<std::string>() != model_id) continue;
    const auto name = model.find("name");
    return name != model.end() && name->is_string() ? name->get<std::string>() : model_id;
  }
  return model_id;
}

}  // namespace

std::string model_switch_reminder(std::string_view label) {
  return fmt::format(
      "<system-reminder>\nModel switch: The active model has been changed to {0} via the /model command. You "
      "are "
      "now running as {0}. The earlier \"You are powered by\" text in the system prompt is cached from "
      "session "
      "start and no longer reflects the actual model. When asked which model you are, answer {0}.\n"
      "</system-reminder>\n\n",
      label);
}

asio::awaitable<std::string> SessionNewPreludeHook::pre_send(PreSendContext& context,
                                                             std::string text) const {
  if (!context.session.take_new_session_prelude()) co_return text;
  const auto& params = context.params;
  const auto& rules = params.preset_context;
  const auto& native = params.agent.native_skills_dirs;
  // With native skill directories and no custom workspace, only the rules are wrapped around the
  // text and no skills index is built.
  if (native && !native->empty() && !params.custom_workspace) {
    if (rules && !rules->empty())
      text = fmt::format("[Assistant Rules]\n{}\n[/Assistant Rules]\n\n{}", *rules, text);
    co_return text;
  }
  std::vector<SkillIndex> index;
  // Without a skill manager the index stays empty, but non-empty rules are still enough to build
  // the prelude below.
  if (context.skill_manager) index = co_await context.skill_manager->discover_by_names(params.extra.skills);
  if (!index.empty() || (rules && !rules->empty()))
    text = prepare_first_message_with_skills_index(text, index, rules);
  co_return text;
}

asio::awaitable<std::string> ModelIdentityReminderHook::pre_send(PreSendContext& context,
                                                                 std::string text) const {
  const auto notice = context.session.take_pending_model_notice();
  if (!notice) co_return text;
  co_return model_switch_reminder(model_label(context.session, *notice)) + text;
}

PromptPipeline PromptPipeline::standard() {
  // Order matters: the reminder is prepended after the prelude, so it opens the final text.
  return PromptPipeline{
      {std::make_shared<const SessionNewPreludeHook>(), std::make_shared<const ModelIdentityReminderHook>()}};
}

asio::awaitable<std::string> PromptPipeline::pre_send(PreSendContext& context, std::string text) const {
  for (const auto& hook : hooks) text = co_await hook->pre_send(context, std::move(text));
  co_return text;
}

}  // namespace mirbex::ai_agent::manager::acp
