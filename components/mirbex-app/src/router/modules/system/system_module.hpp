#pragma once
// The system module: settings, client preferences, model providers and
// system information under /api/settings, /api/providers and /api/system,
// behind authentication, over the settings, client preference and provider
// repositories, the data key, the event bus and one outgoing HTTP client.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> system_module();
// POST /api/bedrock/test-connection, behind authentication.
std::unique_ptr<Module> connection_test_module();

}  // namespace mirbex::app
