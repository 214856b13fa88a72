#pragma once
// The live state of a conversation and the side records attached to it: the
// runtime summary, artifacts (scheduled-job cards, skill suggestions), the
// status of each MCP server frozen into it, the approval check, and the
// default modes of its stored assistant snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::conversation {

enum class ConversationRuntimeStateKind : std::uint8_t {
  Idle,
  Starting,
  Running,
  Cancelling,
  WaitingConfirmation
};

// Whether a client may send a message now. Written only.
struct ConversationRuntimeSummary {
  ConversationRuntimeStateKind state = ConversationRuntimeStateKind::Idle;
  bool can_send_message = false;
  bool has_task = false;
  std::optional<common::ConversationStatus> task_status;  // null without a task
  bool is_processing = false;
  std::uint64_t pending_confirmations = 0;
  std::optional<std::string> turn_id;  // null when no turn holds the conversation

  bool operator==(const ConversationRuntimeSummary&) const = default;
};
MIRBEX_RECORD_DECL(ConversationRuntimeSummary);

enum class ConversationArtifactKind : std::uint8_t { CronTrigger, SkillSuggest };

enum class ConversationArtifactStatus : std::uint8_t { Active, Pending, Dismissed, Saved };

// One artifact of a conversation. Written only; the kind and status of a
// stored row are read with the enumeration readers.
struct ConversationArtifactResponse {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cron_job_id;  // null when none
  ConversationArtifactKind kind = ConversationArtifactKind::CronTrigger;
  ConversationArtifactStatus status = ConversationArtifactStatus::Active;
  Json payload;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ConversationArtifactResponse&) const = default;
};
MIRBEX_RECORD_DECL(ConversationArtifactResponse);

struct UpdateConversationArtifactRequest {
  ConversationArtifactStatus status = ConversationArtifactStatus::Active;

  bool operator==(const UpdateConversationArtifactRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateConversationArtifactRequest);

enum class ConversationMcpStatusKind : std::uint8_t { Loaded, Failed, Unsupported };

// The outcome for one MCP server of a new conversation; the list of them is
// kept in the conversation's extra under "mcp_statuses".
struct ConversationMcpStatus {
  std::string id;
  std::string name;
  ConversationMcpStatusKind status = ConversationMcpStatusKind::Loaded;
  std::optional<std::string> reason;  // left out when absent

  bool operator==(const ConversationMcpStatus&) const = default;
};
MIRBEX_RECORD_DECL(ConversationMcpStatus);

// Query of GET /api/conversations/{id}/approvals/check.
struct ApprovalCheckQuery {
  std::string action;
  std::optional<std::string> command_type;

  bool operator==(const ApprovalCheckQuery&) const = default;
};
MIRBEX_RECORD_DECL(ApprovalCheckQuery);

struct ApprovalCheckResponse {
  bool approved = false;

  bool operator==(const ApprovalCheckResponse&) const = default;
};
MIRBEX_RECORD_DECL(ApprovalCheckResponse);

// `default_modes` of the assistant snapshot stored with a conversation. Read
// only; every member defaults to the empty string and refuses null.
struct AssistantSnapshotDefaultModes {
  std::string model;
  std::string permission;
  std::string skills;
  std::string mcps;

  bool operator==(const AssistantSnapshotDefaultModes&) const = default;
};
MIRBEX_RECORD_DECL(AssistantSnapshotDefaultModes);

}  // namespace mirbex::api_types::conversation

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::conversation::ConversationRuntimeStateKind> {
  using E = api_types::conversation::ConversationRuntimeStateKind;
  static constexpr std::string_view name = "ConversationRuntimeStateKind";
  static constexpr EnumName<E> names[] = {{"idle", E::Idle},
                                          {"starting", E::Starting},
                                          {"running", E::Running},
                                          {"cancelling", E::Cancelling},
                                          {"waiting_confirmation", E::WaitingConfirmation}};
};

template <>
struct EnumInfo<api_types::conversation::ConversationArtifactKind> {
  using E = api_types::conversation::ConversationArtifactKind;
  static constexpr std::string_view name = "ConversationArtifactKind";
  static constexpr EnumName<E> names[] = {{"cron_trigger", E::CronTrigger},
                                          {"skill_suggest", E::SkillSuggest}};
};

template <>
struct EnumInfo<api_types::conversation::ConversationArtifactStatus> {
  using E = api_types::conversation::ConversationArtifactStatus;
  static constexpr std::string_view name = "ConversationArtifactStatus";
  static constexpr EnumName<E> names[] = {
      {"active", E::Active}, {"pending", E::Pending}, {"dismissed", E::Dismissed}, {"saved", E::Saved}};
};

template <>
struct EnumInfo<api_types::conversation::ConversationMcpStatusKind> {
  using E = api_types::conversation::ConversationMcpStatusKind;
  static constexpr std::string_view name = "ConversationMcpStatusKind";
  static constexpr EnumName<E> names[] = {
      {"loaded", E::Loaded}, {"failed", E::Failed}, {"unsupported", E::Unsupported}};
};

}  // namespace mirbex::common::record
