#pragma once
// The loggers of the Lark plugin.

#include "mirbex/common/log.hpp"

namespace mirbex::channel::plugins::lark {

inline const common::ComponentLogger lark_api_logger{"mirbex_channel::plugins::lark::api"};
inline const common::ComponentLogger lark_plugin_logger{"mirbex_channel::plugins::lark::plugin"};

}  // namespace mirbex::channel::plugins::lark
