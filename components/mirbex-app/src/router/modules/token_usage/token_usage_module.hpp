#pragma once
// The token usage module: the ledger's read routes behind authentication,
// and the record route outside it, admitted by the container's internal
// token alone (the local guard lets that one route through without the local
// API token).

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> token_usage_module();

}  // namespace mirbex::app
