#pragma once
// The logger of the one-shot speech-to-text code.

#include "mirbex/common/log.hpp"

namespace mirbex::shell {
inline const common::ComponentLogger stt_logger{"mirbex_shell::stt"};
}  // namespace mirbex::shell
