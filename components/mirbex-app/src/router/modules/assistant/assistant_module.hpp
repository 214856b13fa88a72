#pragma once
// The assistant module: the assistant storage bootstrap, awaited before any
// route serves (a failure stops the start), the assistant routes behind
// authentication and the timed marketplace refresh in the module's group.
// Its stop lets assistant writes in flight finish (at most 5 s), then its
// group stops the refresh (at most 5 s).

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> assistant_module();

}  // namespace mirbex::app
