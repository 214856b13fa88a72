/*
 * Turns the text of an extension manifest into a checked ExtensionManifest. parse_manifest_inner
 * parses the JSON, replaces "$file:" strings by the content of the files they name when it is
 * given a folder, renames older keys, reads the record and validates it. The order matters: keys
 * inside included files get renamed too, and the record reader meets the key names of its tables.
 * The reference helpers share the set of files open on the current chain and one byte budget. The
 * normalizing helpers edit the Json in place and pass over values of an unexpected shape.
 */
#include "mirbex/extension/manifest.hpp"

#include <utility>

#include "file_read.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/extension/semver.hpp"

namespace mirbex::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileRefPrefix = "$file:";
// How many referenced files may stand on one chain, and how many bytes all
// references of one manifest may read together: a folder of files that
// reference each other many times over cannot make reading run away.
constexpr std::size_t kMaxFileRefChain = 32;
constexpr std::size_t kMaxFileRefBytes = 16 * 1024 * 1024;

// Running total for one resolve_file_refs call. A file counts each time it is referenced: a 1 MiB
// file named 17 times comes to 17 MiB and goes over the limit, although no chain is longer than
// one file.
struct RefBudget {
  std::size_t bytes = 0;
};

// Declared ahead because the two functions call each other: resolve_one hands the JSON it has read
// back to resolve_refs.
std::expected<Json, ExtensionError> resolve_refs(Json value, const fs::path& folder,
                                                 std::set<fs::path>& visited, RefBudget& budget);

// Replaces one reference by the content of its file. On each return `visited` holds what it held
// on entry, so it lists the current chain and not the files read so far; two sibling members may
// therefore name the same file.
std::expected<Json, ExtensionError> resolve_one(std::string_view text, const fs::path& folder,
                                                std::set<fs::path>& visited, RefBudget& budget) {
  // Repeated prefixes count as one, and white space around the path is dropped: "$file:$file:
  // a.json" gives "a.json".
  std::string_view rest = text;
  while (rest.starts_with(kFileRefPrefix)) rest.remove_prefix(kFileRefPrefix.size());
  const std::string rel(common::trim_white_space(rest));
  // Nested references start from `folder` as well, not from the place of the file that holds them:
  // "$file:b.json" inside parts/a.json means b.json directly in `folder`. An absolute path
  // replaces `folder` in this join and still has to pass the containment test below.
  const fs::path target = folder / fs::path(rel);
  std::error_code ec;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  // canonical needs the target to exist and resolves ".." and symbolic links, so the containment
  // test judges the place a path really leads to, not its spelling.
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec) return std::unexpected(ExtensionError::file_ref_not_found(rel));
  if (!common::lies_under(canonical_target, canonical_folder)) {
    return std::unexpected(ExtensionError::path_traversal(rel));
  }
  // The file is still being resolved further up the chain. When a.json names b.json and b.json
  // names a.json, the second visit to a.json ends here instead of recursing without end.
  if (visited.contains(canonical_target)) {
    return std::unexpected(ExtensionError::manifest_validation("circular $file reference detected: " + rel));
  }
  // With 32 files already open on the chain, the 33rd is turned down.
  if (visited.size() >= kMaxFileRefChain) {
    return std::unexpected(ExtensionError::manifest_validation("too many nested $file references: " + rel));
  }
  auto content = detail::read_file_capped(canonical_target);
  if (!content) return std::unexpected(std::move(content.error()));
  // Counted after the read, so the file that crosses the limit has been read once but its content
  // is not used.
  budget.bytes += content->size();
  if (budget.bytes > kMaxFileRefBytes) {
    return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::file_too_large)));
  }
  if (!common::text::is_valid_utf8(*content)) {
    return std::unexpected(ExtensionError::io("stream did not contain valid UTF-8"));
  }
  // From here on each return must erase this entry first. If one did not, a later sibling
  // reference to the same file would be reported as circular.
  visited.insert(canonical_target);
  const std::string ext = canonical_target.extension().string();
  Json result;
  // The comparison is case-sensitive: a file ending in ".JSON" comes in as plain text. The three
  // endings share one parser.
  if (ext == ".json" || ext == ".jsonc" || ext == ".json5") {
    auto parsed = common::json::parse(*content);
    if (!parsed) {
      visited.erase(canonical_target);
      return std::unexpected(ExtensionError::json(parsed.error()));
    }
    auto resolved = resolve_refs(std::move(*parsed), folder, visited, budget);
    if (!resolved) {
      visited.erase(canonical_target);
      return resolved;
    }
    result = std::move(*resolved);
  } else {
    // Text files often end in a newline that is not part of the value, so closing ones are
    // dropped: "Hello\n\n" becomes "Hello". Newlines inside the text stay.
    std::string textual = std::move(*content);
    while (!textual.empty() && textual.back() == '\n') textual.pop_back();
    result = std::move(textual);
  }
  visited.erase(canonical_target);
  return result;
}

