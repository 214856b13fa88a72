#pragma once
// The shell module: files, folders and links handed to the desktop, and
// speech-to-text (one-shot and streamed). Its task group holds the streaming
// sessions, so its stop ends every open one.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> shell_module();

}  // namespace mirbex::app
