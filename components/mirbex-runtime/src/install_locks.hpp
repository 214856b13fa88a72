#pragma once
// The locks of the installers: a process-wide lock whose waiters are
// suspended coroutines, granted in the order asked (the common fair mutex),
// and (file_lock.hpp) an exclusive file lock that no thread waits on.

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/runtime/file_lock.hpp"
