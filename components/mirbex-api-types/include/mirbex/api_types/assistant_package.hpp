#pragma once
// Assistant package files: what inspecting a package found, the install and
// export replies, the export body and the queries of the inspect and install
// routes. `invisible_chars` counts the invisible characters of a text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/assistant.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::assistant_package {

// One text of a package in the locale chosen for display.
struct ResolvedText {
  std::string locale;
  std::string text;
  std::uint64_t invisible_chars = 0;

  bool operator==(const ResolvedText&) const = default;
};
MIRBEX_RECORD_DECL(ResolvedText);

struct ResolvedPrompts {
  std::string locale;
  std::vector<std::string> items;
  std::uint64_t invisible_chars = 0;  // over all items

  bool operator==(const ResolvedPrompts&) const = default;
};
MIRBEX_RECORD_DECL(ResolvedPrompts);

// One rule file of a package.
struct AssistantPackageRule {
  std::string locale;
  std::string content;
  std::uint64_t bytes = 0;
  std::uint64_t invisible_chars = 0;

  bool operator==(const AssistantPackageRule&) const = default;
};
MIRBEX_RECORD_DECL(AssistantPackageRule);

struct AssistantPackageSkill {
  std::string id;
  std::string source;

  bool operator==(const AssistantPackageSkill&) const = default;
};
MIRBEX_RECORD_DECL(AssistantPackageSkill);

struct AssistantPackageAuthor {
  std::string id;
  std::string name;

  bool operator==(const AssistantPackageAuthor&) const = default;
};
MIRBEX_RECORD_DECL(AssistantPackageAuthor);

// What a user would see; the optional members are left out when absent.
struct AssistantPackageResolved {
  ResolvedText name;
  std::optional<ResolvedText> description;
  std::optional<ResolvedPrompts> prompts;
  std::string rules_locale;

  bool operator==(const AssistantPackageResolved&) const = default;
};
MIRBEX_RECORD_DECL(AssistantPackageResolved);

// Reply of the inspect route: the package is not installed. Empty maps and
// lists (but `locales` and `rules`) and absent values are left out.
struct AssistantPackageInspection {
  std::string sha256;
  std::uint64_t size = 0;
  std::string id;
  std::string version;
  std::string install_id;
  bool installed = false;
  std::map<std::string, std::string> name;
  std::map<std::string, std::string> description;
  std::map<std::string, std::vector<std::string>> prompts;
  AssistantPackageAuthor author;
  std::vector<AssistantPackageSkill> skills;
  std::vector<std::string> permissions;
  std::optional<std::string> min_app_version;
  std::vector<std::string> locales;
  std::optional<std::string> avatar;  // "avatar.png" or "avatar.jpg"
  AssistantPackageResolved resolved;
  std::vector<AssistantPackageRule> rules;

  bool operator==(const AssistantPackageInspection&) const = default;
};
MIRBEX_RECORD_DECL(AssistantPackageInspection);

// Reply of the install route.
struct InstallAssistantPackageResult {
  assistant::AssistantResponse assistant;
  bool replaced = false;

  bool operator==(const InstallAssistantPackageResult&) const = default;
};
MIRBEX_RECORD_DECL(InstallAssistantPackageResult);

enum class ExportOmissionKind : std::uint8_t { Skill, RuleFile, Avatar };

// Something an export left out, and why.
struct ExportOmission {
  ExportOmissionKind kind = ExportOmissionKind::Skill;
  std::string name;
  std::string reason;

  bool operator==(const ExportOmission&) const = default;
};
MIRBEX_RECORD_DECL(ExportOmission);

struct ExportAssistantPackageResponse {
  std::string file_name;
  std::string package_base64;
  std::vector<ExportOmission> omitted;

  bool operator==(const ExportAssistantPackageResponse&) const = default;
};
MIRBEX_RECORD_DECL(ExportAssistantPackageResponse);

// Body of POST /api/assistants/{id}/export-package.
struct ExportAssistantPackageRequest {
  std::string author_name;
  std::optional<std::string> version;
  std::optional<std::string> locale;

  bool operator==(const ExportAssistantPackageRequest&) const = default;
};
MIRBEX_RECORD_DECL(ExportAssistantPackageRequest);

// Query of the install route. `on_conflict` is "fail" (also when absent),
// "overwrite" or "copy"; the package service refuses other values.
struct InstallAssistantPackageQuery {
  std::optional<std::string> expected_sha256;
  std::optional<std::string> locale;
  std::optional<std::string> on_conflict;

  bool operator==(const InstallAssistantPackageQuery&) const = default;
};
MIRBEX_RECORD_DECL(InstallAssistantPackageQuery);

// Query of the inspect route.
struct InspectAssistantPackageQuery {
  std::optional<std::string> locale;

  bool operator==(const InspectAssistantPackageQuery&) const = default;
};
MIRBEX_RECORD_DECL(InspectAssistantPackageQuery);

}  // namespace mirbex::api_types::assistant_package

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::assistant_package::ExportOmissionKind> {
  using E = api_types::assistant_package::ExportOmissionKind;
  static constexpr std::string_view name = "ExportOmissionKind";
  static constexpr EnumName<E> names[] = {
      {"skill", E::Skill}, {"rule_file", E::RuleFile}, {"avatar", E::Avatar}};
};

}  // namespace mirbex::common::record
