/*
 * Holds the state of one ACP session as three views: what the agent advertised, what was last
 * observed as current, and what is desired. Updates from the agent flow into the first two, and
 * real differences are appended to changes_ as events. plan_reconcile compares desired with
 * observed and lists the actions that would bring them together. Selection checks go against the
 * advertised lists, where a missing or empty list accepts every non-empty id.
 */
#include "mirbex/ai_agent/manager/acp/session_state.hpp"

#include <algorithm>

#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace {

// Yields nullopt for a non-object, a missing key or a non-text value. When compared with an id,
// nullopt equals nothing, so malformed list entries simply never match.
std::optional<std::string> state_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether `id` is offered by a non-empty advertised list; true when there is
// no list or it is empty.
bool offered(const std::optional<Json>& state, const char* list_key, const char* id_key,
             std::string_view id) {
  if (!state || !state->is_object()) return true;
  const auto it = state->find(list_key);
  if (it == state->end() || !it->is_array() || it->empty()) return true;
  return std::any_of(it->begin(), it->end(), [&](const Json& e) { return state_text(e, id_key) == id; });
}

// Whether a list holds `id` (false for no list or an empty one).
bool offered_strictly(const Json& state, const char* list_key, const char* id_key, std::string_view id) {
  const auto it = state.find(list_key);
  if (it == state.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& e) { return state_text(e, id_key) == id; });
}

Json list_of(const std::optional<Json>& state, const char* list_key) {
  if (!state || !state->is_object()) return Json::array();
  const auto it = state->find(list_key);
  return it != state->end() && it->is_array() ? *it : Json::array();
}

// An empty list counts as no list here, matching how offered treats it.
bool has_list(const std::optional<Json>& state, const char* list_key) {
  if (!state || !state->is_object()) return false;
  const auto it = state->find(list_key);
  return it != state->end() && it->is_array() && !it->empty();
}

}  // namespace

void AcpSession::mark_opened() {
  // The event is recorded once per opening; clear_session_id resets the flag, so a reopened
  // session records it again.
  if (opened_) return;
  opened_ = true;
  changes_.emplace_back(session_event::Other{});
}

void AcpSession::set_session_id(std::string id) {
  // The first id wins: later calls are ignored until clear_session_id has run.
  if (session_id_) return;
  session_id_ = id;
  changes_.emplace_back(session_event::SessionIdAssigned{std::move(id)});
}

void AcpSession::clear_session_id() {
  session_id_.reset();
  opened_ = false;
  // Desired and observed values survive the reset. Forgetting the last applied model stops
  // apply_advertised_config_options from overriding the reported model until a model is applied
  // again.
  last_applied_model_.reset();
  close_reason_.reset();
}

// Writes the fields directly and records no events, since these values come from storage. The
// lists are created empty, so any non-empty mode or model id stays selectable until the agent
// advertises real ones.
void AcpSession::preload_persisted(const PersistedSessionState& persisted) {
  if (persisted.mode) {
    advertised_.modes = Json{{"currentModeId", *persisted.mode}, {"availableModes", Json::array()}};
    observed_.mode = persisted.mode;
  }
  if (persisted.model) {
    advertised_.models = Json{{"currentModelId", *persisted.model}, {"availableModels", Json::array()}};
    observed_.model = persisted.model;
  }
  if (!persisted.config_selections.empty()) observed_.config = persisted.config_selections;
  if (persisted.context_usage) advertised_.context_usage = persisted.context_usage;
}

void AcpSession::apply_advertised_modes(Json mode_state) {
  const auto current = state_text(mode_state, "currentModeId");
  advertised_.modes = std::move(mode_state);
  // A state without a current id still replaces the advertised one but leaves the observed mode
  // alone. An unchanged mode records no event.
  if (current && observed_.mode != current) {
    observed_.mode = current;
    changes_.emplace_back(session_event::CurrentModeChanged{*current});
  }
}

void AcpSession::apply_advertised_models(Json model_state) {
  // listed_models is only set here. Models derived from config options go straight to
  // set_advertised_models and leave it as it was.
  advertised_.listed_models = model_state;
  set_advertised_models(std::move(model_state));
}

