/*
 * Writes the changes of running sessions to their stored rows, through a background consumer for
 * each attached conversation. attach spawns domain_event_consumer, which waits in next_of for an
 * event, the stop or a deadline. A session id goes to the repository at once, while the other
 * stored changes gather in a PendingUpdate that flush writes as one patch. A consumer asked to
 * stop flushes what it still holds. The consumer map and shut_down_ are shared under mutex_, which
 * is released before each co_await, so attach looks at both again after waiting.
 */
#include "mirbex/ai_agent/acp_session_sync.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "log.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;
namespace se = session_event;
using Clock = std::chrono::steady_clock;

// The latest value of each field wins, so several changes between two flushes cost one write. The
// result tells the consumer whether to move its deadline: false means nothing was stored.
bool PendingUpdate::merge_from_domain_event(const AcpSessionEvent& event) {
  if (const auto* mode = std::get_if<se::CurrentModeChanged>(&event)) {
    current_mode_id = mode->mode_id;
  } else if (const auto* model = std::get_if<se::CurrentModelChanged>(&event)) {
    current_model_id = model->model_id;
  } else if (const auto* config = std::get_if<se::ConfigSelectionsChanged>(&event)) {
    // The selections replace the earlier ones as a whole: {a: 1} followed by {b: 2} leaves only b.
    // An empty map still counts as a change.
    Json object = Json::object();
    for (const auto& [option, value] : config->selections) object[option] = value;
    config_selections = common::json::to_text(object);
  } else if (const auto* usage = std::get_if<se::ContextUsageChanged>(&event)) {
    context_usage = usage->usage_json;
  } else {
    return false;
  }
  return true;
}

// Tests presence, not content: an empty string is a change to be written.
bool PendingUpdate::empty() const {
  return !current_mode_id && !current_model_id && !config_selections && !context_usage;
}

