#include "mirbex/extension/resolvers.hpp"

namespace mirbex::extension {

ResolvedContributions resolve_all_contributions(const std::vector<LoadedExtension>& /*extensions*/) {
  return {};
}

ExtensionTranslations resolve_i18n_for_all(const std::vector<LoadedExtension>& /*extensions*/,
                                           std::string_view /*locale*/) {
  return {};
}

}  // namespace mirbex::extension
