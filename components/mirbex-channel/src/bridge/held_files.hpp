#pragma once
// What the open replies' file and the outbox share of the held files'
// folder.

#include <filesystem>

namespace mirbex::channel::bridge {

// Removes the held copy at `path`; a failure is logged.
void remove_held_copy(const std::filesystem::path& path);

}  // namespace mirbex::channel::bridge
