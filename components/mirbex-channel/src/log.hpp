#pragma once
// The loggers of the channel component.

#include "mirbex/common/log.hpp"

namespace mirbex::channel {

inline const common::ComponentLogger manager_logger{"mirbex_channel::manager"};
inline const common::ComponentLogger pairing_logger{"mirbex_channel::pairing"};
inline const common::ComponentLogger session_logger{"mirbex_channel::session"};
inline const common::ComponentLogger settings_logger{"mirbex_channel::channel_settings"};
inline const common::ComponentLogger routes_logger{"mirbex_channel::routes"};

}  // namespace mirbex::channel
