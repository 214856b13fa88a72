#pragma once
// The assistant module: the assistant storage bootstrap, awaited before any
// route serves (a failure stops the start), and the assistant routes behind
// authentication.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> assistant_module();

}  // namespace mirbex::app