// Walks the value depth first and replaces strings that start with the prefix; object keys are
// left alone. The first error ends the walk, and the partly moved value is dropped with it.
std::expected<Json, ExtensionError> resolve_refs(Json value, const fs::path& folder,
                                                 std::set<fs::path>& visited, RefBudget& budget) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() >= kFileRefPrefix.size() && text.starts_with(kFileRefPrefix)) {
      return resolve_one(text, folder, visited, budget);
    }
    return value;
  }
  if (value.is_array() || value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The element is moved out and its slot is then overwritten, so the container keeps its size
      // and order and `it` stays valid.
      auto resolved = resolve_refs(std::move(*it), folder, visited, budget);
      if (!resolved) return resolved;
      *it = std::move(*resolved);
    }
  }
  return value;
}

// A missing list, or one that is not an array, is no error here. Elements that are not objects,
// such as records in array form, stay untouched for the record reader.
template <class F>
void each_object_in(Json& parent, std::string_view list_key, F&& f) {
  auto it = parent.find(list_key);
  if (it == parent.end() || !it->is_array()) return;
  for (auto& element : *it) {
    if (element.is_object()) f(element);
  }
}

// Each pair is the older key followed by the key that the record table uses.
void move_keys(Json& object, std::initializer_list<std::pair<std::string_view, std::string_view>> moves) {
  for (const auto& [from, to] : moves) move_key(object, from, to);
}

// Takes member `key` out of `object`: its value, or null when absent.
std::optional<Json> take(Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  Json value = std::move(*it);
  object.erase(it);
  return value;
}

// "/static/my_app.v1/" becomes "static-my-app-v1". A prefix made of slashes alone gives an empty
// id, which the caller replaces by a numbered one.
std::string legacy_asset_id(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string id(prefix);
  for (char& c : id) {
    if (c == '_' || c == '.' || c == '/') c = '-';
  }
  return id;
}

// The older WebUI object ({apiRoutes, staticAssets}) as the list of WebUI
// contributions.
void convert_legacy_webui(Json& contributes) {
  auto it = contributes.find("webui");
  if (it == contributes.end() || !it->is_object()) return;
  // An object with both of these members already has the shape of one current contribution, so it
  // is not taken for the older form.
  if (it->contains("directory") && it->contains("routes")) return;
  Json& legacy = *it;
  // The snake-case spelling is looked up only when the camel-case one is absent; the same goes for
  // the assets.
  auto api = take(legacy, "apiRoutes");
  if (!api) api = take(legacy, "api_routes");
  auto assets = take(legacy, "staticAssets");
  if (!assets) assets = take(legacy, "static_assets");
  Json result = Json::array();
  if (api && api->is_array() && !api->empty()) {
    Json routes = Json::array();
    // Elements that are not objects are passed on unchanged, so the record reader gets to judge
    // them. Objects receive the "handler" key and, unless they name a method, GET.
    for (auto& element : *api) {
      if (element.is_object()) {
        move_key(element, "entryPoint", "handler");
        if (!element.contains("method")) element["method"] = "GET";
      }
      routes.push_back(std::move(element));
    }
    // All older routes go into a single contribution, so a fixed id is enough; the older form has
    // no directory for them, hence ".".
    result.push_back(Json{{"id", "legacy-webui-routes"}, {"directory", "."}, {"routes", std::move(routes)}});
  }
  if (assets && assets->is_array()) {
    for (std::size_t i = 0; i < assets->size(); ++i) {
      Json& element = (*assets)[i];
      if (!element.is_object()) continue;
      Json directory = element.contains("directory") ? element["directory"] : Json(".");
      // Points into `element`, which must not change until the id is built. A "urlPrefix" that is
      // not a string still hides "url_prefix" and leads to the numbered id.
      const Json* prefix = nullptr;
      if (auto p = element.find("urlPrefix"); p != element.end()) {
        prefix = &*p;
      } else if (auto q = element.find("url_prefix"); q != element.end()) {
        prefix = &*q;
      }
      std::string id;
      if (prefix != nullptr && prefix->is_string())
        id = legacy_asset_id(prefix->get_ref<const std::string&>());
      // The index counts skipped elements too: an entry in second place without a usable prefix
      // becomes "legacy-webui-assets-1".
      if (id.empty()) id = "legacy-webui-assets-" + std::to_string(i);
      result.push_back(
          Json{{"id", std::move(id)}, {"directory", std::move(directory)}, {"routes", Json::array()}});
    }
  }
  *it = std::move(result);
}

