#pragma once
// What a paired phone sees of the desktop's conversations: sessions,
// messages and pending approvals, as plain records the application fills,
// and the JSON objects written from them.
//
// Every object is a sorted map written compactly, so its keys appear in
// ascending byte order at every depth; an absent optional value leaves its
// key out (except a scheduled-job card's "next_run_at", written as null);
// times are signed milliseconds since the Unix epoch. Byte sizes count the
// compact text of the whole object. A message event or an approval must
// serialise to fewer than 65025 bytes: their writers shrink texts by halves
// until they do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::tunnel::remote {

// The longest text put into one message object.
inline constexpr std::size_t kMessageTextCap = 65536;
// A message event or an approval serialises to fewer bytes than this.
inline constexpr std::size_t kObjectBound = 65025;

enum class MessageKind : std::uint8_t { User, Assistant, Tool, Notice };
enum class MessageState : std::uint8_t { Streaming, Done, Error };
enum class MessageOrigin : std::uint8_t { Desktop, Remote, Other };
enum class NoticeLevel : std::uint8_t { Info, Success, Warning, Error };
enum class ToolState : std::uint8_t { Running, Done, Failed };
enum class ToolKind : std::uint8_t { Read, Edit, Execute, Other };
enum class SessionState : std::uint8_t { Idle, Running, WaitingApproval };
enum class TurnOutcome : std::uint8_t { Ok, Error, Cancelled };
enum class AlwaysScope : std::uint8_t { Exec, Edit, Info, Mcp };
enum class UndecidableReason : std::uint8_t { Oversize, NoOnceOption, Unreadable, ContentNotShown, Expired };
enum class CronAction : std::uint8_t { Create, Update };

}  // namespace mirbex::tunnel::remote

// The wire words, in declaration order.
namespace mirbex::common::record {
#define MIRBEX_REMOTE_WORDS(E, ...)                                                 \
  template <>                                                                       \
  struct EnumInfo<::mirbex::tunnel::remote::E> {                                    \
    using enum ::mirbex::tunnel::remote::E;                                         \
    static constexpr std::string_view name = #E;                                    \
    static constexpr EnumName<::mirbex::tunnel::remote::E> names[] = {__VA_ARGS__}; \
  }
MIRBEX_REMOTE_WORDS(MessageKind, {"user", User}, {"assistant", Assistant}, {"tool", Tool},
                    {"notice", Notice});
MIRBEX_REMOTE_WORDS(MessageState, {"streaming", Streaming}, {"done", Done}, {"error", Error});
MIRBEX_REMOTE_WORDS(MessageOrigin, {"desktop", Desktop}, {"remote", Remote}, {"other", Other});
MIRBEX_REMOTE_WORDS(NoticeLevel, {"info", Info}, {"success", Success}, {"warning", Warning},
                    {"error", Error});
MIRBEX_REMOTE_WORDS(ToolState, {"running", Running}, {"done", Done}, {"failed", Failed});
MIRBEX_REMOTE_WORDS(ToolKind, {"read", Read}, {"edit", Edit}, {"execute", Execute}, {"other", Other});
MIRBEX_REMOTE_WORDS(SessionState, {"idle", Idle}, {"running", Running},
                    {"waiting_approval", WaitingApproval});
MIRBEX_REMOTE_WORDS(TurnOutcome, {"ok", Ok}, {"error", Error}, {"cancelled", Cancelled});
MIRBEX_REMOTE_WORDS(AlwaysScope, {"exec", Exec}, {"edit", Edit}, {"info", Info}, {"mcp", Mcp});
MIRBEX_REMOTE_WORDS(UndecidableReason, {"oversize", Oversize}, {"no_once_option", NoOnceOption},
                    {"unreadable", Unreadable}, {"content_not_shown", ContentNotShown}, {"expired", Expired});
MIRBEX_REMOTE_WORDS(CronAction, {"create", Create}, {"update", Update});
#undef MIRBEX_REMOTE_WORDS
}  // namespace mirbex::common::record

