/*
 * Lists the JSON fields for finding, reading, importing, exporting and materializing skills, for
 * assistant rules and for external skill paths. It is made up of record tables alone, so a change
 * of field name or mark here changes the JSON that clients exchange.
 */
#include "mirbex/api_types/skill.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::skill {

// relative_location is left out when unset, while location is written for each skill.
MIRBEX_RECORD(SkillListItemResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(description), MIRBEX_FIELD(location),
              MIRBEX_FIELD(relative_location).omit_when_none(), MIRBEX_FIELD(is_custom),
              MIRBEX_FIELD(source));

MIRBEX_RECORD(BuiltinAutoSkillResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(description),
              MIRBEX_FIELD(location));

MIRBEX_RECORD(ScannedSkillResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(description), MIRBEX_FIELD(path));

MIRBEX_RECORD(ScanForSkillsResponse, MIRBEX_FIELD(skills));

MIRBEX_RECORD(SkillPathsResponse, MIRBEX_FIELD(user_skills_dir), MIRBEX_FIELD(builtin_skills_dir));

MIRBEX_RECORD(ReadSkillInfoResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(description));

// An empty skill_names is left out on writing and read back as empty, so the two marks belong
// together. skill_name has no such mark and stays in the output.
MIRBEX_RECORD(ImportSkillResponse, MIRBEX_FIELD(skill_name),
              MIRBEX_FIELD(skill_names).default_value().omit_when_empty());

MIRBEX_RECORD(MaterializedSkillRef, MIRBEX_FIELD(name), MIRBEX_FIELD(source_path));

MIRBEX_RECORD(MaterializeSkillsResponse, MIRBEX_FIELD(skills));

MIRBEX_RECORD(NamedPathResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(path));

MIRBEX_RECORD(ExternalSkillSourceResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(path), MIRBEX_FIELD(source),
              MIRBEX_FIELD(skill_count), MIRBEX_FIELD(skills));

MIRBEX_RECORD(ReadSkillInfoRequest, MIRBEX_FIELD(skill_path));
MIRBEX_RECORD(ImportSkillRequest, MIRBEX_FIELD(skill_path));

MIRBEX_RECORD(ExportSkillRequest, MIRBEX_FIELD(skill_path), MIRBEX_FIELD(target_dir));

MIRBEX_RECORD(ScanForSkillsRequest, MIRBEX_FIELD(folder_path));

MIRBEX_RECORD(ReadBuiltinResourceRequest, MIRBEX_FIELD(file_name));

// The list is accepted under "skills" or under the alias "enabled_skills", and is empty if neither
// key is there. Dropping the alias would lose the list from callers that use the second key.
MIRBEX_RECORD(MaterializeSkillsRequest, MIRBEX_FIELD(conversation_id),
              MIRBEX_FIELD(skills).alias("enabled_skills").default_value());

MIRBEX_RECORD(ReadAssistantRuleRequest, MIRBEX_FIELD(assistant_id), MIRBEX_FIELD(locale).default_none());

// Rule text has its own bound, kMaxRulesBytes, set on content only. assistant_id and the optional
// locale match ReadAssistantRuleRequest, so a rule can be read with the pair it was written under.
MIRBEX_RECORD(WriteAssistantRuleRequest, MIRBEX_FIELD(assistant_id),
              MIRBEX_FIELD(content).max_bytes(common::bounds::kMaxRulesBytes),
              MIRBEX_FIELD(locale).default_none());

MIRBEX_RECORD(AddExternalPathRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(path));

MIRBEX_RECORD(RemoveExternalPathRequest, MIRBEX_FIELD(path));

}  // namespace mirbex::api_types::skill
