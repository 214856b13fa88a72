#pragma once
// Pending tool approvals: the record of one permission request of a running
// turn (PendingTool, built from an ACP permission request or a built-in
// engine confirmation) and the process-wide registry of what each
// conversation still waits for and how each answered or withdrawn call ended.
// The first operation that takes a request is the one that answers it.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/conversation/events.hpp"

namespace mirbex::ai_agent::protocol::events {
struct AcpPermissionRequestData;
}

namespace mirbex::conversation {

struct ToolOption {
  enum class Kind : std::uint8_t { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
  std::string option_id;
  Kind kind = Kind::AllowOnce;

  bool is_always() const { return kind == Kind::AllowAlways || kind == Kind::RejectAlways; }
  bool is_reject() const { return kind == Kind::RejectOnce || kind == Kind::RejectAlways; }
  bool operator==(const ToolOption&) const = default;
};

struct FileChange {
  std::string path;
  std::string new_text;
  std::optional<std::string> old_text;  // absent for a file written whole
  bool operator==(const FileChange&) const = default;
};

struct PendingTool {
  std::string conversation_id;
  std::string key;      // remote-safe form of call_id: the approval's identity
  std::string call_id;  // as the agent gave it
  std::string id;       // engine: the confirmation's id; ACP: the call id
  std::string title;
  std::string description;
  std::vector<ToolOption> options;
  std::vector<FileChange> files;
  std::optional<std::string> action;     // engine only
  std::optional<std::string> workspace;  // engine only
  std::optional<Json> raw_input;
  std::string kind;                     // "read", "edit", "execute" or "other"
  std::optional<std::string> category;  // engine only: "info", "edit", "exec" or "mcp"
  std::int64_t created_at = 0;
  bool from_acp = false;

  // Field by field; JSON values compared with their number kinds.
  bool operator==(const PendingTool& other) const;
};

PendingTool pending_from_acp(std::string_view conversation_id,
                             const ai_agent::protocol::events::AcpPermissionRequestData& request,
                             std::int64_t created_at);
PendingTool pending_from_builtin(std::string_view conversation_id, const common::Confirmation& confirmation,
                                 std::optional<Json> raw_input, std::optional<std::string> workspace,
                                 std::int64_t created_at);
// Equal in every field but created_at.
bool same_request(const PendingTool& stored, const PendingTool& candidate);

using DecisionId = std::array<std::uint8_t, 16>;

struct ToolResolution {
  DecidedBy decided_by;
  std::int64_t at = 0;
  std::optional<DecisionId> decision_id;
  bool always = false;
  ToolOutcome outcome = ToolOutcome::Cancelled;

  // Ended by the system: withdrawn, or answered after it was replaced.
  static ToolResolution system_cancellation(std::int64_t at) {
    return {DecidedBy::system(), at, std::nullopt, false, ToolOutcome::Cancelled};
  }
  bool operator==(const ToolResolution&) const = default;
};

// What a read or take found.
struct Taken {
  enum class Kind : std::uint8_t { Pending, Resolved, Missing };
  Kind kind = Kind::Missing;
  std::optional<PendingTool> tool;           // Pending
  std::optional<ToolResolution> resolution;  // Resolved

  static Taken missing() { return {}; }
  static Taken pending(PendingTool tool) { return {Kind::Pending, std::move(tool), std::nullopt}; }
  static Taken resolved(ToolResolution r) { return {Kind::Resolved, std::nullopt, std::move(r)}; }
};

struct Registration {
  enum class Kind : std::uint8_t { Registered, Replaced, Skipped };
  Kind kind = Kind::Skipped;
  std::optional<PendingTool> previous;  // Replaced
};

class ApprovalRegistry {
 public:
  // A conversation whose turn ended more than this long ago and that has
  // nothing pending is forgotten by the next sweep.
  static constexpr std::int64_t kSweepAfterMs = 600000;

  Registration register_replacing(PendingTool tool, bool force);
  bool is_pending(std::string_view conversation_id, std::string_view key) const;
  std::vector<PendingTool> pending(std::string_view conversation_id) const;
  // Every pending tool, by created_at and then key.
  std::vector<PendingTool> all_pending() const;
  std::map<std::string, std::uint64_t> pending_counts(const std::vector<std::string>& conversation_ids) const;
  Taken peek(std::string_view conversation_id, std::string_view key) const;
  // As peek, but an ending that was set aside or recorded in an earlier turn
  // reads as Missing.
  Taken peek_unless_set_aside(std::string_view conversation_id, std::string_view key) const;
  Taken take(std::string_view conversation_id, std::string_view key, ToolResolution resolution);
  // Takes the request only when it is still the one `seen` shows.
  Taken take_as_seen(std::string_view conversation_id, const PendingTool& seen, ToolResolution resolution);
  std::optional<PendingTool> record_decided(std::string_view conversation_id, std::string_view key,
                                            ToolResolution resolution);
  void settle_as(std::string_view conversation_id, std::string_view key, ToolResolution resolution);
  void set_aside(std::string_view conversation_id, std::string_view key, ToolResolution resolution);
  std::optional<PendingTool> withdraw(std::string_view conversation_id, std::string_view key,
                                      std::int64_t now);
  std::vector<PendingTool> withdraw_all(std::string_view conversation_id, std::int64_t now);
  void turn_started(std::string_view conversation_id);
  void turn_ended(std::string_view conversation_id, std::int64_t now);
  void forget(std::string_view conversation_id);
  // The options of the last request that ended under `key`, while the
  // conversation's record of it lasts.
  std::optional<std::vector<ToolOption>> ended_options(std::string_view conversation_id,
                                                       std::string_view key) const;

 private:
  struct Ended {
    ToolResolution resolution;
    std::uint64_t generation = 0;
    std::vector<ToolOption> options;
  };
  struct Slots {
    std::optional<std::int64_t> turn_ended_at;
    std::vector<PendingTool> pending;
    std::unordered_map<std::string, Ended> ended;
    std::unordered_set<std::string> set_aside;
    std::uint64_t generation = 0;

    void end(const std::string& key, ToolResolution resolution, std::vector<ToolOption> options = {});
    // Rewrites the key's ending in the current generation.
    void restate(const std::string& key, ToolResolution resolution);
    std::optional<ToolResolution> resolution(const std::string& key) const;
    std::vector<PendingTool>::iterator find(std::string_view key);
  };

  void sweep(std::int64_t now);
  Slots* slots_of(std::string_view conversation_id);
  const Slots* slots_of(std::string_view conversation_id) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slots> slots_;
};

}  // namespace mirbex::conversation
