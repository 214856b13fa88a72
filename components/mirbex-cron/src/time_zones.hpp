#pragma once
// The system's time zone database (date/tz over the zoneinfo files), opened
// on first use. libdate-tz is a C++ library and brings the shared C++
// runtime with it: linked normally, the dynamic loader would map and
// relocate both (some 1,800 symbol bindings, about 1 ms of CPU) before
// main() in every start of the executable, the server's, its keeper's and
// each job's reaper's, though most never read a time zone. Opened here, it
// is loaded the first time a schedule needs a zone, beside the executable's
// own (static) C++ runtime; what it throws reaches the catches below through
// the one shared unwinder (see mirbex-app's CMakeLists.txt).
//
// The types are the library's own (date/tz.h); the functions below call it
// and catch what it throws, so a failure is an empty result.

#include <date/tz.h>

#include <optional>
#include <string>
#include <string_view>

namespace mirbex::cron::time_zones {

using LocalSeconds = date::local_time<std::chrono::seconds>;
using SysSeconds = date::sys_time<std::chrono::seconds>;

// The zone of this machine, else UTC; null when the database cannot be
// read. Looked up once.
const date::time_zone* local_zone();
// The zone (or link) `name` names, or null.
const date::time_zone* find_zone(std::string_view name);

// What holds in `zone` at `instant`, and what a local time is there (unique,
// in a gap or repeated); none when the database fails.
std::optional<date::sys_info> info_at(const date::time_zone& zone, SysSeconds instant);
std::optional<date::local_info> info_at(const date::time_zone& zone, LocalSeconds local);
// The local time in `zone` at `instant`; none when the database fails.
std::optional<LocalSeconds> to_local(const date::time_zone& zone, SysSeconds instant);

}  // namespace mirbex::cron::time_zones
