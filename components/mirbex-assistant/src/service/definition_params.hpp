#pragma once
// A stored definition row as the values that write it, and the values that
// write a user definition from its legacy row.

#include "mirbex/assistant/service.hpp"
#include "mirbex/db/models/assistant.hpp"
#include "mirbex/db/repository/assistant.hpp"

namespace mirbex::assistant::detail {

// The values of a whole definition row, to write it back (or to see whether
// a write would change it).
db::UpsertAssistantDefinitionParams params_of(db::AssistantDefinitionRow row);

// The definition of a legacy user row under `identity`, over `existing` (the
// stored definition of that identity, if any), whose default model,
// permission and MCP choices it keeps; its skills mode too unless the skill
// lists were edited (`skills_edited`) and differ. Fails when a JSON list of
// the row is not JSON.
AssistantResult<db::UpsertAssistantDefinitionParams> user_definition_params(
    db::AssistantRow row, bool skills_edited, DefinitionIdentity identity,
    const db::AssistantDefinitionRow* existing);

}  // namespace mirbex::assistant::detail
