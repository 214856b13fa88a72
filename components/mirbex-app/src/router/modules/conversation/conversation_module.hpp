#pragma once
// The conversation module: the conversation routes and the per-conversation
// operations, behind authentication.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> conversation_module();

}  // namespace mirbex::app
