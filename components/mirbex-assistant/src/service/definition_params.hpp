#pragma once
// A stored definition row as the values that write it.

#include "mirbex/db/models/assistant.hpp"
#include "mirbex/db/repository/assistant.hpp"

namespace mirbex::assistant::detail {

// The values of a whole definition row, to write it back (or to see whether
// a write would change it).
db::UpsertAssistantDefinitionParams params_of(db::AssistantDefinitionRow row);

}  // namespace mirbex::assistant::detail
