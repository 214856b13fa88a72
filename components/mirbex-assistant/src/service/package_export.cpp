// An assistant written out as a package file. The definition gives the
// manifest, the assistant's own rule files the personas and its avatar file
// the avatar; what cannot go into a package is reported as omitted, and the
// result goes through the same check as an uploaded package.

#include <algorithm>
#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/text.hpp"
#include "service/package_check.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

using api_types::assistant_package::ExportAssistantPackageRequest;
using api_types::assistant_package::ExportOmission;
using api_types::assistant_package::ExportOmissionKind;

namespace {

// Stands in for a request locale that is missing or empty. The whole export then files its
// single-language texts under this tag.
constexpr std::string_view kDefaultExportLocale = "zh-CN";
constexpr std::string_view kDefaultExportVersion = "1.0.0";

using Omissions = std::vector<ExportOmission>;

// Keeps one entry for each kind and name, and the first reason given stays. The skill loop relies
// on this: it skips repeats of accepted skills only, so a refused skill listed twice comes here
// twice and is still reported once.
void omit(Omissions& omitted, ExportOmissionKind kind, std::string name, std::string_view reason) {
  const bool known = std::any_of(omitted.begin(), omitted.end(),
                                 [&](const ExportOmission& o) { return o.kind == kind && o.name == name; });
  if (!known) omitted.push_back({kind, std::move(name), std::string(reason)});
}

// Drops one leading UTF-8 byte order mark, three bytes long. A file that holds nothing else
// becomes an empty string.
std::string without_bom(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// The rule file names of the folder, read as UTF-8 with invalid bytes
// replaced; none when it cannot be listed.
std::vector<std::string> export_folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing. A failure part way
  // through the listing still returns the names read so far.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(common::text::utf8_lossy(it->path().filename().string()));
  }
  return names;
}

// The written package, checked as an upload would be.
AssistantAwaitable<std::string> write_checked(package::Manifest manifest,
                                              std::vector<std::pair<std::string, std::string>> personas,
                                              std::optional<package::Avatar> avatar) {
  // A write failure is returned through the same package_rejected error as a refusal by the check,
  // so the caller needs one path for both.
  auto bytes = package::write_assistant_package(manifest, personas, avatar);
  if (!bytes) co_return std::unexpected(AssistantError::package_rejected("archive_invalid"));
  // The check takes its string by value, so it gets a copy and the original is still here to
  // return. The parsed package is dropped; only success or failure counts.
  auto checked = co_await detail::checked_package(*bytes);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*bytes);
}

}  // namespace

