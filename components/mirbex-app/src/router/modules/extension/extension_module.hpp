#pragma once
// The extension module: the start-up load of the extension registry (scan
// folders, manifests, filters, dependency order, stored states, activation
// hooks), then the extension routes (/api/extensions) and the hub routes
// (/api/hub) over the registry. A failed load leaves the registry empty and
// the server running.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> extension_module();

}  // namespace mirbex::app
