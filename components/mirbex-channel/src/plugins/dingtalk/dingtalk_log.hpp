#pragma once
// The loggers of the DingTalk plugin.

#include "mirbex/common/log.hpp"

namespace mirbex::channel::plugins::dingtalk {

inline const common::ComponentLogger dingtalk_api_logger{"mirbex_channel::plugins::dingtalk::api"};
inline const common::ComponentLogger dingtalk_plugin_logger{"mirbex_channel::plugins::dingtalk::plugin"};

}  // namespace mirbex::channel::plugins::dingtalk
