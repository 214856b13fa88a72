#pragma once
// What the registry's start-up load and hot reload share: loading, filtering
// and ordering the extensions, carrying persisted state onto them, the state
// map for the store, and the summary of one extension.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/extension/dependency.hpp"
#include "mirbex/extension/state.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

struct ExtensionSummary {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  bool enabled = true;
  ExtensionSource source = ExtensionSource::Local;
  bool operator==(const ExtensionSummary&) const = default;
};

// load_all, the engine and API filters, then the dependency order. Blocking.
std::pair<std::vector<LoadedExtension>, DependencyValidationResult> load_and_validate(
    const std::vector<ScanPath>& scan_paths, std::string_view app_version);

// Copies enabled, installed_at and enabled_at of each extension's persisted
// record onto it; name and last_version stay the loader's.
std::vector<LoadedExtension> merge_persisted_states(std::vector<LoadedExtension> extensions,
                                                    const StateMap& persisted);

// One record per extension, keyed by its state's name.
StateMap build_state_map(const std::vector<LoadedExtension>& extensions);

ExtensionSummary to_summary(const LoadedExtension& extension);

}  // namespace mirbex::extension
