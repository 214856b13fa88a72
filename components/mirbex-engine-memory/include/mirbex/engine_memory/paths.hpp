#pragma once
// Where the per-project memory folder of the agent lives:
// {base}/projects/{sanitised working directory}/memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::engine_memory {

// MIRBEX_MEMORY_DIR, else TOLVRS_MEMORY_DIR (each only when set to non-empty
// valid UTF-8), else the engine's configuration folder.
std::optional<std::filesystem::path> memory_base_dir();

// One folder name: ASCII letters and digits kept, every other character one
// "-". A name longer than 200 bytes keeps its first 200, then "-" and the
// hexadecimal hash of the whole text (the name is part of the layout on disk).
std::string sanitize_path(std::string_view text);

// The memory folder of a working directory; not created here.
std::optional<std::filesystem::path> auto_memory_dir(const std::filesystem::path& cwd);

// SipHash-1-3 with both keys 0 of the text's bytes followed by 0xFF.
std::uint64_t text_hash(std::string_view text);

}  // namespace mirbex::engine_memory