namespace mirbex::tunnel::remote {

// Exactly "exec", "edit", "info" or "mcp"; anything else (another case,
// blanks around it, empty) is none.
std::optional<AlwaysScope> parse_always_scope(std::string_view text);

// The wire word of each value ("exec", "waiting_approval", ...).
std::string_view word(MessageKind v);
std::string_view word(MessageState v);
std::string_view word(MessageOrigin v);
std::string_view word(NoticeLevel v);
std::string_view word(ToolState v);
std::string_view word(ToolKind v);
std::string_view word(SessionState v);
std::string_view word(TurnOutcome v);
std::string_view word(AlwaysScope v);
std::string_view word(UndecidableReason v);
std::string_view word(CronAction v);

struct LastTurn {
  std::string turn_id;
  std::int64_t ended_at = 0;
  TurnOutcome outcome = TurnOutcome::Ok;
};
MIRBEX_RECORD_DECL(LastTurn);

// One conversation.
struct Session {
  std::string id;
  std::string title;
  std::optional<std::string> assistant_name;
  std::optional<std::string> workspace_name;  // last component of its workspace folder
  std::optional<std::string> model_name;
  std::optional<std::string> turn_id;  // the turn now running
  std::optional<LastTurn> last_turn;   // the last turn that ended
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // the paging key
  std::uint32_t pending_approvals = 0;
  bool can_send = false;
  bool auto_approve = false;
  bool scheduled = false;
  bool pinned = false;
  SessionState status = SessionState::Idle;

  Json to_json() const;
  // updated_at in decimal, ".", the id.
  std::string cursor() const;
};
MIRBEX_RECORD_DECL(Session);

struct ToolSummary {
  std::string title;
  std::optional<std::uint32_t> count;  // calls a grouped tool message stands for
  ToolState status = ToolState::Running;
  ToolKind kind = ToolKind::Other;
};

// What Message::slice_json gives.
struct MessageSlice {
  Json object;
  std::uint64_t start = 0;
  bool done = false;
};

// One message.
struct Message {
  std::string id;
  std::optional<std::string> text;  // the whole text; none for messages without text
  std::optional<ToolSummary> tool;  // tool messages
  std::optional<std::string> code;  // code of a notice
  std::int64_t created_at = 0;      // the paging key
  MessageState status = MessageState::Done;
  MessageKind kind = MessageKind::Assistant;
  std::optional<MessageOrigin> origin;  // where a user message came from
  std::optional<NoticeLevel> level;     // level of a notice

  // "text" holds at most 65536 bytes, cut on a character boundary, with
  // "text_bytes" (the whole length) and "truncated" when cut.
  Json to_json() const;
  // to_json when it serialises to fewer than 65025 bytes; otherwise rebuilt
  // with the text halved until it does (or nothing of it is left).
  Json event_json() const;
  // The text's bytes from `offset` (moved to the end when it is past the end
  // or inside a character), at most `max_bytes` and ending on a boundary.
  MessageSlice slice_json(std::uint64_t offset, std::uint32_t max_bytes) const;
  // created_at in decimal, ".", the id.
  std::string cursor() const;
};

struct AlwaysOffer {
  bool can_allow_always = false;
  bool can_reject_always = false;
  std::optional<AlwaysScope> scope;  // the category an always decision opens or closes
};

struct ToolApproval {
  std::string title;
  std::string detail;              // what the tool will do: a command, an edit
  std::optional<std::string> cwd;  // working folder
  ToolKind tool_kind = ToolKind::Other;
};

// A scheduled-job confirmation card.
struct CronApproval {
  std::optional<std::int64_t> next_run_at;
  std::string schedule_kind;
  std::vector<std::int64_t> next_runs;
  std::string schedule;
  std::string name;
  std::string schedule_description;
  std::string message;  // the prompt the job will send
  std::optional<std::string> job_id;
  std::optional<std::string> job_name;
  std::optional<std::string> permission_mode;
  CronAction action = CronAction::Create;
  bool runs_unattended = false;
};

using ApprovalBody = std::variant<ToolApproval, CronApproval>;

// One pending approval.
struct Approval {
  std::optional<std::int64_t> created_at;
  ApprovalBody body;
  std::string id;
  std::string session_id;
  bool can_allow = false;
  bool can_reject = false;
  AlwaysOffer always;
  std::optional<UndecidableReason> undecidable_reason;

  Json to_json() const;
  // The approval unchanged when it serialises to fewer than 65025 bytes;
  // otherwise it can no longer be allowed ("oversize") and its long texts
  // are halved until it fits: a tool's detail (then its folder is dropped),
  // a card's message and then its schedule.
  static Approval fitted(Approval approval);
};

namespace always {
// Adds "can_allow_always", "can_reject_always" and, when either is offered
// and a scope is set, "always_scope" to the approval object `object`.
void put(Json& object, const AlwaysOffer& offer);
}  // namespace always

// The compact text of `value` and its length.
std::size_t serialised_size(const Json& value);

}  // namespace mirbex::tunnel::remote
