#pragma once
// The file module: the file service over the allowed roots of the launch, and
// its routes under /api/fs behind authentication.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> file_module();

}  // namespace mirbex::app