void AcpSession::set_advertised_models(Json model_state) {
  const auto current = state_text(model_state, "currentModelId");
  advertised_.models = std::move(model_state);
  if (current && observed_.model != current) {
    observed_.model = current;
    changes_.emplace_back(session_event::CurrentModelChanged{*current});
  }
}

void AcpSession::apply_advertised_config_options(ConfigOptions options) {
  ConfigOptions merged = merge_config_options(advertised_.config_options, std::move(options));
  // Runs before the config comparison, so mode and model events precede the config event in
  // changes_.
  if (auto modes = derive_modes_from_config_options(merged)) apply_advertised_modes(std::move(*modes));
  if (auto models = derive_models_from_config_options(merged)) {
    // Options that still name the previous model right after a switch keep
    // the model this side switched to, as long as they offer it.
    if (desired_.model && desired_.model == last_applied_model_ &&
        state_text(*models, "currentModelId") != desired_.model &&
        offered_strictly(*models, "availableModels", "modelId", *desired_.model))
      (*models)["currentModelId"] = *desired_.model;
    // Example: "b" was just confirmed and the options still report "a" while listing both. The
    // current id has been rewritten to "b", which equals the observed model, so no switch back to
    // "a" is recorded.
    set_advertised_models(std::move(*models));
  }
  bool changed = false;
  for (const auto& o : merged) {
    const auto id = state_text(o, "id");
    const auto value = state_text(o, "currentValue");
    if (!id || !value) continue;
    // A new id is inserted and counts as a change; a known id counts only if its value differs.
    // However many options change, one event follows, carrying the whole observed map, including
    // ids these options don't mention.
    auto [it, inserted] = observed_.config.try_emplace(*id, *value);
    if (!inserted && it->second == *value) continue;
    it->second = *value;
    changed = true;
  }
  advertised_.config_options = std::move(merged);
  if (changed) changes_.emplace_back(session_event::ConfigSelectionsChanged{observed_.config});
}

void AcpSession::apply_context_usage(Json usage) {
  if (advertised_.context_usage == usage) return;
  advertised_.context_usage = usage;
  changes_.emplace_back(session_event::ContextUsageChanged{common::json::to_text(usage)});
}

void AcpSession::apply_observed_mode(const std::string& mode_id) {
  // The current id is replaced but the known list is carried over, so later selection checks still
  // have it. This happens even if the observed mode is already the same.
  advertised_.modes =
      Json{{"currentModeId", mode_id}, {"availableModes", list_of(advertised_.modes, "availableModes")}};
  if (observed_.mode == mode_id) return;
  observed_.mode = mode_id;
  changes_.emplace_back(session_event::CurrentModeChanged{mode_id});
}

void AcpSession::apply_observed_model(const std::string& model_id) {
  advertised_.models =
      Json{{"currentModelId", model_id}, {"availableModels", list_of(advertised_.models, "availableModels")}};
  // Set before the early return, so re-applying the current model also marks it as the last one
  // applied.
  last_applied_model_ = model_id;
  if (observed_.model == model_id) return;
  observed_.model = model_id;
  changes_.emplace_back(session_event::CurrentModelChanged{model_id});
}

void AcpSession::apply_observed_config(const std::string& config_id, const std::string& value) {
  const auto it = observed_.config.find(config_id);
  if (it != observed_.config.end() && it->second == value) return;
  observed_.config[config_id] = value;
  changes_.emplace_back(session_event::ConfigSelectionsChanged{observed_.config});
}

bool AcpSession::can_select_mode(std::string_view mode_id) const {
  // The empty id has to be refused here, because offered accepts anything when there is no list.
  return !mode_id.empty() && offered(advertised_.modes, "availableModes", "id", mode_id);
}

bool AcpSession::can_select_model(std::string_view model_id) const {
  return !model_id.empty() && offered(advertised_.models, "availableModels", "modelId", model_id);
}

