#pragma once
// Where the contributions of the enabled extensions are resolved (their
// agents, assistants, ACP adapters, MCP servers, skills, themes, channel
// plugins, WebUI routes, settings tabs, model providers and translations).
// The registry calls these after every load, reload, enable and disable.
// Contribution resolution is not written yet: both give an empty result.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

using ExtensionTranslations = std::map<std::string, std::map<std::string, std::string>>;

ResolvedContributions resolve_all_contributions(const std::vector<LoadedExtension>& extensions);

ExtensionTranslations resolve_i18n_for_all(const std::vector<LoadedExtension>& extensions,
                                           std::string_view locale);

}  // namespace mirbex::extension
