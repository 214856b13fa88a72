/*
 * Lists the fields of an agent's metadata, of its parts, and of the reasons for which it can be
 * unavailable. AgentMetadata gathers the parts, such as source, policy and handshake, and
 * AgentDiagnostic puts an optional reason beside that metadata.
 */
#include "mirbex/api_types/agent_discovery.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::agent_discovery {

// The two options work as a pair: a missing key reads as none and none is written as no key, so a
// record read back from its own text compares the same.
MIRBEX_RECORD(AgentSourceInfo, MIRBEX_FIELD(binary_name).default_none().omit_when_none(),
              MIRBEX_FIELD(bridge_binary).default_none().omit_when_none(),
              MIRBEX_FIELD(hub_package_id).default_none().omit_when_none(),
              MIRBEX_FIELD(version).default_none().omit_when_none());

// The limit on `value` counts bytes, not characters: in UTF-8 an accented letter such as "é" uses
// up two.
MIRBEX_RECORD(AgentEnvEntry, MIRBEX_FIELD(name),
              MIRBEX_FIELD(value).max_bytes(common::bounds::kMaxVariableValueBytes),
              MIRBEX_FIELD(description).default_none().omit_when_none());

// A flag missing from the input takes its type's default value, so older or partial policy objects
// still read.
MIRBEX_RECORD(BehaviorPolicy, MIRBEX_FIELD(supports_side_question).default_value(),
              MIRBEX_FIELD(self_identity_sticky).default_value(),
              MIRBEX_FIELD(session_load_via_meta_field).default_value(),
              MIRBEX_FIELD(supports_team).default_value());

MIRBEX_RECORD(AgentHandshake, MIRBEX_FIELD(agent_capabilities).default_none().omit_when_none(),
              MIRBEX_FIELD(auth_methods).default_none().omit_when_none(),
              MIRBEX_FIELD(config_options).default_none().omit_when_none(),
              MIRBEX_FIELD(available_modes).default_none().omit_when_none(),
              MIRBEX_FIELD(available_models).default_none().omit_when_none(),
              MIRBEX_FIELD(available_commands).default_none().omit_when_none());

// Empty `args` and `env` are left out and read back as empty. Members with no option, such as
// `enabled`, `sort_order` and `handshake`, are written in every case.
MIRBEX_RECORD(AgentMetadata, MIRBEX_FIELD(id), MIRBEX_FIELD(icon).omit_when_none(), MIRBEX_FIELD(name),
              MIRBEX_FIELD(name_i18n).omit_when_none(), MIRBEX_FIELD(description).omit_when_none(),
              MIRBEX_FIELD(description_i18n).omit_when_none(), MIRBEX_FIELD(backend).omit_when_none(),
              MIRBEX_FIELD(agent_type), MIRBEX_FIELD(agent_source), MIRBEX_FIELD(agent_source_info),
              MIRBEX_FIELD(enabled), MIRBEX_FIELD(available), MIRBEX_FIELD(command).omit_when_none(),
              MIRBEX_FIELD(args).default_value().omit_when_empty(),
              MIRBEX_FIELD(env).default_value().omit_when_empty(),
              MIRBEX_FIELD(native_skills_dirs).omit_when_none(), MIRBEX_FIELD(behavior_policy),
              MIRBEX_FIELD(yolo_id).omit_when_none(), MIRBEX_FIELD(sort_order), MIRBEX_FIELD(team_capable),
              MIRBEX_FIELD(auth_failed).omit_when_none(), MIRBEX_FIELD(handshake));

// A reason with no fields: the "kind" tag of the union below says all there is to say.
MIRBEX_RECORD(ReasonDisabled);
MIRBEX_RECORD(ReasonNoCommand);
MIRBEX_RECORD(ReasonBridgeMissing, MIRBEX_FIELD(bridge));
MIRBEX_RECORD(ReasonPrimaryMissing, MIRBEX_FIELD(binary));
MIRBEX_RECORD(ReasonCommandMissing, MIRBEX_FIELD(command));
MIRBEX_RECORD(ReasonManagedRuntimeUnavailable, MIRBEX_FIELD(resource), MIRBEX_FIELD(detail));

// Each pair joins a "kind" text to the name of an alternative: "bridge_missing" stands for
// ReasonBridgeMissing, which carries `bridge`. A new reason needs its record above and its pair
// here.
MIRBEX_TAGGED_UNION(AgentUnavailableReason, "kind", {"disabled", "Disabled"}, {"no_command", "NoCommand"},
                    {"bridge_missing", "BridgeMissing"}, {"primary_missing", "PrimaryMissing"},
                    {"command_missing", "CommandMissing"},
                    {"managed_runtime_unavailable", "ManagedRuntimeUnavailable"});

// flatten() puts the agent's fields at the same level as `unavailable_reason`, with no "agent" key
// around them, so AgentMetadata must not gain a field of that name.
MIRBEX_RECORD(AgentDiagnostic, MIRBEX_FIELD(agent).flatten(),
              MIRBEX_FIELD(unavailable_reason).omit_when_none());

}  // namespace mirbex::api_types::agent_discovery
