#pragma once
// The managed-resources mode ("download" or "bundled"), the bundle of
// ready-made runtimes that may ship beside the executable, and
// materialize_directory, the folder copy with which runtimes are taken out of
// (and put into) a bundle.
//
// Bundle layout: <bundle>/node/<Node folder name> (an unpacked Node.js),
// <bundle>/python (the Python runtime), <bundle>/acp/... (ACP tool roots).

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "mirbex/runtime/io_error.hpp"

namespace mirbex::runtime::managed_resources {

enum class ManagedResourcesMode { Download, Bundled };

// "download" or "bundled"; parse_mode gives nothing for other words.
std::string_view mode_name(ManagedResourcesMode mode);
std::optional<ManagedResourcesMode> parse_mode(std::string_view word);

void set_managed_resources_mode(ManagedResourcesMode mode);
ManagedResourcesMode managed_resources_mode();  // Download until set
bool requires_bundled_resources();              // the mode is Bundled

// MIRBEX_BUNDLED_MANAGED_RESOURCES when set and not empty (used as it is),
// else "managed-resources" beside the canonical path of the executable.
std::optional<std::filesystem::path> bundled_root();
std::optional<std::filesystem::path> bundled_root_candidate();

// One usable bundle folder.
struct ManagedResourceSource {
  std::filesystem::path path;
  bool operator==(const ManagedResourceSource&) const = default;
};

// In Bundled mode the bundle root when it is an existing folder; otherwise
// (and always in Download mode) none.
std::vector<ManagedResourceSource> resource_roots();
// <root>/node/<folder name> of each root that is an existing folder.
std::vector<ManagedResourceSource> node_sources(std::string_view node_folder_name);

// Replaces `target` by a copy of the `source` tree: links copied as links,
// files with their owner's permission bits, folders private (0700) and
// before their contents; anything else in the tree (a FIFO, a device, a
// socket) fails the copy, "managed resource entry of a kind not allowed:
// <path>", and nothing of it is opened in a way that could wait. Nothing
// happens when
// both name the same folder. The first failure ends the copy and removes
// what was copied of it (a full disk leaves no half tree at `target`).
std::expected<void, IoError> materialize_directory(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

// Makes every folder from below `root` down to the parent of `target` a
// folder of its own, and clears the way for `target`: a symbolic link met
// on the way (or at `target`) is removed as a link, never followed, so that
// nothing is written through it; a missing folder is made; any other entry
// that is not a folder is an error. `root` itself is taken as it is.
std::expected<void, IoError> clear_links_below(const std::filesystem::path& root,
                                               const std::filesystem::path& target);

// Copies a Node.js folder to <bundle>/node/<folder name>; gives that path.
// Links inside the bundle on the way are removed (clear_links_below).
std::expected<std::filesystem::path, IoError> export_node_runtime_to_root(
    const std::filesystem::path& bundle_root, const std::filesystem::path& node_dir,
    std::string_view node_folder_name);
// Copies a Python folder to <bundle>/python; gives that path.
std::expected<std::filesystem::path, IoError> export_python_runtime_to_root(
    const std::filesystem::path& bundle_root, const std::filesystem::path& python_dir);

}  // namespace mirbex::runtime::managed_resources
