#pragma once
// The loggers of the stream relay and of the reply middleware.

#include "mirbex/common/log.hpp"

namespace mirbex::conversation {
inline const common::ComponentLogger relay_logger{"mirbex_conversation::stream_relay"};
inline const common::ComponentLogger middleware_logger{"mirbex_conversation::response_middleware"};
}  // namespace mirbex::conversation
