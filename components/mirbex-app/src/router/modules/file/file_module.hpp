#pragma once
// The file module: the file service over the allowed roots of the launch, and
// its routes under /api/fs behind authentication.

#include <memory>

#include "mirbex/file/routes.hpp"
#include "router/module.hpp"

namespace mirbex::app {

class AppServices;

// The workspaces of the stored conversations, which widen the sandbox of the
// file routes and of the other routes that take a workspace.
std::shared_ptr<const file::KnownWorkspaces> conversation_workspaces(const AppServices& services);

std::unique_ptr<Module> file_module();

}  // namespace mirbex::app
