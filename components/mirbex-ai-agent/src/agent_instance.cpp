/*
 * Routes operations on one agent to whichever of two kinds the variant agent_ holds: a mirbex
 * agent or an ACP agent. Each member first asks mirbex(); a null answer means the ACP side is
 * used, or a fixed reply where that kind has no such feature. Coroutines that wait on an agent
 * first copy the instance into their frame and from then on use only that copy. The free functions
 * at the end turn model data into the payload that get_model returns.
 */
#include "mirbex/ai_agent/agent_instance.hpp"

#include "mirbex/ai_agent/cc_switch.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

// Gives the interface both kinds share, for calls that need no distinction. std::get throws
// std::bad_variant_access if agent_ holds neither kind. The reference is good only while something
// keeps the agent alive, which is why the coroutines call this on their own copy.
IAgentTask& AgentInstance::task() const {
  if (const auto* m = mirbex()) return **m;
  return *std::get<Acp>(agent_);
}

asio::awaitable<std::expected<void, AgentSendError>> AgentInstance::send_message(SendMessageData data) const {
  // The body first runs when the awaitable is awaited, so the instance must still exist at that
  // moment; after this copy it may go away.
  auto self = *this;  // keeps the manager for the whole turn
  std::expected<void, AgentSendError> result;
  result = co_await self.task().send_message(std::move(data));
  co_return result;
}

asio::awaitable<std::expected<void, AgentError>> AgentInstance::cancel() const {
  auto self = *this;
  std::expected<void, AgentError> result;
  result = co_await self.task().cancel();
  co_return result;
}

asio::awaitable<void> AgentInstance::kill_and_wait(std::optional<AgentKillReason> reason) const {
  auto self = *this;
  if (const auto* m = self.mirbex()) {
    co_await (*m)->kill_and_wait(reason);
  } else {
    // The reference points into self, which lives in the coroutine frame, so it stays valid across
    // the await.
    const std::shared_ptr<IAcpAgentTask>& acp = *self.acp();
    co_await acp->stop(reason);
  }
}

// The result tells whether this kind of agent keeps grants at all, not whether the category was
// new; an ACP agent gives false and nothing is stored.
bool AgentInstance::grant_always(std::string_view category) const {
  const auto* m = mirbex();
  if (m == nullptr) return false;
  (*m)->approvals()->add_auto_approve(category);
  return true;
}

bool AgentInstance::revoke_always(std::string_view category) const {
  const auto* m = mirbex();
  // The null test must come first: for an ACP agent it yields false without touching approvals.
  return m != nullptr && (*m)->approvals()->remove_auto_approve(category);
}

std::vector<std::string> AgentInstance::always_categories() const {
  const auto* m = mirbex();
  if (m == nullptr) return {};
  return (*m)->approvals()->auto_approved_categories();
}

bool AgentInstance::check_approval(std::string_view category) const {
  if (const auto* m = mirbex()) return (*m)->check_approval(category);
  // An ACP agent has one flag for everything, so the category plays no part in this answer.
  return (*acp())->always_allowed();
}

std::vector<common::Confirmation> AgentInstance::get_confirmations() const {
  if (const auto* m = mirbex()) return (*m)->get_confirmations();
  return (*acp())->get_confirmations();
}

std::optional<Json> AgentInstance::confirmation_args(std::string_view call_id) const {
  if (const auto* m = mirbex()) return (*m)->confirmation_args(call_id);
  return (*acp())->confirmation_args(call_id);
}

// Hands the user's answer for one call to the agent. The mirbex path is synchronous and reports
// success whatever the call did; only the ACP path can return an error.
asio::awaitable<std::expected<void, AgentError>> AgentInstance::confirm(std::string call_id, Json answer,
                                                                        bool always) const {
  auto self = *this;
  if (const auto* m = self.mirbex()) {
    (*m)->confirm(call_id, answer, always);
    co_return std::expected<void, AgentError>{};
  }
  std::expected<void, AgentError> result;
  result = co_await (*self.acp())->confirm(std::move(call_id), std::move(answer), always);
  co_return result;
}

asio::awaitable<std::expected<AgentModeResponse, AgentError>> AgentInstance::get_mode() const {
  auto self = *this;
  // The mirbex mode is read from the same approvals object that grant_always and revoke_always
  // change.
  if (const auto* m = self.mirbex()) co_return AgentModeResponse{(*m)->approvals()->current_mode(), true};
  AgentModeResponse mode;
  mode = co_await (*self.acp())->get_mode();
  co_return mode;
}