// Builds manifest, personas and avatar in turn, then packs and checks them. A part that cannot be
// carried becomes an omission and the export goes on, while a database error, an undecodable list,
// a bad locale or a refused path ends it.
AssistantAwaitable<ExportedPackage> AssistantService::export_package(std::string id,
                                                                     ExportAssistantPackageRequest request) {
  // Comes first because the id is later used to build file paths and the package's file name.
  if (auto valid = validate_assistant_id(id); !valid) co_return std::unexpected(std::move(valid.error()));
  if (builtin_->has(id))
    co_return std::unexpected(AssistantError::forbidden("Built-in assistants cannot be exported"));
  if (id.starts_with("store-"))
    co_return std::unexpected(
        AssistantError::forbidden("Assistants installed from the marketplace cannot be exported"));
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  // The outer result tells of a failed read, the inner one of a row that does not exist.
  if (!*definition) co_return std::unexpected(AssistantError::not_found("assistant '" + id + "' not found"));
  const auto& def = **definition;
  const std::string locale =
      request.locale && !request.locale->empty() ? *request.locale : std::string(kDefaultExportLocale);
  if (!package::is_locale_name(locale))
    co_return std::unexpected(AssistantError::bad_request("Invalid locale"));
  // A copy is exported under its item id, without prefix and number: "local-writer_2" gives
  // "writer", and so does "local-writer". An id without the prefix is kept whole.
  std::string package_id = id;
  if (id.starts_with("local-")) {
    if (auto parsed = parse_install_id(id)) package_id = parsed->item_id;
  }

  Omissions omitted;
  auto custom = decode_str_list(def.custom_skill_names);
  if (!custom) co_return std::unexpected(std::move(custom.error()));
  auto defaults = decode_str_list(def.default_skill_ids);
  if (!defaults) co_return std::unexpected(std::move(defaults.error()));
  std::vector<package::SkillRef> skills;
  for (const auto& skill : *defaults) {
    // With defaults a, b, a and custom b, the first a is added, b is omitted as custom, and the
    // second a is skipped here. The order of first appearance is kept.
    if (std::any_of(skills.begin(), skills.end(), [&](const package::SkillRef& s) { return s.id == skill; }))
      continue;
    // The custom list is asked before the id's shape. A custom skill may have a well-formed id and
    // would otherwise be exported as a builtin one.
    if (std::find(custom->begin(), custom->end(), skill) != custom->end()) {
      omit(omitted, ExportOmissionKind::Skill, skill, "custom_skill");
    } else if (package::is_item_id_shape(skill) && !package::is_reserved_device_name(skill)) {
      skills.push_back({skill, package::SkillSource::builtin});
    } else {
      omit(omitted, ExportOmissionKind::Skill, skill, "invalid_skill_id");
    }
  }
  auto prompts = decode_str_list(def.recommended_prompts);
  if (!prompts) co_return std::unexpected(std::move(prompts.error()));

  package::Manifest manifest;
  manifest.id = package_id;
  manifest.version =
      request.version && !request.version->empty() ? *request.version : std::string(kDefaultExportVersion);
  // The definition holds one text for each field, so name, description and prompts all go under
  // the one chosen locale. Description, prompts and skills stay unset when there is nothing to put
  // in them.
  manifest.name = {{locale, def.name}};
  manifest.author = {"local", request.author_name};
  if (def.description && !package::is_blank(*def.description))
    manifest.description = {{{locale, *def.description}}};
  if (!prompts->empty()) manifest.prompts = package::LocalizedPrompts{{locale, *prompts}};
  if (!skills.empty()) manifest.skills = std::move(skills);

  // Personas: the assistant's own localized rule files, then its default file.
  std::vector<std::pair<std::string, std::string>> personas;
  const auto folder = user_rules_dir();
  for (const auto& name : export_folder_names(folder)) {
    auto file_locale = localized_rule_locale(name, id);
    if (!file_locale) continue;
    // A file name can fit this id and a locale and still belong to another assistant. Such a file
    // is passed over without an omission, as it was no part of this export.
    const bool anothers = co_await is_another_assistants_rule_file(id, name);
    if (anothers) continue;
    if (!package::is_locale_name(*file_locale)) {
      omit(omitted, ExportOmissionKind::RuleFile, *file_locale, "invalid_locale_name");
      continue;
    }
    // The path is rebuilt from the id and the locale, not from the listed name, which may have had
    // bytes replaced.
    auto path = assistant_md_path(folder, id, std::string_view(*file_locale));
    if (!path) co_return std::unexpected(std::move(path.error()));
    std::string text = without_bom(read_file_or_empty(*path));
    if (package::is_blank(text)) {
      omit(omitted, ExportOmissionKind::RuleFile, *file_locale, "blank");
      continue;
    }
    personas.emplace_back(std::move(*file_locale), std::move(text));
  }
  auto default_path = assistant_md_path(folder, id, std::nullopt);
  if (!default_path) co_return std::unexpected(std::move(default_path.error()));
  // A blank default file is skipped silently, unlike a blank localized one, which is reported.
  if (std::string text = without_bom(read_file_or_empty(*default_path)); !package::is_blank(text)) {
    // The default file is exported under the chosen locale, and a localized file for that locale
    // wins. With zh-CN chosen, a lone en-US file lets the default become zh-CN; an existing zh-CN
    // file leaves it out.
    if (std::any_of(personas.begin(), personas.end(), [&](const auto& p) { return p.first == locale; })) {
      omit(omitted, ExportOmissionKind::RuleFile, "default", "shadowed_by_locale");
    } else {
      personas.emplace_back(locale, std::move(text));
    }
  }
  // Directory order is unspecified, so sorting by locale gives the same persona order on each
  // export.
  std::stable_sort(personas.begin(), personas.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // The avatar, when it is a PNG or JPEG of acceptable size and header.
  std::optional<package::Avatar> avatar;
  // Having no avatar file is not an omission. Otherwise the first test that fails names the
  // reason, and the export continues without an avatar.
  if (const auto file = find_existing_user_avatar_file(id)) {
    const std::string extension =
        common::text::ascii_lower(common::text::utf8_lossy(file->extension().string()));
    const bool png = extension == ".png";
    const bool jpeg = extension == ".jpg" || extension == ".jpeg";
    std::error_code ec;
    if (!png && !jpeg) {
      omit(omitted, ExportOmissionKind::Avatar, "avatar", "unsupported_format");
    } else if (const auto size = std::filesystem::file_size(*file, ec); ec) {
      omit(omitted, ExportOmissionKind::Avatar, "avatar", "unreadable");
    } else if (size > package::kAvatarMaxBytes) {
      // The size is tested before the read so that an oversized file is refused unread. The same
      // limit is handed to the read as well.
      omit(omitted, ExportOmissionKind::Avatar, "avatar", "too_large");
    } else if (auto bytes = common::read_private_file(*file, package::kAvatarMaxBytes); !bytes) {
      omit(omitted, ExportOmissionKind::Avatar, "avatar", "unreadable");
    } else if (!package::avatar_is_valid(jpeg, *bytes)) {
      // The bytes are judged as the format that the extension claims, since the package stores
      // that same flag with them.
      omit(omitted, ExportOmissionKind::Avatar, "avatar", "invalid_image");
    } else {
      avatar = package::Avatar{std::move(*bytes), jpeg};
    }
  }

  // The counts, the version and the file name must be taken before the next call, which moves
  // manifest, personas and avatar away. Id "writer" at version 1.0.0 gives "writer-1.0.0.zip".
  const std::size_t persona_count = personas.size();
  const bool has_avatar = avatar.has_value();
  const std::string version = manifest.version;
  std::string file_name = manifest.id + "-" + manifest.version + ".zip";
  auto bytes = co_await write_checked(std::move(manifest), std::move(personas), std::move(avatar));
  if (!bytes) {
    if (bytes.error().kind() == AssistantError::Kind::PackageRejected) {
      common::log_event(*logger(), spdlog::level::warn, "assistant package export refused by the checker",
                        {{"assistant_id", id}, {"reason", bytes.error().message()}});
    }
    co_return std::unexpected(std::move(bytes.error()));
  }
  // Ordered by the enum value of the kind, then by name, so the report does not depend on
  // directory order.
  std::stable_sort(omitted.begin(), omitted.end(), [](const ExportOmission& a, const ExportOmission& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.name < b.name;
  });
  common::log_event(*logger(), spdlog::level::info, "assistant package exported",
                    {{"assistant_id", id},
                     {"package_version", version},
                     {"locales", static_cast<std::uint64_t>(persona_count)},
                     {"has_avatar", has_avatar},
                     {"omitted", static_cast<std::uint64_t>(omitted.size())}});
  co_return ExportedPackage{std::move(file_name), std::move(*bytes), std::move(omitted)};
}

}  // namespace mirbex::assistant
