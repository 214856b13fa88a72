/*
 * Lists the fields of the assistant replies, of the request bodies that create, update or import
 * assistants, and of the import result. Replies are written compactly, without keys for empty or
 * missing members, through two short macros that exist only for that part of the code. Requests
 * only need to accept missing keys, so their fields carry defaults but no rules for leaving keys
 * out. The create and update bodies share one field list, which keeps them alike.
 */
#include "mirbex/api_types/assistant.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::assistant {

// Replies leave out empty lists and maps; read back, they are empty when
// missing.
#define MIRBEX_OMIT_EMPTY(member) MIRBEX_FIELD(member).default_value().omit_when_empty()
// For optional members: none is written as no key, and a missing key reads as none.
#define MIRBEX_OMIT_NONE(member) MIRBEX_FIELD(member).default_none().omit_when_none()

// The flat form of an assistant, with its texts, skills and state side by side;
// AssistantDetailResponse groups similar data into nested records.
MIRBEX_RECORD(AssistantResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(source), MIRBEX_FIELD(name),
              MIRBEX_OMIT_EMPTY(name_i18n), MIRBEX_OMIT_NONE(description),
              MIRBEX_OMIT_EMPTY(description_i18n), MIRBEX_OMIT_NONE(avatar), MIRBEX_FIELD(enabled),
              MIRBEX_FIELD(sort_order), MIRBEX_FIELD(preset_agent_type), MIRBEX_OMIT_EMPTY(enabled_skills),
              MIRBEX_OMIT_EMPTY(custom_skill_names), MIRBEX_OMIT_EMPTY(disabled_builtin_skills),
              MIRBEX_OMIT_NONE(context), MIRBEX_OMIT_EMPTY(context_i18n), MIRBEX_OMIT_EMPTY(prompts),
              MIRBEX_OMIT_EMPTY(prompts_i18n), MIRBEX_OMIT_EMPTY(models), MIRBEX_OMIT_NONE(last_used_at));

MIRBEX_RECORD(AssistantProfileResponse, MIRBEX_FIELD(name), MIRBEX_OMIT_EMPTY(name_i18n),
              MIRBEX_OMIT_NONE(description), MIRBEX_OMIT_EMPTY(description_i18n), MIRBEX_OMIT_NONE(avatar));

MIRBEX_RECORD(AssistantStateResponse, MIRBEX_FIELD(enabled), MIRBEX_FIELD(sort_order),
              MIRBEX_OMIT_NONE(last_used_at));

MIRBEX_RECORD(AssistantEngineResponse, MIRBEX_FIELD(agent_backend));

MIRBEX_RECORD(AssistantRulesResponse, MIRBEX_FIELD(content), MIRBEX_FIELD(storage_mode));

MIRBEX_RECORD(AssistantPromptsResponse, MIRBEX_OMIT_EMPTY(recommended), MIRBEX_OMIT_EMPTY(recommended_i18n));

// The scalar and list defaults differ in how they show "no value": here `value` is none, in the
// list record below it is empty. Both leave the key out, so `mode` may stand alone.
MIRBEX_RECORD(AssistantDefaultScalarResponse, MIRBEX_FIELD(mode), MIRBEX_OMIT_NONE(value));

MIRBEX_RECORD(AssistantDefaultListResponse, MIRBEX_FIELD(mode), MIRBEX_OMIT_EMPTY(value));

MIRBEX_RECORD(AssistantDefaultsResponse, MIRBEX_FIELD(model), MIRBEX_FIELD(permission), MIRBEX_FIELD(skills),
              MIRBEX_FIELD(mcps));

MIRBEX_RECORD(AssistantCapabilitiesResponse, MIRBEX_OMIT_EMPTY(default_skill_ids),
              MIRBEX_OMIT_EMPTY(custom_skill_names), MIRBEX_OMIT_EMPTY(default_disabled_builtin_skill_ids));

MIRBEX_RECORD(AssistantPreferencesResponse, MIRBEX_OMIT_NONE(last_model_id),
              MIRBEX_OMIT_NONE(last_permission_value), MIRBEX_OMIT_EMPTY(last_skill_ids),
              MIRBEX_OMIT_EMPTY(last_disabled_builtin_skill_ids), MIRBEX_OMIT_EMPTY(last_mcp_ids));

