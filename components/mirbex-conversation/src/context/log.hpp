#pragma once
// The logger of the session context, task options and skill links (see
// mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::conversation::context {
inline const common::ComponentLogger context_logger{"mirbex_conversation::session_context"};
}  // namespace mirbex::conversation::context
