#pragma once
// Shared pieces of the Node.js runtime's sources: loggers, the values tests
// may replace, the strict semantic-version parser.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/log.hpp"
#include "mirbex/runtime/node/types.hpp"

namespace mirbex::runtime::node_runtime {

inline const common::ComponentLogger node_logger{"mirbex_runtime::node_runtime"};
inline const common::ComponentLogger managed_logger{"mirbex_runtime::node_runtime::managed"};

inline constexpr std::string_view kOfficialBase = "https://nodejs.org";
inline constexpr std::string_view kOfficialHost = "nodejs.org";
// The setting that moves the official distribution site (an https base
// address; any other value is ignored): the archive's official source and
// the checksum list its digest is read from when the build pins none.
inline constexpr std::string_view kOfficialVariable = "MIRBEX_NODE_DIST_BASE";

struct Seams {
  std::optional<std::string> official_base;
  std::optional<std::string> pinned_digest;
  std::optional<std::chrono::milliseconds> version_limit;
  std::optional<std::chrono::milliseconds> lock_poll;
  std::optional<std::chrono::milliseconds> read_limit;
};
Seams current_seams();

// How long one "--version" query may run.
std::chrono::milliseconds version_query_limit();

// Strict SemVer 2.0.0; the failure is a description of the fault.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// File-system checks that never throw: a regular file or a folder after
// following links; an entry of any kind (a dangling link counts) without.
bool is_file(const std::filesystem::path& p);
bool is_folder(const std::filesystem::path& p);
bool entry_exists(const std::filesystem::path& p);

// Whether two paths name the same folder (component by component, or by
// their canonical forms when both resolve).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace mirbex::runtime::node_runtime
