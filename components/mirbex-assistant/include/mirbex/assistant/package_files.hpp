#pragma once
// Assistant package files on this machine: the ids a package-file install
// gives ("local-<item id>", and "local-<item id>_<2..99>" for a numbered
// copy), the conflict policy of an install, the texts chosen for display and
// storage, and what an export hands back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/api_types/assistant_package.hpp"
#include "mirbex/assistant/error.hpp"

namespace mirbex::package {
struct AssistantPackage;
}

namespace mirbex::assistant {

// What an install does when its id is already in use.
enum class PackageConflictPolicy { Fail, Overwrite, Copy };

// Absent or "fail", "overwrite", "copy"; anything else BadRequest
// "on_conflict must be 'fail', 'overwrite' or 'copy'".
AssistantResult<PackageConflictPolicy> parse_conflict_policy(std::optional<std::string_view> text);

struct InstallPackageOptions {
  std::optional<std::string> expected_sha256;  // compared without regard to letter case
  std::optional<std::string> locale;           // preferred for the stored texts
  PackageConflictPolicy on_conflict = PackageConflictPolicy::Fail;
};

// The item id and copy number of a package-file install's assistant id.
struct InstallId {
  std::string item_id;
  std::optional<std::uint32_t> copy;
  bool operator==(const InstallId&) const = default;
};
std::optional<InstallId> parse_install_id(std::string_view id);

// The texts of a package chosen for one preferred locale: that locale, else
// "zh-CN", else "en-US", else the first listed; each list on its own.
struct ResolvedPackageTexts {
  std::pair<std::string, std::string> name;
  std::optional<std::pair<std::string, std::string>> description;
  std::optional<std::pair<std::string, std::vector<std::string>>> prompts;
};
ResolvedPackageTexts resolve_texts(const package::AssistantPackage& package,
                                   std::optional<std::string_view> preferred_locale);

// What one install wrote so far, so that a failure can take it back.
struct InstallAttempt {
  std::vector<std::filesystem::path> files;  // recorded just before each is written
  bool rows_written = false;
};

// An exported package: its file name, bytes and what was left out (sorted).
struct ExportedPackage {
  std::string file_name;
  std::string bytes;
  std::vector<api_types::assistant_package::ExportOmission> omitted;
};

// The locales in the order a missing text falls back: "zh-CN", "en-US",
// then every other tag in byte order.
std::vector<std::string> rule_fallback_order(std::vector<std::string> locales);

}  // namespace mirbex::assistant
