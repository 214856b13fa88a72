#pragma once

#include "mirbex/common/async/thread_name.hpp"

namespace mirbex::common::async::detail {

using async::name_this_thread;

}  // namespace mirbex::common::async::detail