// The nested records have no option, so each of their keys is written even when the record inside
// has nothing to show, as an empty `prompts` may.
MIRBEX_RECORD(AssistantDetailResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(source), MIRBEX_FIELD(profile),
              MIRBEX_FIELD(state), MIRBEX_FIELD(engine), MIRBEX_FIELD(rules), MIRBEX_FIELD(prompts),
              MIRBEX_FIELD(defaults), MIRBEX_FIELD(capabilities), MIRBEX_FIELD(preferences));

#undef MIRBEX_OMIT_EMPTY
#undef MIRBEX_OMIT_NONE

MIRBEX_RECORD(AssistantDefaultScalarRequest, MIRBEX_FIELD(mode), MIRBEX_FIELD(value).default_none());

// A missing `value` reads as an empty list, so a request cannot tell "no list" from "an empty
// list" here. In the body fields below, lists such as `models` use default_none() and do keep the
// two apart.
MIRBEX_RECORD(AssistantDefaultListRequest, MIRBEX_FIELD(mode), MIRBEX_FIELD(value).default_value());

// Each default may be given alone; the ones not named read as none.
MIRBEX_RECORD(AssistantDefaultsRequest, MIRBEX_FIELD(model).default_none(),
              MIRBEX_FIELD(permission).default_none(), MIRBEX_FIELD(skills).default_none(),
              MIRBEX_FIELD(mcps).default_none());

// The members after `name`, shared by the create and update bodies: each may
// be left out, be null, or be left off the end of the array form.
#define MIRBEX_ASSISTANT_BODY_FIELDS                                                                         \
  MIRBEX_FIELD(description).default_none(), MIRBEX_FIELD(avatar).default_none(),                             \
      MIRBEX_FIELD(preset_agent_type).default_none(), MIRBEX_FIELD(enabled_skills).default_none(),           \
      MIRBEX_FIELD(custom_skill_names).default_none(), MIRBEX_FIELD(disabled_builtin_skills).default_none(), \
      MIRBEX_FIELD(prompts).default_none(), MIRBEX_FIELD(models).default_none(),                             \
      MIRBEX_FIELD(name_i18n).default_none(), MIRBEX_FIELD(description_i18n).default_none(),                 \
      MIRBEX_FIELD(prompts_i18n).default_none(), MIRBEX_FIELD(recommended_prompts).default_none(),           \
      MIRBEX_FIELD(recommended_prompts_i18n).default_none(), MIRBEX_FIELD(defaults).default_none()

// `name` has no default, but `id` may be missing. In the array form the order of fields is the
// order of elements, so `id` comes first and `name` second, and a member inserted into the shared
// list would shift those after it.
MIRBEX_RECORD(CreateAssistantRequest, MIRBEX_FIELD(id).default_none(), MIRBEX_FIELD(name),
              MIRBEX_ASSISTANT_BODY_FIELDS);

// Here `name` has a default too, so a body may name just the members it is about. There is no `id`
// field, and the array form starts with `name`.
MIRBEX_RECORD(UpdateAssistantRequest, MIRBEX_FIELD(name).default_none(), MIRBEX_ASSISTANT_BODY_FIELDS);

#undef MIRBEX_ASSISTANT_BODY_FIELDS

// All three members are optional, so a body can carry `enabled` without touching on `sort_order`
// or `last_used_at`.
MIRBEX_RECORD(SetAssistantStateRequest, MIRBEX_FIELD(enabled).default_none(),
              MIRBEX_FIELD(sort_order).default_none(), MIRBEX_FIELD(last_used_at).default_none());

MIRBEX_RECORD(ImportAssistantsRequest, MIRBEX_FIELD(assistants));

MIRBEX_RECORD(ImportError, MIRBEX_FIELD(id), MIRBEX_FIELD(error));

// The counts and the `errors` list are written in every case, even when the list is empty, unlike
// the lists of the replies above.
MIRBEX_RECORD(ImportAssistantsResult, MIRBEX_FIELD(imported), MIRBEX_FIELD(skipped), MIRBEX_FIELD(failed),
              MIRBEX_FIELD(errors));

}  // namespace mirbex::api_types::assistant
