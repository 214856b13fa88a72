// Themes, WebUI contributions, settings tabs, channel plugins and
// translations of an extension.
#include <algorithm>

#include "contained_path.hpp"
#include "file_read.hpp"
#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/extension/asset_paths.hpp"
#include "mirbex/extension/resolvers.hpp"
#include "resolve_each.hpp"

namespace mirbex::extension {

std::expected<ResolvedTheme, ExtensionError> resolve_theme(const ExtTheme& declared,
                                                           const std::string& extension_name,
                                                           const std::filesystem::path& folder) {
  const auto css_path = folder / declared.css_file;
  if (!detail::has_metadata(css_path))
    return std::unexpected(ExtensionError::theme_css_not_found(css_path.string()));
  if (!detail::contained_in(folder, css_path))
    return std::unexpected(ExtensionError::path_traversal(declared.css_file));
  auto css = detail::read_file_capped(css_path);
  if (!css) return std::unexpected(std::move(css.error()));
  if (!common::text::is_valid_utf8(*css)) {
    return std::unexpected(ExtensionError::io("stream did not contain valid UTF-8"));
  }
  ResolvedTheme out;
  out.extension_name = extension_name;
  out.id = declared.id;
  out.name = declared.name;
  out.description = declared.description;
  out.css = std::move(*css);
  if (declared.cover_image) out.cover = resolve_extension_asset_url(extension_name, *declared.cover_image);
  return out;
}

std::vector<ResolvedTheme> resolve_themes(const std::vector<ExtTheme>& declared,
                                          const std::string& extension_name,
                                          const std::filesystem::path& folder) {
  return detail::resolve_each(
      declared, [&](const ExtTheme& t) { return resolve_theme(t, extension_name, folder); },
      [&](const ExtTheme& t, const ExtensionError& e) {
        resolver_logger()->warn("Failed to resolve theme: {} extension={} theme_id={}", e.display(),
                                extension_name, t.id);
      });
}

std::expected<WebuiContribution, ExtensionError> resolve_webui(const ExtWebui& declared,
                                                               const std::string& extension_name,
                                                               const std::filesystem::path& folder) {
  const std::string prefix = "/" + extension_name + "/";
  for (const auto& route : declared.routes) {
    if (!route.path.starts_with(prefix)) {
      return std::unexpected(ExtensionError::webui_route_namespace(route.path, extension_name));
    }
    for (const std::string_view reserved : {"/api/", "/auth/", "/ws/"}) {
      if (route.path.starts_with(reserved)) {
        return std::unexpected(ExtensionError::webui_reserved_prefix(route.path, std::string(reserved)));
      }
    }
  }
  const auto directory = folder / declared.directory;
  if (!detail::contained_in(folder, directory)) {
    return std::unexpected(ExtensionError::path_traversal(declared.directory));
  }
  return WebuiContribution{extension_name, declared.id, common::text::utf8_lossy(directory.native()),
                           declared.routes};
}

std::vector<WebuiContribution> resolve_webui_contributions(const std::vector<ExtWebui>& declared,
                                                           const std::string& extension_name,
                                                           const std::filesystem::path& folder) {
  return detail::resolve_each(
      declared, [&](const ExtWebui& w) { return resolve_webui(w, extension_name, folder); },
      [&](const ExtWebui& w, const ExtensionError& e) {
        resolver_logger()->warn("Failed to resolve WebUI: {} extension={} webui_id={}", e.display(),
                                extension_name, w.id);
      });
}

std::optional<std::string> resolve_asset_url(std::string_view extension_name, std::string_view value) {
  return resolve_extension_asset_url(extension_name, value);
}

std::optional<ResolvedSettingsTab> resolve_settings_tab(const ExtSettingsTab& declared,
                                                        const std::string& extension_name) {
  auto url = resolve_asset_url(extension_name, declared.url);
  if (!url) {
    resolver_logger()->warn("Skipping settings tab with invalid asset path extension={} tab_id={} url={}",
                            extension_name, declared.id, declared.url);
    return std::nullopt;
  }
  std::optional<std::string> icon;
  if (declared.icon) {
    icon = resolve_asset_url(extension_name, *declared.icon);
    if (!icon) {
      resolver_logger()->warn(
          "Dropping settings tab icon with invalid asset path extension={} tab_id={} icon={}", extension_name,
          declared.id, *declared.icon);
    }
  }
  return ResolvedSettingsTab{extension_name,  "ext-" + extension_name + "-" + declared.id,
                             declared.label,  std::move(icon),
                             std::move(*url), declared.position,
                             declared.order};
}

void sort_settings_tabs(std::vector<ResolvedSettingsTab>& tabs) {
  std::stable_sort(tabs.begin(), tabs.end(), [](const ResolvedSettingsTab& a, const ResolvedSettingsTab& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.label < b.label;
  });
}

std::vector<ResolvedSettingsTab> resolve_settings_tabs(const std::vector<ExtSettingsTab>& declared,
                                                       const std::string& extension_name) {
  std::vector<ResolvedSettingsTab> out;
  for (const auto& tab : declared) {
    if (auto resolved = resolve_settings_tab(tab, extension_name)) out.push_back(std::move(*resolved));
  }
  sort_settings_tabs(out);
  return out;
}

std::expected<ResolvedChannelPlugin, ExtensionError> resolve_channel_plugin(
    const ExtChannelPlugin& declared, const std::string& extension_name,
    const std::filesystem::path& folder) {
  ResolvedChannelPlugin out;
  if (declared.entry_point) {
    const auto entry = folder / *declared.entry_point;
    if (!detail::contained_in(folder, entry)) {
      return std::unexpected(ExtensionError::path_traversal(*declared.entry_point));
    }
    out.entry_point = common::text::utf8_lossy(entry.native());
  }
  out.extension_name = extension_name;
  out.id = declared.id;
  out.name = declared.name;
  out.description = declared.description;
  out.platform = declared.platform;
  if (declared.icon) out.icon = resolve_extension_asset_url(extension_name, *declared.icon);
  out.credential_fields = declared.credential_fields;
  out.config_fields = declared.config_fields;
  return out;
}

std::expected<std::map<std::string, std::string>, ExtensionError> load_extension_i18n(
    const I18nConfig& config, std::string_view locale, const std::string& extension_name,
    const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  if (std::find(config.locales.begin(), config.locales.end(), locale) == config.locales.end()) return out;
  const auto file = folder / config.directory / (std::string(locale) + ".json");
  if (!detail::has_metadata(file)) {
    resolver_logger()->debug("i18n file not found, returning empty map extension={} locale={} path={}",
                             extension_name, locale, file.string());
    return out;
  }
  if (!detail::contained_in(folder, file)) {
    return std::unexpected(ExtensionError::path_traversal(
        (std::filesystem::path(config.directory) / (std::string(locale) + ".json")).string()));
  }
  auto text = detail::read_file_capped(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = common::record::read_text<std::map<std::string, std::string>>(*text);
  if (!parsed) {
    return std::unexpected(ExtensionError::contribution_resolution(
        extension_name,
        "Invalid i18n JSON for locale '" + std::string(locale) + "': " + parsed.error().message));
  }
  return std::move(*parsed);
}

ExtensionTranslations resolve_i18n_for_locale(const std::vector<I18nEntry>& entries,
                                              std::string_view locale) {
  ExtensionTranslations out;
  for (const auto& [name, config, folder] : entries) {
    if (!config) continue;
    auto texts = load_extension_i18n(*config, locale, name, folder);
    if (!texts) {
      resolver_logger()->warn("Failed to load i18n data: {} extension={} locale={}", texts.error().display(),
                              name, locale);
      continue;
    }
    if (texts->empty()) continue;
    out.insert_or_assign(name, std::move(*texts));
  }
  return out;
}

ExtensionTranslations resolve_i18n_for_all(const std::vector<LoadedExtension>& extensions,
                                           std::string_view locale) {
  std::vector<I18nEntry> entries;
  for (const auto& extension : extensions) {
    if (!extension.state.enabled) continue;
    entries.emplace_back(extension.manifest.name, extension.manifest.i18n,
                         std::filesystem::path(extension.directory));
  }
  return resolve_i18n_for_locale(entries, locale);
}

}  // namespace mirbex::extension
