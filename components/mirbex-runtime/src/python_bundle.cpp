// The bundle's Python at run time. Kept apart from the installer (which
// downloads and unpacks): the server's start-up asks for this folder, and
// must not bring the download client's and the archive reader's libraries
// into the process with it.

#include "cells.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/python_runtime.hpp"

namespace mirbex::runtime::python_runtime {

std::filesystem::path interpreter_path(const std::filesystem::path& python) {
  return python / "bin" / "python3";
}

std::optional<std::filesystem::path> bundled_bin_dir() {
  for (const auto& root : managed_resources::resource_roots()) {
    const auto python = root.path / "python";
    if (!is_folder_at(python)) continue;
    if (is_file_at(interpreter_path(python))) return python / "bin";
  }
  return std::nullopt;
}

}  // namespace mirbex::runtime::python_runtime
