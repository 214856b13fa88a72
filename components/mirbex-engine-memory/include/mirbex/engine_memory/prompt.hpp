#pragma once
// The memory section of the system prompt.

#include <filesystem>
#include <string>

namespace mirbex::engine_memory {

// Where the memory folder is, how to use it, and its capped index.
std::string build_memory_prompt_minimal(const std::filesystem::path& memory_dir);

}  // namespace mirbex::engine_memory
