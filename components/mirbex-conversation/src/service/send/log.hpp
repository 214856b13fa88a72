#pragma once
// The logger of the send steps.

#include "mirbex/common/log.hpp"

namespace mirbex::conversation {
inline const common::ComponentLogger send_logger{"mirbex_conversation::service::send"};
}  // namespace mirbex::conversation
