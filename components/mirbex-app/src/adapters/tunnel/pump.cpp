/*
 * Carries conversation events from the runtime to the streams of paired phones. run_pump takes one
 * event at a time from the subscription and hands it to a Pump, which drops what nobody follows,
 * checks that the conversation is visible, and publishes the event in the phones' form. Between
 * events the pump remembers which conversations were recently found visible, how many NULs were
 * removed from each live text, and whether a gap still has to be told. Whenever events were missed
 * or a lookup fails, it reports a loss to the streams in place of the missing content.
 */
#include "adapters/tunnel/pump.hpp"

#include <variant>

#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/live_text.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/tunnel/remote/limits.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/approval_port.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/mapping.hpp"

namespace mirbex::app::tunnel_adapters {

namespace {

namespace rt = mirbex::tunnel::remote;
namespace ev = conversation::event;

// The interest kinds the device streams know.
constexpr std::uint8_t kChangedKind = 0;
constexpr std::uint8_t kTurnEndedKind = 3;
constexpr std::uint8_t kApprovalKind = 4;

rt::TurnOutcome outcome_of(conversation::TurnOutcome outcome) {
  switch (outcome) {
    case conversation::TurnOutcome::Ok:
      return rt::TurnOutcome::Ok;
    case conversation::TurnOutcome::Error:
      return rt::TurnOutcome::Error;
    case conversation::TurnOutcome::Cancelled:
      return rt::TurnOutcome::Cancelled;
  }
  return rt::TurnOutcome::Error;
}

// Gives a class only for turns that ended in error. A missing owner, Mirbex itself and an unknown
// upstream all become Other, so a phone cannot tell these apart.
std::optional<rt::TurnErrorClass> error_class_of(const ev::TurnEnded& ended) {
  if (ended.outcome != conversation::TurnOutcome::Error) return std::nullopt;
  using Owner = api_types::agent_error::AgentErrorOwnership;
  if (!ended.error_owner) return rt::TurnErrorClass::Other;
  switch (*ended.error_owner) {
    case Owner::UserLlmProvider:
      return rt::TurnErrorClass::Model;
    case Owner::UserAgent:
      return rt::TurnErrorClass::Agent;
    case Owner::Mirbex:
    case Owner::UnknownUpstream:
      return rt::TurnErrorClass::Other;
  }
  return rt::TurnErrorClass::Other;
}

rt::RemovedOutcome removed_outcome_of(conversation::ToolOutcome outcome) {
  switch (outcome) {
    case conversation::ToolOutcome::Allowed:
      return rt::RemovedOutcome::Allowed;
    case conversation::ToolOutcome::Denied:
      return rt::RemovedOutcome::Denied;
    case conversation::ToolOutcome::Cancelled:
      return rt::RemovedOutcome::Cancelled;
    case conversation::ToolOutcome::Expired:
      return rt::RemovedOutcome::Expired;
  }
  return rt::RemovedOutcome::Cancelled;
}

// The first 8 characters of a device id (the whole id when shorter).
std::string device_shown(const std::string& id) { return std::string(common::text::utf8_first_chars(id, 8)); }

}  // namespace

Subscribed subscribe_conversation_events(std::shared_ptr<TunnelAdapters> adapters) {
  auto receiver = adapters->parts().runtime->events().subscribe();
  return Subscribed{std::move(adapters), std::move(receiver)};
}

Pump::Pump(std::shared_ptr<TunnelAdapters> adapters, std::shared_ptr<rt::EventOut> out, Clock clock)
    : adapters_(std::move(adapters)), out_(std::move(out)), clock_(std::move(clock)) {
  // Tests the member because the parameter has been moved from. The steady clock never runs
  // backwards, which the elapsed-time checks depend on.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void Pump::lagged() {
  // A lost change may have hidden a conversation: every lag forgets them all.
  shown_.clear();
  const auto now = clock_();
  // Only the first lag sets the time. Moving it forward on each lag would put off the report for
  // as long as lags kept coming.
  if (!owed_) {
    owed_ = true;
    owed_since_ = now;
  }
  if (now - owed_since_ >= kGapWithin) tell_lost();
}

// run_pump calls this once the queue is empty, so several lags in a row usually lead to a single
// report.
void Pump::caught_up() {
  if (owed_) tell_lost();
}

void Pump::tell_lost() {
  out_->lost();
  owed_ = false;
}

// The item is taken by value and so lives in this coroutine's frame, which keeps the reference
// given to forward_shown valid while that is suspended.
boost::asio::awaitable<void> Pump::handle(conversation::Published item) {
  // Under a steady flow the queue never empties and caught_up is not reached, so an overdue gap is
  // told here.
  if (owed_ && clock_() - owed_since_ >= kGapWithin) tell_lost();
  std::optional<std::string> ended_turn;
  if (const auto* ended = std::get_if<ev::TurnEnded>(&item.event)) ended_turn = ended->turn_id;
  co_await forward_shown(item);
  // Every turn end reaches the streams, whatever became of the item.
  if (ended_turn) (void)out_->turn_over(item.conversation_id, *ended_turn);
}

// Withdraws a conversation from the phones, with a SessionsChanged that carries no session, but
// only if `told` had a record of it to forget. The id must not refer to a key inside shown_ or
// deltas_, since both entries are erased before it is used again.
void Pump::not_shown(const std::string& conversation_id) {
  shown_.erase(conversation_id);
  deltas_.erase(conversation_id);
  if (adapters_->parts().told->forget(conversation_id))
    out_->publish(rt::SessionsChanged{conversation_id, std::nullopt});
}

boost::asio::awaitable<void> Pump::forward_shown(const conversation::Published& item) {
  const std::string& id = item.conversation_id;
  // Handled ahead of the interest check, so a deletion is passed on even when nobody follows the
  // conversation.
  if (std::holds_alternative<ev::Deleted>(item.event)) {
    not_shown(id);
    out_->session_deleted(id);
    co_return;
  }
  const bool changed = std::holds_alternative<ev::Changed>(item.event);
  // Done before the interest check as well: a change may have hidden the conversation, and an
  // entry left behind would let later events through unchecked.
  if (changed) shown_.erase(id);

  // Interest first: nothing is read for a conversation nobody follows.
  std::optional<std::uint8_t> push_kind;
  if (std::holds_alternative<ev::TurnEnded>(item.event)) push_kind = kTurnEndedKind;
  if (std::holds_alternative<ev::ApprovalPending>(item.event)) push_kind = kApprovalKind;
  if (changed) push_kind = kChangedKind;
  const bool wanted = (push_kind && out_->push_wants(id, *push_kind)) || out_->wants(id);
  if (!wanted) co_return;

  // Visibility, spared for a while after a conversation was found visible.
  const auto now = clock_();
  const auto cached = shown_.find(id);
  // Only a positive answer is remembered, and its period counts from before the lookup, so a slow
  // lookup does not extend it.
  if (cached == shown_.end() || now - cached->second >= kShownFor) {
    rt::PortResult<visibility::ShownConversation> found;
    found = co_await adapters_->shown(id);
    if (!found) {
      // NotFound is a definite answer and withdraws the conversation. Other errors leave its
      // visibility unknown, so the event is dropped, a loss is told and the next event asks again.
      if (found.error() == rt::PortError::NotFound) {
        not_shown(id);
      } else {
        shown_.erase(id);
        tell_lost();
      }
      co_return;
    }
    shown_[id] = now;
  }

  if (const auto* stored = std::get_if<ev::MessageUpserted>(&item.event)) {
    auto message = mapping::message_of(stored->row);
    if (message) out_->publish(rt::MessageStored{id, std::move(*message)});
  } else if (const auto* hidden = std::get_if<ev::MessageHidden>(&item.event)) {
    if (common::is_remote_id(hidden->id)) out_->publish(rt::MessageRemoved{id, hidden->id});
  } else if (const auto* delta = std::get_if<ev::LiveTextDelta>(&item.event)) {
    if (common::is_remote_id(delta->msg_id)) {
      auto cleaned = cleaned_delta(id, delta->msg_id, delta->offset, delta->delta);
      if (cleaned)
        out_->publish(rt::TextDelta{id, delta->msg_id, std::move(cleaned->second), cleaned->first});
    }
  } else if (const auto* ended = std::get_if<ev::TurnEnded>(&item.event)) {
    out_->publish(rt::TurnEnded{id, ended->turn_id, outcome_of(ended->outcome), error_class_of(*ended)});
  } else if (const auto* pending = std::get_if<ev::ApprovalPending>(&item.event)) {
    co_await forward_approval(id, pending->key);
  } else if (const auto* removed = std::get_if<ev::ApprovalRemoved>(&item.event)) {
    rt::ApprovalRemoved event;
    event.session_id = id;
    event.approval_id = removed->key;
    switch (removed->by.kind) {
      case conversation::DecidedBy::Kind::Desktop:
        event.by = rt::DecidedBy::Desktop;
        break;
      case conversation::DecidedBy::Kind::System:
        event.by = rt::DecidedBy::System;
        break;
      case conversation::DecidedBy::Kind::Device:
        event.by = rt::DecidedBy::Device;
        // Phones get just a short form of the deciding device's id, and only for decisions made on
        // a device.
        event.device = device_shown(removed->by.device_id);
        break;
    }
    event.always = removed->always;
    event.outcome = removed_outcome_of(removed->outcome);
    out_->publish(std::move(event));
  } else if (changed) {
    // The session is read afresh instead of being built from the event. It can vanish after the
    // visibility check, hence the second NotFound case.
    rt::PortResult<rt::Session> session;
    session = co_await adapters_->get(id);
    if (session) {
      out_->publish(rt::SessionsChanged{id, std::move(*session)});
    } else if (session.error() == rt::PortError::NotFound) {
      not_shown(id);
    } else {
      tell_lost();
    }
  } else if (std::holds_alternative<ev::Lost>(item.event)) {
    // A stored message was not announced: phones must read again.
    tell_lost();
  }
}

// The event carries only a key, so the approval is looked up as it stands now. One that was
// decided in the meantime is no longer found pending, and nothing is published for it.
boost::asio::awaitable<void> Pump::forward_approval(const std::string& conversation_id,
                                                    const std::string& key) {
  const TunnelAdapterParts& parts = adapters_->parts();
  if (approvals::is_card(conversation_id, key)) {
    if (!parts.cron) {
      tell_lost();
      co_return;
    }
    std::expected<std::vector<cron::card_view::CronCardView>, cron::CronError> cards;
    cards = co_await parts.cron->pending_cards(parts.user_id);
    if (!cards) {
      errors::cron_error("pending_cards", cards.error());
      tell_lost();
      co_return;
    }
    for (const auto& card : *cards) {
      if (card.artifact_id != key) continue;
      out_->publish(rt::ApprovalAdded{mapping::cron_approval(card)});
      break;
    }
    co_return;
  }
  const auto taken = parts.runtime->approvals().peek(conversation_id, key);
  if (taken.kind == conversation::Taken::Kind::Pending && taken.tool)
    out_->publish(rt::ApprovalAdded{mapping::tool_approval(*taken.tool, parts.home_dir)});
}

// Translates offsets in the live text into offsets in the text without NULs. A delta "a\0b" at 0
// goes out as "ab" at 0 and stores next 3 and removed 1; a following "c" at 3 then goes out at 2.
std::optional<std::pair<std::uint64_t, std::string>> Pump::cleaned_delta(const std::string& conversation_id,
                                                                         const std::string& message_id,
                                                                         std::uint64_t offset,
                                                                         const std::string& text) {
  std::uint64_t prior = 0;
  const auto state = deltas_.find(conversation_id);
  if (state != deltas_.end() && state->second.message_id == message_id && state->second.next == offset) {
    prior = state->second.removed;
  } else if (offset != 0) {
    // Out of step: count the NULs before the offset in the live text.
    deltas_.erase(conversation_id);
    const auto segment = adapters_->parts().runtime->live_text().snapshot(conversation_id);
    // The live text may have moved on to another message or be shorter than the offset. The stored
    // state is already erased, so the next delta counts anew.
    if (!segment || segment->msg_id != message_id || offset > segment->text.size()) return std::nullopt;
    for (std::size_t i = 0; i < offset; ++i)
      if (segment->text[i] == '\0') ++prior;
  }
  std::string cleaned = mirbex::tunnel::remote::limits::clean(text);
  // Stored before the check for an empty result: a delta made only of NULs publishes nothing but
  // still shifts the offsets after it.
  deltas_[conversation_id] = Delta{message_id, offset + text.size(), prior + (text.size() - cleaned.size())};
  if (cleaned.empty()) return std::nullopt;
  return std::pair(offset > prior ? offset - prior : 0, std::move(cleaned));
}

boost::asio::awaitable<void> run_pump(Subscribed subscribed, std::shared_ptr<rt::EventOut> out,
                                      Pump::Clock clock) {
  Pump pump(subscribed.adapters, std::move(out), std::move(clock));
  for (;;) {
    // Checked before waiting: with an empty queue recv could suspend for a long time, and the gap
    // would stay untold until the next event.
    if (pump.owes_gap() && !subscribed.receiver.ready()) pump.caught_up();
    std::expected<conversation::Published, common::async::RecvError> next;
    next = co_await subscribed.receiver.recv();
    if (!next) {
      // A closed channel ends the pump; any other receive error counts as lost events and the loop
      // goes on.
      if (next.error().kind == common::async::RecvError::Kind::Closed) break;
      pump.lagged();
      continue;
    }
    co_await pump.handle(std::move(*next));
  }
}

}  // namespace mirbex::app::tunnel_adapters