std::optional<std::string> AcpSession::clear_invalid_desired_mode() {
  // A desired mode is dropped only when a non-empty list proves it is not offered. The dropped id
  // is returned; nullopt means nothing was cleared.
  if (!desired_.mode || !has_list(advertised_.modes, "availableModes")) return std::nullopt;
  if (offered(advertised_.modes, "availableModes", "id", *desired_.mode)) return std::nullopt;
  return std::exchange(desired_.mode, {});
}

std::optional<std::string> AcpSession::clear_invalid_desired_model() {
  if (!desired_.model || !has_list(advertised_.models, "availableModels")) return std::nullopt;
  if (offered(advertised_.models, "availableModels", "modelId", *desired_.model)) return std::nullopt;
  // A pending notice for the same model goes too, or it would still name a model that is no longer
  // wanted. The comparison must come before the exchange empties desired_.model.
  if (pending_model_notice_ == desired_.model) pending_model_notice_.reset();
  return std::exchange(desired_.model, {});
}

void AcpSession::confirm_mode(const std::string& mode_id) {
  // Desired and observed end up equal, so plan_reconcile has no mode action left to emit.
  desired_.mode = mode_id;
  apply_observed_mode(mode_id);
}

void AcpSession::confirm_model(const std::string& model_id) {
  desired_.model = model_id;
  apply_observed_model(model_id);
}

// True only if the desired mode really changed; a refused id and a repeated one both give false.
bool AcpSession::set_desired_mode(const std::string& mode_id) {
  if (mode_id.empty() || !offered(advertised_.modes, "availableModes", "id", mode_id)) return false;
  if (desired_.mode == mode_id) return false;
  desired_.mode = mode_id;
  changes_.emplace_back(session_event::Other{});
  return true;
}

std::optional<std::string> AcpSession::request_mode(const std::string& mode_id) {
  // Before a session exists the mode is only remembered as desired. Afterwards nothing is stored
  // here, and the caller gets the session id to make the request with.
  if (!session_id_) {
    set_desired_mode(mode_id);
    return std::nullopt;
  }
  return session_id_;
}

std::vector<ReconcileAction> AcpSession::plan_reconcile() const {
  std::vector<ReconcileAction> plan;
  // An observed value that is still unset differs from any desired one, so it is planned as well.
  // Actions come out in the order mode, model, config options.
  if (desired_.mode && observed_.mode != desired_.mode) plan.emplace_back(reconcile::SetMode{*desired_.mode});
  std::vector<ModelTarget> model_targets;
  if (desired_.model && observed_.model != desired_.model) {
    plan.emplace_back(reconcile::SetModel{*desired_.model});
    if (advertised_.config_options)
      if (auto targets = model_selection_config_targets(*advertised_.config_options, *desired_.model))
        model_targets = std::move(*targets);
  }
  for (const auto& [id, value] : desired_.config) {
    // Config options that the model selection itself targets are skipped, so a desired value for
    // the same option is not planned next to the model switch. If the model already matches,
    // model_targets is empty and every option is compared.
    if (std::any_of(model_targets.begin(), model_targets.end(),
                    [&](const ModelTarget& t) { return t.first == id; }))
      continue;
    const auto it = observed_.config.find(id);
    if (it == observed_.config.end() || it->second != value)
      plan.emplace_back(reconcile::SetConfigOption{id, value});
  }
  return plan;
}

std::string normalize_requested_mode(const api_types::agent_discovery::AgentMetadata& agent,
                                     std::string_view requested) {
  std::string mode(common::trim_white_space(requested));
  // Runs before the codex mapping, which then sees the replaced value: for codex, " yolo " with a
  // yolo_id of "full-access" is trimmed, becomes "full-access" and ends as "agent-full-access".
  // Names that match no case pass through trimmed.
  if ((mode == "yolo" || mode == "yoloNoSandbox") && agent.yolo_id) mode = *agent.yolo_id;
  if (agent.backend == "codex") {
    if (mode == "auto" || mode == "default" || mode == "autoEdit")
      mode = "workspace-write";
    else if (mode == "full-access")
      mode = "agent-full-access";
  }
  return mode;
}

}  // namespace mirbex::ai_agent::manager::acp
