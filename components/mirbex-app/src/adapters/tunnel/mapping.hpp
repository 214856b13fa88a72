#pragma once
// Conversations, stored messages and pending approvals as paired phones see
// them. Pure functions of their inputs: no lookups, no locks, nothing read or
// written. They never fail: stored JSON that does not read hides a message or
// leaves a field out, and an approval a phone could not have been shown
// completely and faithfully cannot be allowed there (with the reason).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/model.hpp"

namespace mirbex::conversation {
struct RemoteConversation;
struct PendingTool;
}  // namespace mirbex::conversation
namespace mirbex::cron::card_view {
struct CronCardView;
}
namespace mirbex::db {
struct MessageRow;
}

namespace mirbex::app::tunnel_adapters::mapping {

namespace remote = mirbex::tunnel::remote;

// ---- conversations and messages ----

// The phone's view of a conversation. `scheduled`: a scheduled job owns it
// (no sends then); `extra_pending`: approvals waiting beside the tool ones
// (the pending confirmation cards); `work_dir`: the folder whose subfolders
// hold temporary workspaces, which get no workspace name; `runs_unasked`:
// for a built-in engine conversation whose stored mode is "default", whether
// a fresh engine would run tools without asking.
remote::Session session_of(const conversation::RemoteConversation& view, bool scheduled,
                           std::uint64_t extra_pending, const std::filesystem::path& work_dir,
                           bool runs_unasked);

// The phone's view of a stored message; none for a hidden row, an id that is
// not safe to hand out, content that is not JSON, a type phones are not
// shown, or content that lacks what its type needs.
std::optional<remote::Message> message_of(const db::MessageRow& row);

// A paging cursor read back: decimal digits (a signed 64-bit number), ".",
// and a non-empty id (everything after the first dot).
struct Before {
  std::int64_t at = 0;
  std::string id;
  bool operator==(const Before&) const = default;
};
std::optional<Before> before_of(std::string_view cursor);

// Appends, for each line of `text` ("\r\n", "\n" and a lone "\r" end a
// line; a final break adds no empty line), `prefix`, the line and "\n";
// gives the number of lines appended.
std::size_t push_lines(std::string& out, std::string_view prefix, std::string_view text);

// The string at `key` when `value` is an object holding a string there.
const std::string* str_of(const Json& value, std::string_view key);

// A stored tool status: "done", "success", "completed" are done; "error",
// "failed" failed; "running", "pending", "in_progress" running; none or any
// other text the fallback.
remote::ToolState tool_status(const std::string* status, remote::ToolState fallback);

// ---- approvals ----

// Fixed limits of what an approval shows.
inline constexpr std::size_t kTitleChars = 500;
inline constexpr std::size_t kCwdBytes = 4096;
inline constexpr std::size_t kToolTextBytes = 32768;
inline constexpr std::size_t kCardTextBytes = 32768;
inline constexpr std::size_t kJobNameChars = 120;
inline constexpr std::size_t kPermissionModeBytes = 80;
inline constexpr std::size_t kCardRuns = 3;

// A pending tool as a phone sees it; `home` shows working folders inside the
// home folder as "~" and "~/...". Passed through Approval::fitted.
remote::Approval tool_approval(const conversation::PendingTool& tool,
                               const std::optional<std::filesystem::path>& home);
// A scheduled job's confirmation card as a phone sees it; always rejectable.
remote::Approval cron_approval(const cron::card_view::CronCardView& card);

// `path` shown relative to `home`: "~" for the home folder itself, "~/"
// and the rest for a folder inside it (compared component by component),
// else the path as it is; invalid UTF-8 replaced.
std::string folder_shown(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// The components of a path: "/" first for an absolute one, then every
// part between separators but the empty ones and ".".
std::vector<std::string_view> path_components(std::string_view path);
// The components of `path` after those of `base`, when it starts with all of
// them (component by component); none otherwise.
std::optional<std::vector<std::string_view>> components_below(std::string_view path, std::string_view base);

}  // namespace mirbex::app::tunnel_adapters::mapping
