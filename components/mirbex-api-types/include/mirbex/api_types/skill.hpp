#pragma once
// The skills routes: skill lists and information, import, export and scan,
// built-in resources, an assistant's rule and skill files, external skill
// folders, and the skills made ready for a conversation's agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::skill {

enum class SkillSourceResponse : std::uint8_t { Builtin, Custom, Extension };

// One skill known to the skills service; `relative_location` left out when
// absent.
struct SkillListItemResponse {
  std::string name;
  std::string description;
  std::string location;
  std::optional<std::string> relative_location;
  bool is_custom = false;
  SkillSourceResponse source = SkillSourceResponse::Builtin;

  bool operator==(const SkillListItemResponse&) const = default;
};
MIRBEX_RECORD_DECL(SkillListItemResponse);

// A built-in skill given to agents automatically.
struct BuiltinAutoSkillResponse {
  std::string name;
  std::string description;
  std::string location;

  bool operator==(const BuiltinAutoSkillResponse&) const = default;
};
MIRBEX_RECORD_DECL(BuiltinAutoSkillResponse);

// A skill found in a folder.
struct ScannedSkillResponse {
  std::string name;
  std::string description;
  std::string path;

  bool operator==(const ScannedSkillResponse&) const = default;
};
MIRBEX_RECORD_DECL(ScannedSkillResponse);

struct ScanForSkillsResponse {
  std::vector<ScannedSkillResponse> skills;

  bool operator==(const ScanForSkillsResponse&) const = default;
};
MIRBEX_RECORD_DECL(ScanForSkillsResponse);

struct SkillPathsResponse {
  std::string user_skills_dir;
  std::string builtin_skills_dir;

  bool operator==(const SkillPathsResponse&) const = default;
};
MIRBEX_RECORD_DECL(SkillPathsResponse);

struct ReadSkillInfoResponse {
  std::string name;
  std::string description;

  bool operator==(const ReadSkillInfoResponse&) const = default;
};
MIRBEX_RECORD_DECL(ReadSkillInfoResponse);

// `skill_names` (every skill imported when the path held several) is left
// out when empty.
struct ImportSkillResponse {
  std::string skill_name;
  std::vector<std::string> skill_names;

  bool operator==(const ImportSkillResponse&) const = default;
};
MIRBEX_RECORD_DECL(ImportSkillResponse);

struct MaterializedSkillRef {
  std::string name;
  std::string source_path;

  bool operator==(const MaterializedSkillRef&) const = default;
};
MIRBEX_RECORD_DECL(MaterializedSkillRef);

struct MaterializeSkillsResponse {
  std::vector<MaterializedSkillRef> skills;

  bool operator==(const MaterializeSkillsResponse&) const = default;
};
MIRBEX_RECORD_DECL(MaterializeSkillsResponse);

struct NamedPathResponse {
  std::string name;
  std::string path;

  bool operator==(const NamedPathResponse&) const = default;
};
MIRBEX_RECORD_DECL(NamedPathResponse);

// A skills folder of another agent tool.
struct ExternalSkillSourceResponse {
  std::string name;  // a label such as "Claude Skills"
  std::string path;
  std::string source;  // such as "claude", "gemini" or "agents"
  std::uint64_t skill_count = 0;
  std::vector<ScannedSkillResponse> skills;

  bool operator==(const ExternalSkillSourceResponse&) const = default;
};
MIRBEX_RECORD_DECL(ExternalSkillSourceResponse);

// The bodies that name one skill path have one shape.
template <class Tag>
struct SkillPathRequest {
  std::string skill_path;

  bool operator==(const SkillPathRequest&) const = default;
};
using ReadSkillInfoRequest = SkillPathRequest<struct ReadSkillInfoTag>;
using ImportSkillRequest = SkillPathRequest<struct ImportSkillTag>;
MIRBEX_RECORD_DECL(ReadSkillInfoRequest);
MIRBEX_RECORD_DECL(ImportSkillRequest);

struct ExportSkillRequest {
  std::string skill_path;
  std::string target_dir;  // the folder that receives the link

  bool operator==(const ExportSkillRequest&) const = default;
};
MIRBEX_RECORD_DECL(ExportSkillRequest);

struct ScanForSkillsRequest {
  std::string folder_path;

  bool operator==(const ScanForSkillsRequest&) const = default;
};
MIRBEX_RECORD_DECL(ScanForSkillsRequest);

// Names a built-in rule or skill file.
struct ReadBuiltinResourceRequest {
  std::string file_name;

  bool operator==(const ReadBuiltinResourceRequest&) const = default;
};
MIRBEX_RECORD_DECL(ReadBuiltinResourceRequest);

// `skills` is also read under the key `enabled_skills` (not both); empty
// when absent.
struct MaterializeSkillsRequest {
  std::string conversation_id;
  std::vector<std::string> skills;

  bool operator==(const MaterializeSkillsRequest&) const = default;
};
MIRBEX_RECORD_DECL(MaterializeSkillsRequest);

// Body of the read routes of an assistant's rule and skill files.
struct ReadAssistantRuleRequest {
  std::string assistant_id;
  std::optional<std::string> locale;

  bool operator==(const ReadAssistantRuleRequest&) const = default;
};
MIRBEX_RECORD_DECL(ReadAssistantRuleRequest);

// Body of the write routes of an assistant's rule and skill files.
struct WriteAssistantRuleRequest {
  std::string assistant_id;
  std::string content;
  std::optional<std::string> locale;

  bool operator==(const WriteAssistantRuleRequest&) const = default;
};
MIRBEX_RECORD_DECL(WriteAssistantRuleRequest);

struct AddExternalPathRequest {
  std::string name;
  std::string path;

  bool operator==(const AddExternalPathRequest&) const = default;
};
MIRBEX_RECORD_DECL(AddExternalPathRequest);

struct RemoveExternalPathRequest {
  std::string path;

  bool operator==(const RemoveExternalPathRequest&) const = default;
};
MIRBEX_RECORD_DECL(RemoveExternalPathRequest);

}  // namespace mirbex::api_types::skill

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::skill::SkillSourceResponse> {
  using E = api_types::skill::SkillSourceResponse;
  static constexpr std::string_view name = "SkillSourceResponse";
  static constexpr EnumName<E> names[] = {
      {"builtin", E::Builtin}, {"custom", E::Custom}, {"extension", E::Extension}};
};

}  // namespace mirbex::common::record
