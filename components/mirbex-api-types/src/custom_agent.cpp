#include "mirbex/api_types/custom_agent.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::custom_agent {

MIRBEX_RECORD(SetEnabledRequest, MIRBEX_FIELD(enabled));

MIRBEX_RECORD(BuiltinAgentOverrideRequest, MIRBEX_FIELD(command).default_none(),
              MIRBEX_FIELD(args).default_value(), MIRBEX_FIELD(env).default_value());

MIRBEX_RECORD(CustomAgentAdvancedOverrides, MIRBEX_FIELD(yolo_id).default_none(),
              MIRBEX_FIELD(native_skills_dirs).default_none(), MIRBEX_FIELD(behavior_policy).default_none(),
              MIRBEX_FIELD(description).default_none());

// The launch arguments read under either key, so that the bodies of saving
// an agent and of trying its launch are one and the same: `args` here,
// `acp_args` in the connection test. Both in one body is a duplicate field.
// The key given is kept, so that a refusal names the field as it was sent.
MIRBEX_RECORD(CustomAgentUpsertRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(command),
              MIRBEX_FIELD(icon).default_none(),
              MIRBEX_FIELD(args).alias("acp_args").spelling(&Self::args_key).default_value(),
              MIRBEX_FIELD(env).default_value(), MIRBEX_FIELD(advanced).default_none());

MIRBEX_RECORD(DeleteCustomAgentResponse, MIRBEX_FIELD(deleted));

MIRBEX_RECORD(TryConnectCustomAgentRequest, MIRBEX_FIELD(command),
              MIRBEX_FIELD(acp_args).alias("args").spelling(&Self::acp_args_key).default_value(),
              MIRBEX_FIELD(env).default_value().max_bytes(common::bounds::kMaxVariableValueBytes),
              MIRBEX_FIELD(runtime_scope_id).default_none(), MIRBEX_FIELD(agent_id).default_none());

MIRBEX_RECORD(TryConnectSuccess);
MIRBEX_RECORD(TryConnectFailCli, MIRBEX_FIELD(error));
MIRBEX_RECORD(TryConnectFailAcp, MIRBEX_FIELD(error));

MIRBEX_TAGGED_UNION(TryConnectCustomAgentResponse, "step", {"success", "Success"}, {"fail_cli", "FailCli"},
                    {"fail_acp", "FailAcp"});

}  // namespace mirbex::api_types::custom_agent
