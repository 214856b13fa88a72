#pragma once
// Every long-lived thread names itself by its role, at most 15 characters, as
// the thread table of runtime.hpp lists them, so that /proc, debuggers and
// the process tests tell the threads apart. A thread that does not name
// itself keeps the name of the thread that started it, which may be a
// blocking-pool job's ("mirbex-blocking") or the main thread's.

#include <pthread.h>

namespace mirbex::common::async {

inline void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace mirbex::common::async