namespace {

// Moving the text out leaves the optional engaged, so the caller must reset it before the update
// is used again.
common::record::TriState<std::string> set_or_leave(std::optional<std::string>& value) {
  if (!value) return {};
  return common::record::TriState<std::string>(std::move(*value));
}

// What one wait of the consumer found.
struct Waited {
  // No event and both flags false means that the stop was set.
  std::optional<AcpSessionEvent> event;
  bool closed = false;   // every sender gone, nothing left
  bool expired = false;  // the deadline passed
};

// The next event, the channel's end, the stop or the deadline, whichever
// comes first; an event already there is taken before the others. The
// waits race through wait_any, so the sides that lose withdraw without an
// exception (an `||` of them threw for each loser, at every event).
asio::awaitable<Waited> next_of(SessionEventChannel::Receiver& events, common::async::Event& stop,
                                asio::steady_timer& timer,
                                std::shared_ptr<common::async::WaitSet> timer_waits,
                                std::optional<Clock::time_point> deadline) {
  Waited out;
  bool armed = false;
  for (;;) {
    common::async::WaitSet* arrivals = &events.waits();
    // Both epochs are read before the channel and the clock are checked. An event or expiry that
    // comes between a check and the wait then shows as a moved epoch and ends the wait; read
    // later, it could be slept through.
    const std::uint64_t seen = arrivals != nullptr ? arrivals->epoch() : 0;
    const std::uint64_t timer_seen = timer_waits->epoch();
    out.event = events.try_recv();
    if (out.event) break;
    if (arrivals == nullptr || events.ended()) {
      out.closed = true;
      break;
    }
    // Looked at only once try_recv finds nothing, so a stop does not cut off changes already
    // queued.
    if (stop.is_set()) break;
    if (!deadline) {
      (void)co_await common::async::wait_either(*arrivals, seen, stop.waits(), 0);
      continue;
    }
    if (Clock::now() >= *deadline) {
      out.expired = true;
      break;
    }
    // The deadline is fixed for the whole call, so one arming serves all rounds of the loop.
    if (!armed) {
      // A handler of an earlier arming may still come: the time is checked
      // again whenever the timer's set moves.
      timer.expires_at(*deadline);
      timer.async_wait([timer_waits](const boost::system::error_code& ec) {
        // A cancelled wait reports an error and must not wake anyone.
        if (!ec) timer_waits->notify_all();
      });
      armed = true;
    }
    (void)co_await common::async::wait_any(*arrivals, seen, stop.waits(), 0, *timer_waits, timer_seen);
  }
  if (armed) timer.cancel();
  co_return out;
}

// Failures are logged and not returned, so the consumer carries on with later events. The
// references stay valid because the caller awaits this directly.
asio::awaitable<void> write_session_id(const db::IAcpSessionRepository& repository,
                                       const std::string& conversation_id, std::string session_id) {
  std::expected<bool, db::DbError> updated;
  updated = co_await repository.update_session_id(conversation_id, std::move(session_id));
  if (!updated) {
    common::log_event(*logger(), spdlog::level::warn, "session-sync: update_session_id failed",
                      {{"conversation_id", conversation_id}, {"error", updated.error().to_string()}});
  } else if (!*updated) {
    common::log_event(*logger(), spdlog::level::debug,
                      "session-sync: acp_session row missing; session_id not written",
                      {{"conversation_id", conversation_id}});
  }
}

// Takes its arguments by value: it is spawned and may outlive the attach call that started it. It
// does not remove itself from the service's map when the channel closes; that entry stays until
// the next attach, detach or shutdown.
asio::awaitable<void> domain_event_consumer(std::string conversation_id, SessionEventChannel::Receiver events,
                                            std::shared_ptr<const db::IAcpSessionRepository> repository,
                                            std::shared_ptr<common::async::Event> stop,
                                            AcpSessionSyncService::Timing timing) {
  PendingUpdate pending;
  std::optional<Clock::time_point> quiet_deadline;
  std::optional<Clock::time_point> held_since;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Moved on when the timer fires. Its handler may run after the consumer
  // ended, so it shares the set.
  auto timer_waits = std::make_shared<common::async::WaitSet>();

  for (;;) {
    std::optional<Clock::time_point> deadline;
    // Each change pushes the quiet deadline back, and max_hold_back bounds that. With a quiet
    // period of 500 ms, a hold of 2000 ms and changes every 400 ms from 0, the change at 1600
    // gives min(2100, 2000), so the deadline is 2000. held_since is set whenever quiet_deadline
    // is.
    if (quiet_deadline) deadline = std::min(*quiet_deadline, *held_since + timing.max_hold_back);
    Waited waited;
    waited = co_await next_of(events, *stop, timer, timer_waits, deadline);
    std::optional<AcpSessionEvent>& event = waited.event;
    const bool closed = waited.closed;

    if (event) {
      if (auto* assigned = std::get_if<se::SessionIdAssigned>(&*event)) {
        co_await write_session_id(*repository, conversation_id, std::move(assigned->session_id));
      } else if (pending.merge_from_domain_event(*event)) {
        const auto now = Clock::now();
        quiet_deadline = now + timing.quiet_period;
        // Keeps the time of the oldest unwritten change; moving it with each change would defeat
        // the bound.
        if (!held_since) held_since = now;
      }
      continue;
    }
    if (closed || stop->is_set()) {
      co_await flush(repository, conversation_id, pending);
      common::log_event(*logger(), spdlog::level::debug, "session-sync domain consumer exiting",
                        {{"conversation_id", conversation_id}});
      co_return;
    }
    // The deadline passed.
    co_await flush(repository, conversation_id, pending);
    // Both are cleared together, so the next wait has no deadline until another change is stored.
    quiet_deadline.reset();
    held_since.reset();
  }
}

}  // namespace

