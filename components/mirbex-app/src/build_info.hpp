#pragma once
// The program's version and build time. Their values live in one source
// generated at configure time (build_info.cpp.in), so that stamping a new
// build time recompiles that file alone.

namespace mirbex::app {
// The project version ("0.1.49").
const char* version();
// Seconds since the Unix epoch, as decimal text: the time the build folder was
// last configured, or SOURCE_DATE_EPOCH when that is set.
const char* build_time();
}  // namespace mirbex::app
