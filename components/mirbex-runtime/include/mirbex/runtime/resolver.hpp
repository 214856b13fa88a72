#pragma once
// Command names to the executables the server starts. Names are looked up in
// the process's search path (mirbex/common/search_path.hpp, widened with the
// login shell's folders at start-up: a lookup waits for it, bounded); "bun"
// and "bunx" may be pinned with MIRBEX_BUN_PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::runtime::resolver {

// The trimmed MIRBEX_BUN_PATH when it names an existing file; otherwise
// nothing (with a warning when it is set but names no file).
std::optional<std::filesystem::path> env_override();

// The folder of the pinned bun, fixed at the first call for the process.
const std::optional<std::filesystem::path>& bun_dir();

// The bun to run (the override, else "bun" on the search path), remembered
// once found; nothing when there is none.
std::optional<std::filesystem::path> resolve_bun();

// The executable's path, or nothing when it cannot be found.
std::optional<std::string> resolve_command_path(std::string_view name);

}  // namespace mirbex::runtime::resolver
