#include "mirbex/ai_agent/acp_session_sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "log.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;
namespace se = session_event;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

bool PendingUpdate::merge_from_domain_event(const AcpSessionEvent& event) {
  if (const auto* mode = std::get_if<se::CurrentModeChanged>(&event)) {
    current_mode_id = mode->mode_id;
  } else if (const auto* model = std::get_if<se::CurrentModelChanged>(&event)) {
    current_model_id = model->model_id;
  } else if (const auto* config = std::get_if<se::ConfigSelectionsChanged>(&event)) {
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

bool PendingUpdate::empty() const {
  return !current_mode_id && !current_model_id && !config_selections && !context_usage;
}

namespace {

common::record::TriState<std::string> set_or_leave(std::optional<std::string>& value) {
  if (!value) return {};
  return common::record::TriState<std::string>(std::move(*value));
}

// What ended one wait of the consumer.
struct WaitOutcome {
  std::optional<std::optional<AcpSessionEvent>> received;  // inner none: the channel closed
};

asio::awaitable<void> receive_into(SessionEventChannel::Receiver* events,
                                   std::shared_ptr<WaitOutcome> outcome) {
  std::optional<AcpSessionEvent> got;
  got = co_await events->recv();
  outcome->received = std::move(got);
}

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

asio::awaitable<void> domain_event_consumer(std::string conversation_id, SessionEventChannel::Receiver events,
                                            std::shared_ptr<const db::IAcpSessionRepository> repository,
                                            std::shared_ptr<common::async::Event> stop,
                                            AcpSessionSyncService::Timing timing) {
  PendingUpdate pending;
  std::optional<Clock::time_point> quiet_deadline;
  std::optional<Clock::time_point> held_since;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    // An event that is already there is taken before a deadline or a stop.
    std::optional<AcpSessionEvent> event = events.try_recv();
    bool closed = false;
    if (!event && !stop->is_set()) {
      auto outcome = std::make_shared<WaitOutcome>();
      auto receiving = receive_into(&events, outcome);
      auto stopping = stop->wait();
      if (quiet_deadline) {
        timer.expires_at(std::min(*quiet_deadline, *held_since + timing.max_hold_back));
        auto expiry = timer.async_wait(asio::use_awaitable);
        std::variant<std::monostate, std::monostate, std::monostate> first;
        first = co_await (std::move(receiving) || std::move(stopping) || std::move(expiry));
      } else {
        std::variant<std::monostate, std::monostate> first;
        first = co_await (std::move(receiving) || std::move(stopping));
      }
      if (outcome->received) {
        if (*outcome->received) {
          event = std::move(**outcome->received);
        } else {
          closed = true;
        }
      }
    }

    if (event) {
      if (auto* assigned = std::get_if<se::SessionIdAssigned>(&*event)) {
        co_await write_session_id(*repository, conversation_id, std::move(assigned->session_id));
      } else if (pending.merge_from_domain_event(*event)) {
        const auto now = Clock::now();
        quiet_deadline = now + timing.quiet_period;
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
    std::lock_guard lock(mutex_);
    if (auto it = consumers_.find(conversation_id); it != consumers_.end()) raced = std::move(it->second);
    consumers_.insert_or_assign(conversation_id, consumer);
    if (shut_down_) raced = consumer;
  }
  if (raced) co_await stop_consumer(std::move(*raced), std::chrono::milliseconds(5000));
}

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
    shut_down_ = true;
    consumers.swap(consumers_);
  }
  for (auto& [id, consumer] : consumers) consumer.request_stop();
  for (auto& [id, consumer] : consumers) co_await stop_consumer(std::move(consumer), limit);
}

}  // namespace mirbex::ai_agent