// A theme or settings tab given as an array that ends after its name lacks
// a required member at position 3 behind the optional one at position 2; the
// optional one is filled with null (the same as absent) so that the fault
// names position 3, not the array's length.
void pad_positional_elements(Json& contributes) {
  for (const char* list : {"themes", "settings_tabs"}) {
    auto it = contributes.find(list);
    if (it == contributes.end() || !it->is_array()) continue;
    for (auto& element : *it) {
      // ["t1", "Dark"] becomes ["t1", "Dark", null]; arrays of other lengths are left as they are.
      if (element.is_array() && element.size() == 2) element.push_back(nullptr);
    }
  }
}

// The lists themselves are renamed first, because the later steps find them by their snake-case
// names only. Padding the settings tabs depends on this as well.
void normalize_contributes(Json& contributes) {
  move_keys(contributes, {{"acpAdapters", "acp_adapters"},
                          {"mcpServers", "mcp_servers"},
                          {"channelPlugins", "channel_plugins"},
                          {"settingsTabs", "settings_tabs"},
                          {"modelProviders", "model_providers"}});
  each_object_in(contributes, "acp_adapters", [](Json& e) {
    // Here "icon" turns into "avatar", while normalize_assistant goes the other way: the two
    // records name the picture differently.
    move_keys(e, {{"cliCommand", "cli_command"},
                  {"defaultCliPath", "default_cli_path"},
                  {"acpArgs", "acp_args"},
                  {"authRequired", "auth_required"},
                  {"supportsStreaming", "supports_streaming"},
                  {"connectionType", "connection_type"},
                  {"apiKeyFields", "api_key_fields"},
                  {"yoloMode", "yolo_mode"},
                  {"healthCheck", "health_check"},
                  {"icon", "avatar"}});
  });
  each_object_in(contributes, "mcp_servers", [](Json& e) {
    // The name is copied, not moved, because the record reader asks for both members: {"name":
    // "git"} gains "id": "git".
    if (!e.contains("id")) {
      auto name = e.find("name");
      if (name != e.end() && name->is_string()) e["id"] = *name;
    }
  });
  each_object_in(contributes, "assistants", [](Json& e) { normalize_assistant(e); });
  each_object_in(contributes, "agents", [](Json& e) {
    normalize_assistant(e);
    move_key(e, "presetAgentType", "agent_type");
  });
  each_object_in(contributes, "skills", [](Json& e) { move_key(e, "file", "path"); });
  each_object_in(contributes, "channel_plugins", [](Json& e) {
    // An older plugin gives its id as "type". When an id is present, "type" stays where it is.
    if (!e.contains("id")) move_key(e, "type", "id");
    move_key(e, "entryPoint", "entry_point");
  });
  each_object_in(contributes, "themes", [](Json& e) {
    move_keys(e, {{"file", "css_file"}, {"cover", "cover_image"}});
  });
  each_object_in(contributes, "settings_tabs", [](Json& e) {
    move_keys(e, {{"name", "label"}, {"entryPoint", "url"}});
    auto position = e.find("position");
    if (position != e.end() && position->is_object()) move_key(*position, "anchor", "relativeTo");
  });
  each_object_in(contributes, "model_providers", [](Json& e) {
    move_keys(e, {{"baseUrl", "base_url"}, {"platform", "protocol"}});
  });
  convert_legacy_webui(contributes);
  pad_positional_elements(contributes);
}

}  // namespace

// symlink_status does not follow links, so a dangling link still counts as a manifest, and the
// failure shows up when it is opened. When neither name exists the current one is returned, so a
// later read error names that file.
fs::path resolve_manifest_path(const fs::path& folder) {
  std::error_code ec;
  fs::path primary = folder / kManifestFileName;
  if (fs::symlink_status(primary, ec).type() != fs::file_type::not_found && !ec) return primary;
  fs::path legacy = folder / kLegacyManifestFileName;
  ec.clear();
  if (fs::symlink_status(legacy, ec).type() != fs::file_type::not_found && !ec) return legacy;
  return primary;
}

// The current key wins over the older one: {"displayName": "A", "display_name": "B"} keeps "B" and
// loses "displayName". The value is moved out before the erase, which makes `source` invalid.
void move_key(Json& object, std::string_view from, std::string_view to) {
  if (!object.is_object()) return;
  auto source = object.find(from);
  if (source == object.end()) return;
  if (object.contains(to)) {
    object.erase(source);
    return;
  }
  Json value = std::move(*source);
  object.erase(source);
  object[std::string(to)] = std::move(value);
}