asio::awaitable<bool> AgentInstance::mode_is_known() const {
  auto self = *this;
  if (self.mirbex() != nullptr) co_return true;
  bool known = false;
  known = co_await (*self.acp())->mode_is_known();
  co_return known;
}

// Asks the agent first and falls back to CC Switch only for an ACP agent whose backend is exactly
// "claude". Mirbex agents, and other backends without an answer, give nullopt.
asio::awaitable<std::optional<ModelInfoPayload>> AgentInstance::get_model() const {
  auto self = *this;
  if (self.mirbex() != nullptr) co_return std::nullopt;
  std::optional<ModelInfoPayload> model;
  model = co_await (*self.acp())->get_model();
  if (model) co_return model;
  // A Claude agent that has not advertised its models shows the choices of
  // the provider selected in CC Switch.
  if ((*self.acp())->backend() != "claude") co_return model;
  std::optional<ModelInfoPayload> labels;
  // The lambda fills labels by reference, so labels may be read only after the await below has
  // returned. The read goes to the blocking pool to keep the executor's thread free.
  auto read = [&labels] { labels = cc_switch::read_claude_model_info(); };
  co_await common::async::run_blocking(read);
  // model is empty here, so the result is whatever CC Switch gave, possibly nothing.
  co_return merge_model_info(std::move(model), std::move(labels));
}

asio::awaitable<std::optional<Json>> AgentInstance::get_usage() const {
  auto self = *this;
  if (self.mirbex() != nullptr) co_return std::nullopt;
  std::optional<Json> usage;
  usage = co_await (*self.acp())->get_usage();
  co_return usage;
}

asio::awaitable<std::vector<SlashCommandItem>> AgentInstance::get_slash_commands() const {
  auto self = *this;
  if (const auto* m = self.mirbex()) co_return (*m)->slash_commands();
  std::vector<SlashCommandItem> commands;
  commands = co_await (*self.acp())->get_slash_commands();
  co_return commands;
}

asio::awaitable<std::expected<SideQuestionResponse, AgentError>> AgentInstance::handle_side_question(
    std::string question) const {
  // Checked before the agent kind, so a blank question is an error even where side questions are
  // unsupported.
  if (common::is_blank(question))
    co_return std::unexpected(AgentError::bad_request("question must not be empty"));
  const auto* a = acp();
  // Lack of support is a normal response with the status "unsupported", not an AgentError. The
  // null test covers mirbex agents and must precede the dereference.
  if (a == nullptr || !(*a)->supports_side_question())
    co_return SideQuestionResponse{"unsupported", std::nullopt};
  co_return SideQuestionResponse{"ok", "Side question support will be fully wired in app integration phase."};
}

namespace {
// A member as text: a string as it is, any other value written out.
std::string text_member(const Json& object, const char* key) {
  // A non-object, a missing member and a null all read as empty text, so callers cannot tell them
  // apart.
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : common::json::to_text(*it);
}
}  // namespace

// Builds the payload from loosely shaped JSON without rejecting it: input that is no object gives
// empty texts and no models. With currentModelId "m2" and a listed model of modelId "m2" and name
// "Two", the current id is "m2" and the label "Two".
ModelInfoPayload map_sdk_model_to_payload(const Json& models) {
  ModelInfoPayload payload;
  const std::string current = text_member(models, "currentModelId");
  // contains() comes first because [] on a const value cannot insert a missing key.
  const Json* listed =
      models.is_object() && models.contains("availableModels") ? &models["availableModels"] : nullptr;
  if (listed != nullptr && listed->is_array())
    for (const auto& model : *listed)
      payload.available_models.push_back({text_member(model, "modelId"), text_member(model, "name")});
  payload.current_model_id = current;
  // The id serves as the label until a listed model matches; a current model outside the list
  // keeps it.
  payload.current_model_label = current;
  for (const auto& entry : payload.available_models)
    if (entry.id == current) {
      payload.current_model_label = entry.label;
      // With duplicate ids the first entry's label wins.
      break;
    }
  return payload;
}

// Takes one side whole and never mixes fields: second counts only when first is empty, even if
// first lists no models.
std::optional<ModelInfoPayload> merge_model_info(std::optional<ModelInfoPayload> first,
                                                 std::optional<ModelInfoPayload> second) {
  return first ? std::move(first) : std::move(second);
}

}  // namespace mirbex::ai_agent
