// The approval port: listing, checking and deciding tool approvals and
// confirmation cards for paired phones, and what the push policy asks.

#include "adapters/tunnel/approval_port.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "mirbex/common/log.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/tunnel/rpc/commit.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/log.hpp"
#include "adapters/tunnel/mapping.hpp"

namespace asio = boost::asio;

namespace mirbex::app::tunnel_adapters {

namespace {

using remote::Decision;
using remote::PortError;
using remote::PortResult;
using remote::UndecidableReason;

// Stands between the session id and the rest of a card's approval id, as in "c1:cron_confirm:7"
// for session "c1". The id's shape alone tells a card from a tool.
constexpr std::string_view kCardMark = ":cron_confirm:";

// DenyAlways leaves the switch and is returned at the end, so a value outside the enum would also
// become a denial and never a permission.
conversation::DeviceDecision device_decision(Decision decision) {
  switch (decision) {
    case Decision::Allow:
      return conversation::DeviceDecision::Allow;
    case Decision::Deny:
      return conversation::DeviceDecision::Deny;
    case Decision::AllowAlways:
      return conversation::DeviceDecision::AllowAlways;
    case Decision::DenyAlways:
      break;
  }
  return conversation::DeviceDecision::DenyAlways;
}

bool is_always(Decision decision) {
  return decision == Decision::AllowAlways || decision == Decision::DenyAlways;
}

// The earlier answer of this same device, when the resolution is one.
std::optional<remote::DecideOutcome> repeat_of(const conversation::ToolResolution& resolution,
                                               const std::string& device) {
  // An answer by another device, or by anyone who is not this device, is no repeat; the caller
  // then reports the approval as already handled.
  if (resolution.decided_by != conversation::DecidedBy::device(device)) return std::nullopt;
  // A resolution that neither allowed nor denied has no answer that could be given back.
  if (resolution.outcome != conversation::ToolOutcome::Allowed &&
      resolution.outcome != conversation::ToolOutcome::Denied) {
    return std::nullopt;
  }
  return remote::DecideOutcome{resolution.outcome == conversation::ToolOutcome::Allowed, resolution.always};
}

// The device is taken from the commit's key and not from a request argument. The same text is
// recorded with a decision and compared in repeat_of, so both must keep using this form.
std::string device_text(const mirbex::tunnel::rpc::Commit& commit) { return commit.key().device.text(); }

}  // namespace

namespace approvals {

// The mark must follow the session id directly. With session "c1" the id needs at least 2 + 14 =
// 16 characters; "c12:cron_confirm:x" fails because "2" comes where the mark should begin. Nothing
// is required after the mark.
bool is_card(std::string_view session_id, std::string_view approval_id) {
  return approval_id.size() >= session_id.size() + kCardMark.size() && approval_id.starts_with(session_id) &&
         approval_id.substr(session_id.size()).starts_with(kCardMark);
}

// Checks a decision against the approval as the phone sees it. Success holds no scope for a single
// allow or deny, and the category for an always decision; a refusal is the error, so callers must
// not read an empty scope as one.
PortResult<std::optional<remote::AlwaysScope>> may_decide(const remote::Approval& approval,
                                                          Decision decision) {
  const auto scoped = [&](bool offered) -> PortResult<std::optional<remote::AlwaysScope>> {
    if (!offered) return std::unexpected(PortError::NotAllowed);
    // An offered always decision needs a category to apply to. Without one the view contradicts
    // itself, which is reported as Internal and not as a refusal.
    if (!approval.always.scope) {
      common::log_event(*adapters_logger(), spdlog::level::err,
                        "an always decision was offered without its category", {{"approval", approval.id}});
      return std::unexpected(PortError::Internal);
    }
    return approval.always.scope;
  };
  switch (decision) {
    case Decision::Allow:
      // Tested before can_allow so that the phone hears Expired and not the general NotAllowed. A
      // denial does not look at the expiry reason, only at can_reject.
      if (approval.undecidable_reason == UndecidableReason::Expired)
        return std::unexpected(PortError::Expired);
      if (!approval.can_allow) return std::unexpected(PortError::NotAllowed);
      return std::nullopt;
    case Decision::Deny:
      if (!approval.can_reject) return std::unexpected(PortError::NotAllowed);
      return std::nullopt;
    case Decision::AllowAlways:
      return scoped(approval.always.can_allow_always);
    case Decision::DenyAlways:
      break;
  }
  return scoped(approval.always.can_reject_always);
}

}  // namespace approvals

// Gathers what waits, for one session or for all that may be shown. The entries are small sort
// keys that point by index into the tools and cards, so callers may reorder or cut them, but must
// leave the two vectors as they are.
remote::PortTask<TunnelApprovals::Pending> TunnelApprovals::pending_entries(
    std::optional<std::string> session_id) const {
  const auto& service = *deps_.conversations;
  Pending out;
  const auto add_tool = [&out](conversation::PendingTool tool) {
    // The size before the push is the index the tool is about to get: 0 for the first. The entry
    // must therefore come before the push, and also before the move that empties the tool's
    // strings.
    out.entries.push_back(
        {tool.created_at, tool.conversation_id, tool.key, out.tools.size(), PendingEntry::kNone});
    out.tools.push_back(std::move(tool));
  };
  const auto add_card = [&out](cron::card_view::CronCardView card) {
    out.entries.push_back(
        {card.created_at, card.conversation_id, card.artifact_id, PendingEntry::kNone, out.cards.size()});
    out.cards.push_back(std::move(card));
  };
  if (session_id) {
    PortResult<visibility::ShownConversation> shown = std::unexpected(PortError::Internal);
    // Visibility is settled before anything is read, so a session that may not be shown gives its
    // error and not an empty list.
    shown = co_await visibility::shown(*service.conversation_repo(), service, deps_.user_id, *deps_.told,
                                       *session_id);
    if (!shown) co_return std::unexpected(shown.error());
    for (auto& tool : service.pending_tools(*session_id)) add_tool(std::move(tool));
    std::expected<std::vector<cron::card_view::CronCardView>, cron::CronError> cards =
        std::unexpected(cron::CronError::scheduler("no answer"));
    cards = co_await deps_.cron->pending_cards(deps_.user_id);
    if (!cards) co_return std::unexpected(errors::cron_error("pending_cards", cards.error()));
    // The cron service answers for the whole user, so cards of other sessions are dropped here.
    for (auto& card : *cards) {
      if (card.conversation_id == *session_id) add_card(std::move(card));
    }
    co_return out;
  }

  // This call names neither user nor session, so the visibility check further down is what narrows
  // the tools to those this user's phones may see.
  std::vector<conversation::PendingTool> tools = service.runtime_state()->approvals().all_pending();
  std::expected<std::vector<cron::card_view::CronCardView>, cron::CronError> cards =
      std::unexpected(cron::CronError::scheduler("no answer"));
  cards = co_await deps_.cron->pending_cards(deps_.user_id);
  if (!cards) co_return std::unexpected(errors::cron_error("pending_cards", cards.error()));

  // Each session asked once, in the order first met.
  std::vector<std::string> sessions;
  std::set<std::string, std::less<>> met;
  const auto meet = [&](const std::string& id) {
    if (met.insert(id).second) sessions.push_back(id);
  };
  for (const auto& tool : tools) meet(tool.conversation_id);
  for (const auto& card : *cards) meet(card.conversation_id);
  std::set<std::string, std::less<>> kept;
  for (const auto& id : sessions) {
    PortResult<visibility::ShownConversation> shown = std::unexpected(PortError::Internal);
    shown = co_await visibility::shown(*service.conversation_repo(), service, deps_.user_id, *deps_.told, id);
    // NotFound only leaves the session out. Any other error fails the whole call, so that a failed
    // lookup does not pass for a list with nothing waiting.
    if (shown) {
      kept.insert(id);
    } else if (shown.error() != PortError::NotFound) {
      co_return std::unexpected(shown.error());
    }
  }
  // Tools go in before cards; the stable sort in list relies on this for entries with equal keys.
  for (auto& tool : tools) {
    if (kept.contains(tool.conversation_id)) add_tool(std::move(tool));
  }
  for (auto& card : *cards) {
    if (kept.contains(card.conversation_id)) add_card(std::move(card));
  }
  co_return out;
}

// An entry has one index set and the other at kNone. It must come from this same Pending, since
// the index means nothing in another.
remote::Approval TunnelApprovals::view_of(const Pending& pending, const PendingEntry& entry) const {
  if (entry.tool != PendingEntry::kNone)
    return mapping::tool_approval(pending.tools[entry.tool], deps_.home_dir);
  return mapping::cron_approval(pending.cards[entry.card]);
}

// Gives every entry a view, in the order gathered (tools, then cards), without the sorting and the
// limit that list applies.
remote::PortTask<std::vector<remote::Approval>> TunnelApprovals::pending_of(
    std::optional<std::string> session_id) const {
  PortResult<Pending> pending = std::unexpected(PortError::Internal);
  pending = co_await pending_entries(std::move(session_id));
  if (!pending) co_return std::unexpected(pending.error());
  std::vector<remote::Approval> out;
  out.reserve(pending->entries.size());
  for (const auto& entry : pending->entries) out.push_back(view_of(*pending, entry));
  co_return out;
}

remote::PortTask<remote::ApprovalList> TunnelApprovals::list(std::optional<std::string> session_id) {
  PortResult<Pending> pending = std::unexpected(PortError::Internal);
  pending = co_await pending_entries(std::move(session_id));
  if (!pending) co_return std::unexpected(pending.error());
  // The listing order: oldest first, then by session id and approval id
  // (bytes); stable, so tools come before cards of equal keys. Only the
  // approvals returned get their views.
  std::vector<PendingEntry>& entries = pending->entries;
  std::ranges::stable_sort(entries, [](const PendingEntry& a, const PendingEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    if (a.session_id != b.session_id) return a.session_id < b.session_id;
    return a.id < b.id;
  });
  remote::ApprovalList answer;
  // Must be read before the resize, which brings the size down to the limit and would make this
  // false every time.
  answer.more = entries.size() > kApprovalListLimit;
  // Cutting after the sort keeps the oldest approvals; the newest are the ones that fall out.
  if (answer.more) entries.resize(kApprovalListLimit);
  answer.items.reserve(entries.size());
  for (const auto& entry : entries) answer.items.push_back(view_of(*pending, entry));
  co_return answer;
}

remote::PortTask<std::optional<std::string>> TunnelApprovals::newest_pending() {
  PortResult<Pending> pending = std::unexpected(PortError::Internal);
  pending = co_await pending_entries(std::nullopt);
  if (!pending) co_return std::unexpected(pending.error());
  // Ties in time go to the greater session id, so the answer does not depend on the order
  // gathered: with "c1" and "c2" both at 50, "c2" wins whichever comes first.
  const PendingEntry* newest = nullptr;
  for (const auto& entry : pending->entries) {
    // Of equal keys the later one wins.
    if (newest == nullptr || entry.created_at > newest->created_at ||
        (entry.created_at == newest->created_at && entry.session_id >= newest->session_id)) {
      newest = &entry;
    }
  }
  // Nothing pending is a success without a value, not an error.
  if (newest == nullptr) co_return std::nullopt;
  co_return newest->session_id;
}

remote::PortTask<std::vector<remote::PendingAppearance>> TunnelApprovals::pending_appearances() {
  PortResult<Pending> pending = std::unexpected(PortError::Internal);
  pending = co_await pending_entries(std::nullopt);
  if (!pending) co_return std::unexpected(pending.error());
  std::map<std::string, std::int64_t, std::less<>> newest;
  for (const auto& entry : pending->entries) {
    // Keeps one time per session, its latest: "c1" at 10 and 30 and "c2" at 20 give ("c1", 30) and
    // ("c2", 20). The map makes the result ordered by session id.
    auto [at, fresh] = newest.try_emplace(entry.session_id, entry.created_at);
    if (!fresh) at->second = std::max(at->second, entry.created_at);
  }
  std::vector<remote::PendingAppearance> out;
  out.reserve(newest.size());
  for (const auto& [session, at] : newest) out.push_back({session, at});
  co_return out;
}

// Finds what a decision would act on, for both can_decide and decide_as, and changes nothing
// itself. The result is a pending tool with its scope, a pending card, or this device's earlier
// answer; everything else is an error.
remote::PortTask<TunnelApprovals::Decidable> TunnelApprovals::find_decidable(std::string session_id,
                                                                             std::string approval_id,
                                                                             Decision decision,
                                                                             std::string device) const {
  const auto& service = *deps_.conversations;
  PortResult<visibility::ShownConversation> shown = std::unexpected(PortError::Internal);
  shown = co_await visibility::shown(*service.conversation_repo(), service, deps_.user_id, *deps_.told,
                                     session_id);
  if (!shown) co_return std::unexpected(shown.error());

  const conversation::Taken known = service.runtime_state()->approvals().peek(session_id, approval_id);
  if (!approvals::is_card(session_id, approval_id)) {
    switch (known.kind) {
      case conversation::Taken::Kind::Pending: {
        // Judged on the same view the list gives out, so a phone can decide just what it was
        // offered.
        const remote::Approval view = mapping::tool_approval(*known.tool, deps_.home_dir);
        auto scope = approvals::may_decide(view, decision);
        if (!scope) co_return std::unexpected(scope.error());
        co_return Tool{*known.tool, *scope};
      }
      case conversation::Taken::Kind::Resolved:
        // The earlier answer counts even when the new decision differs: a device that allowed and
        // now sends a denial is told that the tool was allowed.
        if (auto earlier = repeat_of(*known.resolution, device)) co_return Repeated{*earlier};
        co_return std::unexpected(PortError::AlreadyHandled);
      case conversation::Taken::Kind::Missing:
        break;
    }
    co_return std::unexpected(PortError::NotFound);
  }

  // An id shaped like a card's that the tool approvals also know, pending or resolved, is refused,
  // so a tool cannot be decided by way of the card path.
  if (known.kind != conversation::Taken::Kind::Missing) co_return std::unexpected(PortError::NotAllowed);
  std::expected<std::vector<cron::card_view::CronCardView>, cron::CronError> cards =
      std::unexpected(cron::CronError::scheduler("no answer"));
  cards = co_await deps_.cron->pending_cards(deps_.user_id);
  if (!cards) co_return std::unexpected(errors::cron_error("pending_cards", cards.error()));
  for (const auto& card : *cards) {
    // Both ids must match, so a card cannot be decided under another session's name.
    if (card.conversation_id != session_id || card.artifact_id != approval_id) continue;
    auto scope = approvals::may_decide(mapping::cron_approval(card), decision);
    if (!scope) co_return std::unexpected(scope.error());
    // Carries no data: decide_as names the card to the cron service by session and approval id.
    co_return Card{};
  }
  // The card is not pending, so its stored row tells one already dealt with from an id that never
  // was a card. Cards have no Repeated result: a second answer from the same device gets
  // AlreadyHandled.
  std::expected<std::optional<db::ConversationArtifactRow>, db::DbError> artifact = std::nullopt;
  artifact = co_await service.conversation_repo()->get_artifact(session_id, approval_id);
  if (!artifact) {
    const conversation::ConversationError error(std::move(artifact.error()));
    co_return std::unexpected(errors::conversation_error("get_artifact", error));
  }
  if (*artifact && (*artifact)->kind == common::ConversationArtifactKind::CronTrigger)
    co_return std::unexpected(PortError::AlreadyHandled);
  co_return std::unexpected(PortError::NotFound);
}

// Only looks, and reserves nothing. Another answer may come in before decide is called, which is
// why decide_as runs the whole search again.
remote::PortTask<remote::CanDecide> TunnelApprovals::can_decide(std::string session_id,
                                                                std::string approval_id, Decision decision,
                                                                mirbex::tunnel::rpc::Commit commit) {
  PortResult<Decidable> found = std::unexpected(PortError::Internal);
  found =
      co_await find_decidable(std::move(session_id), std::move(approval_id), decision, device_text(commit));
  if (!found) co_return std::unexpected(found.error());
  if (const auto* repeated = std::get_if<Repeated>(&*found))
    co_return remote::DecideSettled{repeated->outcome};
  if (const auto* tool = std::get_if<Tool>(&*found)) co_return remote::DecideReady{tool->scope};
  // Only a card is left here, and a card has no always scope.
  co_return remote::DecideReady{std::nullopt};
}

remote::PortTask<remote::Decided> TunnelApprovals::decide(std::string session_id, std::string approval_id,
                                                          Decision decision,
                                                          mirbex::tunnel::rpc::Commit commit) {
  PortResult<remote::Decided> decided = std::unexpected(PortError::Internal);
  decided = co_await decide_as(std::move(session_id), std::move(approval_id), decision, device_text(commit));
  co_return decided;
}

remote::PortTask<remote::Decided> TunnelApprovals::decide_as(std::string session_id, std::string approval_id,
                                                             Decision decision, std::string device) const {
  PortResult<Decidable> found = std::unexpected(PortError::Internal);
  // The ids are copied and not moved, because the card calls below need them again.
  found = co_await find_decidable(session_id, approval_id, decision, device);
  if (!found) co_return std::unexpected(found.error());
  if (const auto* repeated = std::get_if<Repeated>(&*found))
    co_return remote::Decided{repeated->outcome, {}, 0};

  if (std::holds_alternative<Card>(*found)) {
    // Cards know only a single allow or deny. This holds here whatever the card's view offered.
    if (is_always(decision)) co_return std::unexpected(PortError::NotAllowed);
    using Answer = std::expected<api_types::conversation::ConversationArtifactResponse, cron::CronError>;
    Answer answer = std::unexpected(cron::CronError::scheduler("no answer"));
    // Always decisions have returned above, so whatever is not Allow is a Deny.
    const bool allow = decision == Decision::Allow;
    if (allow) {
      answer = co_await deps_.cron->approve_confirmation_by(conversation::DecidedBy::device(device),
                                                            deps_.user_id, session_id, approval_id, device);
    } else {
      answer = co_await deps_.cron->reject_confirmation_by(conversation::DecidedBy::device(device),
                                                           deps_.user_id, session_id, approval_id);
    }
    if (!answer) co_return std::unexpected(errors::cron_error("resolve_confirmation", answer.error()));
    co_return remote::Decided{remote::DecideOutcome{allow, false}, {}, 0};
  }

  // Repeated and Card have returned by now, so the variant must hold a Tool; std::get would throw
  // on anything else.
  auto& tool = std::get<Tool>(*found);
  conversation::ToolVerdict verdict;
  // Hands over the tool as it was when the decision was checked. It may have been settled during
  // the awaits since then, so the verdict, and not the earlier check, says what happened.
  verdict = co_await deps_.conversations->decide_tool_as_seen_always(
      std::move(tool.tool), device_decision(decision), conversation::DecidedBy::device(device), std::nullopt);
  using VerdictKind = conversation::ToolVerdict::Kind;
  switch (verdict.kind) {
    case VerdictKind::NoOption:
      co_return std::unexpected(PortError::NotAllowed);
    case VerdictKind::Missing:
      co_return std::unexpected(PortError::NotFound);
    case VerdictKind::Settled:
      // This device's own answer, given meanwhile by a repeated call.
      if (verdict.resolution) {
        if (auto earlier = repeat_of(*verdict.resolution, device)) co_return remote::Decided{*earlier, {}, 0};
      }
      co_return std::unexpected(PortError::AlreadyHandled);
    case VerdictKind::Applied:
      break;
  }
  // An applied verdict with another outcome must not reach the phone as a denial, which the
  // comparison with Allowed below would make of it.
  if (verdict.outcome != conversation::ToolOutcome::Allowed &&
      verdict.outcome != conversation::ToolOutcome::Denied)
    co_return std::unexpected(PortError::AlreadyHandled);
  remote::Decided decided{{verdict.outcome == conversation::ToolOutcome::Allowed, verdict.always}, {}, 0};
  // Set when the verdict brought a lasting grant: first its category, then the grant's value.
  // Without one the scope stays empty and the grant 0.
  if (verdict.granted) {
    // Category text that names no known scope cannot be told to the phone, so it is logged and
    // answered as Internal.
    decided.granted = remote::parse_always_scope(verdict.granted->first);
    if (!decided.granted) {
      common::log_event(*adapters_logger(), spdlog::level::err,
                        "an always grant came back under a category that is none of the four",
                        {{"category", verdict.granted->first}});
      co_return std::unexpected(PortError::Internal);
    }
    decided.grant = verdict.granted->second;
  }
  co_return decided;
}

}  // namespace mirbex::app::tunnel_adapters
