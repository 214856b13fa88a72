/*
 * Ties the structs for inspecting, installing and exporting an assistant package to their field
 * names, so that the shared record code can read and write them. The rules after a field settle
 * what an absent value means: default_none and default_value act on reading, omit_when_none and
 * omit_when_empty on writing. The inspection side leans on the omit rules, the queries and the
 * export request at the end on default_none.
 */
#include "mirbex/api_types/assistant_package.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::assistant_package {

MIRBEX_RECORD(ResolvedText, MIRBEX_FIELD(locale), MIRBEX_FIELD(text), MIRBEX_FIELD(invisible_chars));

MIRBEX_RECORD(ResolvedPrompts, MIRBEX_FIELD(locale), MIRBEX_FIELD(items), MIRBEX_FIELD(invisible_chars));

MIRBEX_RECORD(AssistantPackageRule, MIRBEX_FIELD(locale), MIRBEX_FIELD(content), MIRBEX_FIELD(bytes),
              MIRBEX_FIELD(invisible_chars));

MIRBEX_RECORD(AssistantPackageSkill, MIRBEX_FIELD(id), MIRBEX_FIELD(source));

MIRBEX_RECORD(AssistantPackageAuthor, MIRBEX_FIELD(id), MIRBEX_FIELD(name));

MIRBEX_RECORD(AssistantPackageResolved, MIRBEX_FIELD(name), MIRBEX_FIELD(description).omit_when_none(),
              MIRBEX_FIELD(prompts).omit_when_none(), MIRBEX_FIELD(rules_locale));

// Four fields pair default_value with omit_when_empty, and the two belong together: empty skills
// are written as no key at all, and a body with no skills key reads back as empty skills. With the
// default taken away, the record could no longer read what it wrote itself.
MIRBEX_RECORD(AssistantPackageInspection, MIRBEX_FIELD(sha256), MIRBEX_FIELD(size), MIRBEX_FIELD(id),
              MIRBEX_FIELD(version), MIRBEX_FIELD(install_id), MIRBEX_FIELD(installed), MIRBEX_FIELD(name),
              MIRBEX_FIELD(description).default_value().omit_when_empty(),
              MIRBEX_FIELD(prompts).default_value().omit_when_empty(), MIRBEX_FIELD(author),
              MIRBEX_FIELD(skills).default_value().omit_when_empty(),
              MIRBEX_FIELD(permissions).default_value().omit_when_empty(),
              MIRBEX_FIELD(min_app_version).omit_when_none(), MIRBEX_FIELD(locales),
              MIRBEX_FIELD(avatar).omit_when_none(), MIRBEX_FIELD(resolved), MIRBEX_FIELD(rules));

MIRBEX_RECORD(InstallAssistantPackageResult, MIRBEX_FIELD(assistant), MIRBEX_FIELD(replaced));

MIRBEX_RECORD(ExportOmission, MIRBEX_FIELD(kind), MIRBEX_FIELD(name), MIRBEX_FIELD(reason));

// The omitted field has no omit rule, so its key is there even when nothing was left out of the
// package.
MIRBEX_RECORD(ExportAssistantPackageResponse, MIRBEX_FIELD(file_name), MIRBEX_FIELD(package_base64),
              MIRBEX_FIELD(omitted));

MIRBEX_RECORD(ExportAssistantPackageRequest, MIRBEX_FIELD(author_name), MIRBEX_FIELD(version).default_none(),
              MIRBEX_FIELD(locale).default_none());

// An absent on_conflict arrives as none, not as some policy, so the choice for that case lies with
// the code that handles the install.
MIRBEX_RECORD(InstallAssistantPackageQuery, MIRBEX_FIELD(expected_sha256).default_none(),
              MIRBEX_FIELD(locale).default_none(), MIRBEX_FIELD(on_conflict).default_none());

MIRBEX_RECORD(InspectAssistantPackageQuery, MIRBEX_FIELD(locale).default_none());

}  // namespace mirbex::api_types::assistant_package
