#include "mirbex/extension/registry_helpers.hpp"

#include <unordered_map>

#include "log.hpp"
#include "mirbex/extension/loader.hpp"

namespace mirbex::extension {

std::pair<std::vector<LoadedExtension>, DependencyValidationResult> load_and_validate(
    const std::vector<ScanPath>& scan_paths, std::string_view app_version) {
  auto loaded = load_all(scan_paths);
  helpers_logger()->debug("loaded extension manifests count={}", loaded.size());
  auto kept = filter_by_engine_compatibility(std::move(loaded), app_version);
  helpers_logger()->debug("after engine compatibility filter count={}", kept.size());
  auto result = validate_dependencies(kept);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < kept.size(); ++i) index.try_emplace(kept[i].manifest.name, i);
  std::vector<LoadedExtension> ordered;
  ordered.reserve(kept.size());
  for (const auto& name : result.load_order) {
    if (auto it = index.find(name); it != index.end()) ordered.push_back(std::move(kept[it->second]));
  }
  helpers_logger()->debug("after dependency sort count={}", ordered.size());
  return {std::move(ordered), std::move(result)};
}

std::vector<LoadedExtension> merge_persisted_states(std::vector<LoadedExtension> extensions,
                                                    const StateMap& persisted) {
  for (auto& extension : extensions) {
    const auto it = persisted.find(extension.manifest.name);
    if (it == persisted.end()) continue;
    extension.state.enabled = it->second.enabled;
    extension.state.installed_at = it->second.installed_at;
    extension.state.enabled_at = it->second.enabled_at;
  }
  return extensions;
}

StateMap build_state_map(const std::vector<LoadedExtension>& extensions) {
  StateMap out;
  for (const auto& extension : extensions) out.insert_or_assign(extension.state.name, extension.state);
  return out;
}

ExtensionSummary to_summary(const LoadedExtension& extension) {
  return {extension.manifest.name,        extension.manifest.version, extension.manifest.display_name,
          extension.manifest.description, extension.state.enabled,    extension.source};
}

}  // namespace mirbex::extension
