#include "mirbex/tunnel/remote/model.hpp"

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/tunnel/remote/limits.hpp"

namespace mirbex::tunnel::remote {

namespace {

// The keys every message writer shares, and the text keys of one pass.
struct ToolSummaryWire {
  std::string title;
  ToolState status = ToolState::Running;
  ToolKind kind = ToolKind::Other;
  std::optional<std::uint32_t> count;
};
MIRBEX_RECORD_DECL(ToolSummaryWire);
MIRBEX_RECORD(ToolSummaryWire, MIRBEX_FIELD(title), MIRBEX_FIELD(status), MIRBEX_FIELD(kind),
              MIRBEX_FIELD(count).omit_when_none());

struct MessageWire {
  std::string id;
  MessageKind kind = MessageKind::Assistant;
  std::int64_t created_at = 0;
  MessageState status = MessageState::Done;
  std::optional<MessageOrigin> origin;
  std::optional<ToolSummaryWire> tool;
  std::optional<NoticeLevel> level;
  std::optional<std::string> code;
  std::optional<std::string> text;
  std::optional<std::uint64_t> text_bytes;
  bool truncated = false;
};
MIRBEX_RECORD_DECL(MessageWire);
MIRBEX_RECORD(MessageWire, MIRBEX_FIELD(id), MIRBEX_FIELD(kind), MIRBEX_FIELD(created_at),
              MIRBEX_FIELD(status), MIRBEX_FIELD(origin).omit_when_none(),
              MIRBEX_FIELD(tool).omit_when_none(), MIRBEX_FIELD(level).omit_when_none(),
              MIRBEX_FIELD(code).omit_when_none(), MIRBEX_FIELD(text).omit_when_none(),
              MIRBEX_FIELD(text_bytes).omit_when_none(), MIRBEX_FIELD(truncated).only_when_true());

struct ToolApprovalWire {
  std::string title;
  std::string detail;
  ToolKind tool_kind = ToolKind::Other;
  std::optional<std::string> cwd;
};
MIRBEX_RECORD_DECL(ToolApprovalWire);
MIRBEX_RECORD(ToolApprovalWire, MIRBEX_FIELD(title), MIRBEX_FIELD(detail), MIRBEX_FIELD(tool_kind),
              MIRBEX_FIELD(cwd).omit_when_none());

struct CronApprovalWire {
  CronAction action = CronAction::Create;
  std::optional<std::string> job_id;
  std::string schedule_kind;
  std::optional<std::int64_t> next_run_at;
  std::vector<std::int64_t> next_runs;
  std::optional<std::string> job_name;
  bool runs_unattended = false;
  std::optional<std::string> permission_mode;
  std::string schedule;
  std::string name;
  std::string schedule_description;
  std::string message;
};
MIRBEX_RECORD_DECL(CronApprovalWire);
MIRBEX_RECORD(CronApprovalWire, MIRBEX_FIELD(action), MIRBEX_FIELD(job_id).omit_when_none(),
              MIRBEX_FIELD(schedule_kind), MIRBEX_FIELD(next_run_at).null_when_none(),
              MIRBEX_FIELD(next_runs), MIRBEX_FIELD(job_name).omit_when_none(), MIRBEX_FIELD(runs_unattended),
              MIRBEX_FIELD(permission_mode).omit_when_none(), MIRBEX_FIELD(schedule), MIRBEX_FIELD(name),
              MIRBEX_FIELD(schedule_description), MIRBEX_FIELD(message));

struct ApprovalWire {
  std::string id;
  std::string session_id;
  std::string kind;
  std::optional<std::int64_t> created_at;
  bool can_allow = false;
  bool can_reject = false;
  std::optional<UndecidableReason> undecidable_reason;
  std::optional<ToolApprovalWire> tool;
  std::optional<CronApprovalWire> cron;
};
MIRBEX_RECORD_DECL(ApprovalWire);
MIRBEX_RECORD(ApprovalWire, MIRBEX_FIELD(id), MIRBEX_FIELD(session_id), MIRBEX_FIELD(kind),
              MIRBEX_FIELD(created_at).omit_when_none(), MIRBEX_FIELD(can_allow), MIRBEX_FIELD(can_reject),
              MIRBEX_FIELD(undecidable_reason).omit_when_none(), MIRBEX_FIELD(tool).omit_when_none(),
              MIRBEX_FIELD(cron).omit_when_none());

struct AlwaysOfferWire {
  bool can_allow_always = false;
  bool can_reject_always = false;
  std::optional<AlwaysScope> always_scope;
};
MIRBEX_RECORD_DECL(AlwaysOfferWire);
MIRBEX_RECORD(AlwaysOfferWire, MIRBEX_FIELD(can_allow_always), MIRBEX_FIELD(can_reject_always),
              MIRBEX_FIELD(always_scope).omit_when_none());

// The message's own keys, without any text key (`Message::base` and
// `Message::rest` of one writer pass).
MessageWire message_wire(const Message& m) {
  MessageWire w;
  w.id = m.id;
  w.kind = m.kind;
  w.created_at = m.created_at;
  w.status = m.status;
  w.origin = m.origin;
  if (m.tool) {
    w.tool = ToolSummaryWire{m.tool->title, m.tool->status, m.tool->kind, std::nullopt};
    if (m.tool->count && *m.tool->count >= 2) w.tool->count = m.tool->count;
  }
  w.level = m.level;
  w.code = m.code;
  return w;
}

// `text` cut to its longest prefix of at most half its bytes that ends on a
// character boundary (a one-byte text becomes empty).
void halve_text(std::string& text) { text.resize(limits::prefix_on_boundary(text, text.size() / 2).size()); }

bool is_utf8_continuation(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

MIRBEX_RECORD(LastTurn, MIRBEX_FIELD(turn_id), MIRBEX_FIELD(ended_at), MIRBEX_FIELD(outcome));

MIRBEX_RECORD(Session, MIRBEX_FIELD(id), MIRBEX_FIELD(title), MIRBEX_FIELD(assistant_name).omit_when_none(),
              MIRBEX_FIELD(workspace_name).omit_when_none(), MIRBEX_FIELD(model_name).omit_when_none(),
              MIRBEX_FIELD(turn_id).omit_when_none(), MIRBEX_FIELD(last_turn).omit_when_none(),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at), MIRBEX_FIELD(pending_approvals),
              MIRBEX_FIELD(can_send), MIRBEX_FIELD(auto_approve), MIRBEX_FIELD(scheduled).only_when_true(),
              MIRBEX_FIELD(pinned), MIRBEX_FIELD(status));

std::optional<AlwaysScope> parse_always_scope(std::string_view text) {
  return common::record::from_string<AlwaysScope>(text);
}

#define MIRBEX_REMOTE_WORD_OF(E) \
  std::string_view word(E v) { return common::record::to_string(v); }
MIRBEX_REMOTE_WORD_OF(MessageKind)
MIRBEX_REMOTE_WORD_OF(MessageState)
MIRBEX_REMOTE_WORD_OF(MessageOrigin)
MIRBEX_REMOTE_WORD_OF(NoticeLevel)
MIRBEX_REMOTE_WORD_OF(ToolState)
MIRBEX_REMOTE_WORD_OF(ToolKind)
MIRBEX_REMOTE_WORD_OF(SessionState)
MIRBEX_REMOTE_WORD_OF(TurnOutcome)
MIRBEX_REMOTE_WORD_OF(AlwaysScope)
MIRBEX_REMOTE_WORD_OF(UndecidableReason)
MIRBEX_REMOTE_WORD_OF(CronAction)
#undef MIRBEX_REMOTE_WORD_OF

std::size_t serialised_size(const Json& value) { return common::json::to_text(value).size(); }

Json Session::to_json() const { return common::record::write_json(*this); }

std::string Session::cursor() const { return std::to_string(updated_at) + "." + id; }

Json Message::to_json() const {
  MessageWire w = message_wire(*this);
  if (text) {
    const std::string_view prefix = limits::prefix_on_boundary(*text, kMessageTextCap);
    w.text = std::string(prefix);
    w.text_bytes = text->size();
    w.truncated = prefix.size() < text->size();
  }
  return common::record::write_json(w);
}

Json Message::event_json() const {
  Json whole = to_json();
  if (!text) return whole;
  if (serialised_size(whole) < kObjectBound) return whole;
  const std::size_t length = text->size();
  std::size_t budget = std::min(length, kMessageTextCap);
  MessageWire w = message_wire(*this);
  w.text_bytes = length;
  w.truncated = true;
  Json pass;
  do {
    budget /= 2;
    w.text = length <= budget ? *text : std::string(limits::prefix_on_boundary(*text, budget));
    pass = common::record::write_json(w);
  } while (serialised_size(pass) >= kObjectBound && budget > 0);
  return pass;
}

MessageSlice Message::slice_json(std::uint64_t offset, std::uint32_t max_bytes) const {
  MessageWire w = message_wire(*this);
  if (!text) return MessageSlice{common::record::write_json(w), 0, true};
  const std::uint64_t length = text->size();
  std::uint64_t start = offset;
  if (offset > length || (offset > 0 && offset < length && is_utf8_continuation((*text)[offset])))
    start = length;
  std::uint64_t take = 0;
  if (length - start <= max_bytes) {
    take = length - start;
  } else {
    for (std::uint64_t k = max_bytes; k >= 1; --k) {
      if (!is_utf8_continuation((*text)[start + k])) {
        take = k;
        break;
      }
    }
  }
  w.text = text->substr(start, take);
  w.text_bytes = length;
  return MessageSlice{common::record::write_json(w), start, start + take == length};
}

std::string Message::cursor() const { return std::to_string(created_at) + "." + id; }

namespace always {

void put(Json& object, const AlwaysOffer& offer) {
  AlwaysOfferWire w{offer.can_allow_always, offer.can_reject_always, std::nullopt};
  if (offer.can_allow_always || offer.can_reject_always) w.always_scope = offer.scope;
  Json keys = common::record::write_json(w);
  for (auto& [key, value] : keys.items()) object[key] = std::move(value);
}

}  // namespace always

Json Approval::to_json() const {
  ApprovalWire w;
  w.id = id;
  w.session_id = session_id;
  w.created_at = created_at;
  w.can_allow = can_allow;
  w.can_reject = can_reject;
  if (!can_allow) w.undecidable_reason = undecidable_reason;
  if (const auto* tool = std::get_if<ToolApproval>(&body)) {
    w.kind = "tool";
    w.tool = ToolApprovalWire{tool->title, tool->detail, tool->tool_kind, tool->cwd};
  } else {
    const auto& cron = std::get<CronApproval>(body);
    w.kind = "cron";
    w.cron = CronApprovalWire{cron.action,    cron.job_id,   cron.schedule_kind,        cron.next_run_at,
                              cron.next_runs, cron.job_name, cron.runs_unattended,      cron.permission_mode,
                              cron.schedule,  cron.name,     cron.schedule_description, cron.message};
  }
  Json object = common::record::write_json(w);
  always::put(object, always);
  return object;
}

Approval Approval::fitted(Approval approval) {
  if (serialised_size(approval.to_json()) < kObjectBound) return approval;
  approval.can_allow = false;
  approval.undecidable_reason = UndecidableReason::Oversize;
  approval.always.can_allow_always = false;
  if (!approval.always.can_reject_always) approval.always.scope.reset();
  if (auto* tool = std::get_if<ToolApproval>(&approval.body)) {
    for (;;) {
      if (tool->detail.empty()) {
        tool->cwd.reset();
        break;
      }
      halve_text(tool->detail);
      if (serialised_size(approval.to_json()) < kObjectBound) break;
    }
  } else {
    auto& cron = std::get<CronApproval>(approval.body);
    for (;;) {
      if (!cron.message.empty()) {
        halve_text(cron.message);
      } else if (!cron.schedule.empty()) {
        halve_text(cron.schedule);
      } else {
        break;
      }
      if (serialised_size(approval.to_json()) < kObjectBound) break;
    }
  }
  return approval;
}

}  // namespace mirbex::tunnel::remote
