/*
 * Gives each part of the conversation bridge a named logger. The constants are inline, so every
 * source file that includes this header shares the same five objects instead of getting copies.
 */
#pragma once
// The loggers of the conversation bridge.

#include "mirbex/common/log.hpp"

namespace mirbex::channel::bridge {

inline const common::ComponentLogger orchestrator_logger{"mirbex_channel::orchestrator"};
inline const common::ComponentLogger message_service_logger{"mirbex_channel::message_service"};
inline const common::ComponentLogger stream_relay_logger{"mirbex_channel::stream_relay"};
inline const common::ComponentLogger action_logger{"mirbex_channel::action"};
inline const common::ComponentLogger cron_delivery_logger{"mirbex_channel::cron_delivery"};

}  // namespace mirbex::channel::bridge
