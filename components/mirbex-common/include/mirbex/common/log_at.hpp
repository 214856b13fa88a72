#pragma once
// Logging an event after the moment it happened, with that moment's time: for
// a thread that writes what others handed it (see mirbex/common/log.hpp for
// events, fields and sinks).

#include "mirbex/common/log.hpp"
#include "mirbex/common/log_reuse.hpp"

namespace mirbex::common::detail {

// log_event's work for an event that happened at `when`; the caller checked
// the level. Never throws: an event that cannot be written is lost. With a
// `reuse`, the sinks keep their lines of the event there for its repeats
// (log_reuse.hpp).
void log_event_at(spdlog::logger& logger, spdlog::level::level_enum level, spdlog::log_clock::time_point when,
                  const LogEvent& event, LogLineReuse* reuse = nullptr);

}  // namespace mirbex::common::detail
