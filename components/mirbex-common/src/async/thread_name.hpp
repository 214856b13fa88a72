#pragma once

#include <pthread.h>

namespace mirbex::common::async::detail {

// Names the calling thread (at most 15 characters) so that /proc and
// debuggers tell the process's threads apart.
inline void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace mirbex::common::async::detail
