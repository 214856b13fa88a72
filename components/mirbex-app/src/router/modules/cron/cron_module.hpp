#pragma once
// The scheduled-job module: the container's job service, its start-up pass
// awaited before the server serves, and the job and skill routes under
// /api/cron behind authentication.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> cron_module();

}  // namespace mirbex::app
