#pragma once
// Process-wide settings the process entry fixes before any thread exists.

#include <filesystem>
#include <optional>
#include <string>

#include "commands/cli.hpp"

namespace mirbex::app {

// Asks the user's login shell ($SHELL, when absolute) for its PATH, waiting
// at most 3 s, merges it with the inherited PATH (the shell's entries first,
// then inherited ones it lacks) and sets PATH to the result, which it
// returns. Any failure keeps the inherited PATH. Call while single-threaded.
std::string enhance_process_path();

// The merge of two PATH texts: the entries of `preferred`, then those of
// `inherited` that it lacks; empty entries dropped.
std::string merge_path_texts(std::string_view preferred, std::string_view inherited);

// The managed-resources mode and the runtime cache root ("runtime" in the
// data folder) of the process; only the first root set counts.
void set_managed_resources_mode(ManagedResourcesMode mode);
ManagedResourcesMode managed_resources_mode();
void init_runtime_cache_root(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> runtime_cache_root();

}  // namespace mirbex::app