asio::awaitable<void> flush(std::shared_ptr<const db::IAcpSessionRepository> repository,
                            std::string conversation_id, PendingUpdate& pending) {
  if (pending.empty()) co_return;
  db::SaveRuntimeStateParams patch;
  patch.current_mode_id = set_or_leave(pending.current_mode_id);
  patch.current_model_id = set_or_leave(pending.current_model_id);
  patch.config_selections = set_or_leave(pending.config_selections);
  patch.context_usage = set_or_leave(pending.context_usage);
  // Cleared before the save is awaited and not restored on failure: a failed patch is logged and
  // dropped, and a field is written again only when it changes again.
  pending = PendingUpdate{};
  std::expected<bool, db::DbError> saved;
  saved = co_await repository->save_runtime_state(conversation_id, std::move(patch));
  if (!saved) {
    common::log_event(*logger(), spdlog::level::warn, "session sync: save_runtime_state failed",
                      {{"conversation_id", conversation_id}, {"error", saved.error().to_string()}});
  } else if (!*saved) {
    common::log_event(*logger(), spdlog::level::debug,
                      "session sync: acp_session row missing; update dropped",
                      {{"conversation_id", conversation_id}});
  }
}

std::shared_ptr<AcpSessionSyncService> AcpSessionSyncService::create(
    asio::any_io_executor executor, std::shared_ptr<const db::IAcpSessionRepository> repository,
    Timing timing) {
  return std::shared_ptr<AcpSessionSyncService>(
      new AcpSessionSyncService(std::move(executor), std::move(repository), timing));
}

asio::awaitable<void> AcpSessionSyncService::stop_consumer(Consumer consumer,
                                                           std::chrono::milliseconds limit) {
  std::optional<common::async::TaskOutcome> ended;
  ended = co_await consumer.stop_within(limit);
}

// Replaces any consumer the conversation already has. A refused attach drops the receiver unread.
asio::awaitable<void> AcpSessionSyncService::attach(std::string conversation_id,
                                                    SessionEventChannel::Receiver events) {
  std::optional<Consumer> former;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
      common::log_event(*logger(), spdlog::level::warn, "session-sync: attach after shutdown refused",
                        {{"conversation_id", conversation_id}});
      co_return;
    }
    if (auto it = consumers_.find(conversation_id); it != consumers_.end()) {
      former = std::move(it->second);
      consumers_.erase(it);
    }
  }
  // The former agent's last changes are written before the new one's first.
  if (former) co_await stop_consumer(std::move(*former), std::chrono::milliseconds(5000));

  auto stop = std::make_shared<common::async::Event>();
  Consumer consumer(
      common::async::spawn(
          executor_, domain_event_consumer(conversation_id, std::move(events), repository_, stop, timing_),
          "acp-session-sync"),
      stop);
  std::optional<Consumer> raced;
  {
    // While the former consumer was stopping, another attach may have registered its own, or
    // shutdown may have emptied the map. The other consumer is replaced and stopped; after a
    // shutdown the new one is stopped itself, since shutdown never saw it.
    std::lock_guard lock(mutex_);
    if (auto it = consumers_.find(conversation_id); it != consumers_.end()) raced = std::move(it->second);
    consumers_.insert_or_assign(conversation_id, consumer);
    if (shut_down_) raced = consumer;
  }
  if (raced) co_await stop_consumer(std::move(*raced), std::chrono::milliseconds(5000));
}

// Does nothing for an unknown conversation. The entry is taken out under the lock, so two
// concurrent calls do not both stop the same consumer.
asio::awaitable<void> AcpSessionSyncService::detach(std::string conversation_id) {
  std::optional<Consumer> consumer;
  {
    std::lock_guard lock(mutex_);
    if (auto it = consumers_.find(conversation_id); it != consumers_.end()) {
      consumer = std::move(it->second);
      consumers_.erase(it);
    }
  }
  if (consumer) co_await stop_consumer(std::move(*consumer), std::chrono::milliseconds(5000));
}

asio::awaitable<void> AcpSessionSyncService::shutdown(std::chrono::milliseconds limit) {
  std::map<std::string, Consumer, std::less<>> consumers;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so a concurrent attach either has its consumer in the
    // swapped map or sees the flag.
    shut_down_ = true;
    consumers.swap(consumers_);
  }
  // All are asked first, so they flush side by side while the waits below run in turn. The limit
  // applies to each wait, not to the total.
  for (auto& [id, consumer] : consumers) consumer.request_stop();
  for (auto& [id, consumer] : consumers) co_await stop_consumer(std::move(consumer), limit);
}

}  // namespace mirbex::ai_agent
