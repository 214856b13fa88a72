/*
 * Gives the opener, the routes and the STT streams a logger each under its own name; being inline,
 * each is one object shared by the source files that include it.
 */
#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::shell {
inline const common::ComponentLogger opener_logger{"mirbex_shell::opener"};
inline const common::ComponentLogger routes_logger{"mirbex_shell::routes"};
inline const common::ComponentLogger stt_stream_logger{"mirbex_shell::stt_stream"};
inline const common::ComponentLogger stt_deepgram_logger{"mirbex_shell::stt_stream_deepgram"};
inline const common::ComponentLogger stt_openai_logger{"mirbex_shell::stt_stream_openai"};
}  // namespace mirbex::shell