// "contextFile": "notes.md" becomes "context": "@file:notes.md". The older key is removed in any
// case; it has no effect when a context is already there or when it is not a string.
void normalize_assistant(Json& value) {
  if (!value.is_object()) return;
  move_key(value, "avatar", "icon");
  move_key(value, "systemPrompt", "system_prompt");
  auto context_file = take(value, "contextFile");
  if (!value.contains("context") && context_file && context_file->is_string()) {
    value["context"] = "@file:" + context_file->get<std::string>();
  }
}

// Sections that are missing or not objects are passed over without an error, so running this on
// already current keys changes nothing in them.
void normalize_manifest_keys(Json& manifest) {
  if (!manifest.is_object()) return;
  move_keys(manifest,
            {{"displayName", "display_name"}, {"apiVersion", "api_version"}, {"entryPoint", "entry_point"}});
  if (auto i18n = manifest.find("i18n"); i18n != manifest.end() && i18n->is_object()) {
    move_key(*i18n, "localesDir", "directory");
    // The older form names one locale and the current one a list: "defaultLocale": "en" becomes
    // "locales": ["en"], unless a list is given.
    auto default_locale = take(*i18n, "defaultLocale");
    if (!i18n->contains("locales") && default_locale)
      (*i18n)["locales"] = Json::array({std::move(*default_locale)});
  }
  if (auto lifecycle = manifest.find("lifecycle"); lifecycle != manifest.end() && lifecycle->is_object()) {
    move_keys(*lifecycle, {{"onInstall", "on_install"},
                           {"onUninstall", "on_uninstall"},
                           {"onActivate", "on_activate"},
                           {"onDeactivate", "on_deactivate"}});
  }
  if (auto contributes = manifest.find("contributes");
      contributes != manifest.end() && contributes->is_object()) {
    normalize_contributes(*contributes);
  }
}

// Each call starts with an empty byte budget, while `visited` comes from the caller: paths already
// in it count as open files, both for the circle test and for the chain limit.
std::expected<Json, ExtensionError> resolve_file_refs(Json value, const fs::path& folder,
                                                      std::set<fs::path>& visited) {
  RefBudget budget;
  return resolve_refs(std::move(value), folder, visited, budget);
}

// Without a folder, "$file:" strings stay in the manifest as ordinary text. The first step that
// fails decides the error; a syntax error and a record that does not fit both come out as json
// errors.
std::expected<ExtensionManifest, ExtensionError> parse_manifest_inner(std::string_view content,
                                                                      const std::optional<fs::path>& folder) {
  auto parsed = common::json::parse(content);
  if (!parsed) return std::unexpected(ExtensionError::json(parsed.error()));
  Json value = std::move(*parsed);
  if (folder) {
    std::set<fs::path> visited;
    auto resolved = resolve_file_refs(std::move(value), *folder, visited);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    value = std::move(*resolved);
  }
  normalize_manifest_keys(value);
  auto manifest = common::record::read_json<ExtensionManifest>(value);
  if (!manifest) return std::unexpected(ExtensionError::json(manifest.error().message));
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

// Catches values that are present but unusable. The first failed test is reported, and an empty
// version gets its own message before the version parser sees it.
std::expected<void, ExtensionError> validate_manifest(const ExtensionManifest& manifest) {
  if (manifest.name.empty()) {
    return std::unexpected(ExtensionError::manifest_validation("extension name must not be empty"));
  }
  // Full Unicode lower-casing turns no character outside ASCII into one of
  // the prefixes' letters (only KELVIN SIGN becomes an ASCII "k", and the
  // dotted capital I becomes "i" with a combining dot), so ASCII lower-casing
  // of the start decides the same.
  const std::string lowered = common::text::ascii_lower(manifest.name);
  // A prefix has to be in lower case to match, since the name was lowered. The error shows the
  // name as the manifest spells it.
  for (std::string_view prefix : kReservedNamePrefixes) {
    if (lowered.starts_with(prefix)) {
      return std::unexpected(ExtensionError::reserved_name(manifest.name, std::string(prefix)));
    }
  }
  if (manifest.version.empty()) {
    return std::unexpected(ExtensionError::manifest_validation("extension version must not be empty"));
  }
  if (auto version = semver::parse_version(manifest.version); !version) {
    return std::unexpected(ExtensionError::invalid_version(manifest.version, version.error()));
  }
  return {};
}

}  // namespace mirbex::extension
