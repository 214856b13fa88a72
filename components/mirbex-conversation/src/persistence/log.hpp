#pragma once
// The loggers of the stream persistence and of turn completion.

#include "mirbex/common/log.hpp"

namespace mirbex::conversation {
inline const common::ComponentLogger persistence_logger{"mirbex_conversation::stream_persistence"};
inline const common::ComponentLogger completion_logger{"mirbex_conversation::runtime_completion"};
}  // namespace mirbex::conversation
