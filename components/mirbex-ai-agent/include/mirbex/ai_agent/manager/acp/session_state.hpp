#pragma once
// AcpSession: what the manager of one ACP agent knows of its agent session.
//
// - desired: what the user asked for (mode, model, config selections); it
//   survives failures so that the next opening tries again;
// - observed: what the agent confirmed;
// - advertised: what the agent offers (mode and model states, config
//   options, commands, capabilities, authentication methods).
//
// Every change is appended to the pending change list when it happens; the
// caller commits the list to the session store at the end of each step.
// The state itself has no lock: the manager keeps it behind its own.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/ai_agent/manager/acp/config_catalog.hpp"
#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/ai_agent/session_event.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent::manager::acp {

using ConfigSelections = std::map<std::string, std::string>;

struct PersistedSessionState {
  std::optional<std::string> mode;
  std::optional<std::string> model;
  ConfigSelections config_selections;
  std::optional<Json> context_usage;
};

// One planned step of bringing the agent session to the desired state.
namespace reconcile {
struct SetMode {
  std::string mode_id;
  bool operator==(const SetMode&) const = default;
};
struct SetModel {
  std::string model_id;
  bool operator==(const SetModel&) const = default;
};
struct SetConfigOption {
  std::string config_id;
  std::string value;
  bool operator==(const SetConfigOption&) const = default;
};
}  // namespace reconcile
using ReconcileAction = std::variant<reconcile::SetMode, reconcile::SetModel, reconcile::SetConfigOption>;

struct DesiredState {
  std::optional<std::string> mode;
  std::optional<std::string> model;
  ConfigSelections config;
};

struct ObservedState {
  std::optional<std::string> mode;
  std::optional<std::string> model;
  ConfigSelections config;
};

struct AdvertisedState {
  std::optional<Json> modes;   // {"currentModeId", "availableModes": [{"id", "name", ...}]}
  std::optional<Json> models;  // {"currentModelId", "availableModels": [{"modelId", "name", ...}]}
  // The model state as the agent sent it; `models` may since have been
  // derived from a model option instead.
  std::optional<Json> listed_models;
  std::optional<Json> agent_capabilities;
  std::optional<Json> auth_methods;
  std::optional<ConfigOptions> config_options;
  std::optional<Json> commands;
  std::optional<Json> context_usage;
};

class AcpSession {
 public:
  explicit AcpSession(DesiredState desired = {}) : desired_(std::move(desired)) {}

  const std::optional<std::string>& session_id() const { return session_id_; }
  bool opened() const { return opened_; }
  const DesiredState& desired() const { return desired_; }
  const ObservedState& observed() const { return observed_; }
  const AdvertisedState& advertised() const { return advertised_; }
  AdvertisedState& advertised_mut() { return advertised_; }
  const std::optional<protocol::CloseReason>& close_reason() const { return close_reason_; }
  void set_close_reason(protocol::CloseReason reason) { close_reason_ = std::move(reason); }

  // Appends Opened the first time.
  void mark_opened();
  // Stores the id only while none is stored (SessionIdAssigned).
  void set_session_id(std::string id);
  // Empties the id and the opened mark; records nothing.
  void clear_session_id();

  // State of an earlier run, before the first opening: the advertised
  // current mode and model (with empty lists) and the observed state.
  void preload_persisted(const PersistedSessionState& persisted);

  void apply_advertised_modes(Json mode_state);
  // A model state the agent sent (kept as `listed_models` too).
  void apply_advertised_models(Json model_state);
  // Merges into the options advertised before; options standing for the
  // mode or the model give those states, and the current values become the
  // observed selections. A model this side switched to stays current while
  // the options still name the previous one.
  void apply_advertised_config_options(ConfigOptions options);
  void apply_advertised_auth_methods(Json methods) { advertised_.auth_methods = std::move(methods); }
  void apply_advertised_commands(Json commands) { advertised_.commands = std::move(commands); }
  void apply_context_usage(Json usage);

  void apply_observed_mode(const std::string& mode_id);
  void apply_observed_model(const std::string& model_id);
  void apply_observed_config(const std::string& config_id, const std::string& value);

  bool can_select_mode(std::string_view mode_id) const;
  bool can_select_model(std::string_view model_id) const;
  std::optional<std::string> clear_invalid_desired_mode();
  std::optional<std::string> clear_invalid_desired_model();

  void confirm_mode(const std::string& mode_id);
  void confirm_model(const std::string& model_id);
  // True when recorded (a non-empty mode the agent offers, not yet desired).
  bool set_desired_mode(const std::string& mode_id);
  void set_desired_model(const std::string& model_id) { desired_.model = model_id; }
  void set_desired_config(const std::string& config_id, const std::string& value) {
    desired_.config[config_id] = value;
  }
  // Before a session exists the mode is only desired (none returned);
  // otherwise the session id to send the request for.
  std::optional<std::string> request_mode(const std::string& mode_id);

  bool take_new_session_prelude() { return std::exchange(new_session_prelude_pending_, false); }
  void set_new_session_prelude_pending() { new_session_prelude_pending_ = true; }
  void set_pending_model_notice(std::string model_id) { pending_model_notice_ = std::move(model_id); }
  std::optional<std::string> take_pending_model_notice() { return std::exchange(pending_model_notice_, {}); }

  // The steps still needed: mode, model, then every differing config
  // selection, leaving out those a planned model step writes itself.
  std::vector<ReconcileAction> plan_reconcile() const;

  std::vector<AcpSessionEvent> take_changes() { return std::exchange(changes_, {}); }
  const std::vector<AcpSessionEvent>& pending_changes() const { return changes_; }

 private:
  std::optional<std::string> session_id_;
  bool opened_ = false;
  bool new_session_prelude_pending_ = false;
  std::optional<protocol::CloseReason> close_reason_;
  DesiredState desired_;
  ObservedState observed_;
  AdvertisedState advertised_;
  std::optional<std::string> pending_model_notice_;
  std::optional<std::string> last_applied_model_;
  std::vector<AcpSessionEvent> changes_;

  void set_advertised_models(Json model_state);
};

// The mode id to ask an agent for: trimmed; "yolo" and "yoloNoSandbox" as
// the agent's own yolo mode; the codex agent's names for the generic ones.
// Empty means no mode.
std::string normalize_requested_mode(const api_types::agent_discovery::AgentMetadata& agent,
                                     std::string_view requested);

}  // namespace mirbex::ai_agent::manager::acp
