// The stream relay's event loop and its dispatch: the agent's events one at
// a time (the text deltas already waiting handled in one go), the error of a
// failed send raced against them, and the events lost by a lagging
// receiver.
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <random>

#include "mirbex/common/record.hpp"
#include "mirbex/realtime/manager.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

namespace {

// At most this many text deltas already waiting behind a delta are handled
// with it in one go (their frames reach each client with one wake).
constexpr std::size_t kDeltasInOneGo = 64;

// The coin that picks between the error and an event ready at once. Seeded
// once per thread rather than per relay: a read of std::random_device costs
// some 25 us where the processor's random instruction is slow (a virtual
// machine that traps it), and a relay starts with every answer. Taken anew at
// each toss, since the loop may resume on another thread.
std::minstd_rand& relay_coin() {
  thread_local std::minstd_rand coin(std::random_device{}());
  return coin;
}

// The outcome of the send task, once it is known.
struct SendErrorCell {
  std::mutex mutex;
  bool done = false;
  std::optional<AgentStreamErrorData> value;
  common::async::Event event;

  void set(std::optional<AgentStreamErrorData> error) {
    {
      std::lock_guard lock(mutex);
      done = true;
      value = std::move(error);
    }
    event.set();
  }
  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }
  std::optional<AgentStreamErrorData> take() {
    std::lock_guard lock(mutex);
    return std::move(value);
  }
};

asio::awaitable<void> watch_send_error(SendErrorReceiver receiver, std::shared_ptr<SendErrorCell> cell) {
  auto error = co_await receiver.recv();
  cell->set(std::move(error));
}

}  // namespace

// A receiver that may lag (the turn's own one never does) lost events:
// the approvals among them are found again now, and the count of every
// event lost is told once, at the end of the reply.
void StreamRelay::Run::on_lag(std::uint64_t lagged) {
  common::log_event(*relay_logger(), spdlog::level::warn, "Stream relay lagged, some events dropped",
                    {{"lagged", lagged}});
  dropped_events += lagged;
  register_what_was_dropped();
}

// The outcome when the event ended the run.
asio::awaitable<std::optional<RelayOutcome>> StreamRelay::Run::handle(const AgentStreamEvent& event) {
  const auto type = event.type();
  const bool terminal = type == T::Finish || type == T::Error;
  deleting = relay.is_deleting();
  if (deleting && !terminal) {
    common::log_event(*relay_logger(), spdlog::level::debug,
                      "Skipping non-terminal stream event because conversation is deleting",
                      {{"event_type", event_kind(event)}});
    co_return std::nullopt;
  }
  if (!first_event_logged) {
    first_event_logged = true;
    common::log_event(*relay_logger(), spdlog::level::info, "StreamRelay received first agent event",
                      {{"event_type", event_kind(event)}, {"elapsed_ms", elapsed_since(started_at)}});
  }
  // The tips before this event are stored before it is handled, unless it
  // is text (which is stored behind the stream too) or the end, which takes
  // them with it (on_terminal).
  if (tip_writes && type != T::Content && type != T::Tips && !terminal) co_await store_held_tips();
  switch (type) {
    case T::Content:
      co_await on_text(event);
      break;
    case T::Tips: {
      // The row (and its time, the tip's arrival) is made before anyone is
      // told of the tip, so no client sees a tip younger than its row.
      const auto& tip = event.data<T::Tips>();
      const auto executor = co_await asio::this_coro::executor;
      if (tip.type != ev::TipType::Error) hold_tip(tip, executor);
      forward_to_websocket(event);
      break;
    }
    case T::ToolCall:
      co_await on_tool_call(event);
      break;
    case T::AcpToolCall:
      co_await on_acp_tool_call(event);
      break;
    case T::ToolGroup:
      co_await on_tool_group(event);
      break;
    case T::Thinking:
      co_await on_thinking(event);
      break;
    case T::AcpPermission:
      forward_to_websocket(event);
      register_pending_tool(event.data<T::AcpPermission>());
      break;
    case T::AcpModeInfo:
      forward_to_websocket(event);
      announce(event::Changed{});
      break;
    case T::Finish:
    case T::Error:
      co_return co_await on_terminal(event);
    default:
      forward_to_websocket(event);
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<RelayOutcome> StreamRelay::Run::loop(ai_agent::EventReceiver receiver,
                                                     std::optional<SendErrorReceiver> send_error) {
  std::shared_ptr<SendErrorCell> cell;
  if (send_error) {
    cell = std::make_shared<SendErrorCell>();
    send_error_done = false;
    send_error_watch =
        common::async::spawn(co_await asio::this_coro::executor,
                             watch_send_error(std::move(*send_error), cell), "relay-send-error");
  }
  const auto executor = co_await asio::this_coro::executor;
  // Taken from the receiver by take_waiting_text and not handled there.
  std::optional<EventItem> carried;
  for (;;) {
    const bool item_ready = carried.has_value() || receiver.ready();
    const bool error_ready = !send_error_done && cell->is_done();
    if (!item_ready && !error_ready) {
      if (send_error_done) {
        co_await receiver.wait_ready();
      } else {
        (void)co_await receiver.wait_ready_or(cell->event);
      }
      continue;
    }
    if (error_ready && (!item_ready || (relay_coin()() & 1U) == 0)) {
      send_error_done = true;
      if (auto error = cell->take()) {
        const auto code = error->code ? common::record::to_string(*error->code) : std::string_view("none");
        const auto owner =
            error->ownership ? common::record::to_string(*error->ownership) : std::string_view("none");
        common::log_event(*relay_logger(), spdlog::level::warn,
                          "Injecting stream error for failed agent send",
                          {{"code", code}, {"ownership", owner}});
        auto injected = AgentStreamEvent::make<T::Error>(std::move(*error));
        if (auto done = co_await handle(injected)) co_return std::move(*done);
      }
      continue;
    }
    auto item = carried ? std::exchange(carried, std::nullopt) : receiver.try_recv();
    if (!item) continue;
    if (!item->has_value()) {
      if (item->error().is_lagged()) {
        on_lag(item->error().skipped);
        continue;
      }
      co_return co_await on_closed();
    }
    if (auto done = co_await handle(**item)) co_return std::move(*done);
    if ((**item).type() == T::Content) carried = take_waiting_text(receiver, executor);
  }
}

// The text deltas already waiting behind the one just handled, handled in
// one go and without suspending, so that their frames reach each client
// with one wake (the delta before them went out on its own: the first text
// of a turn is never held). Ends at the first item that is not such a
// delta, which is returned for the loop to handle.
std::optional<EventItem> StreamRelay::Run::take_waiting_text(ai_agent::EventReceiver& receiver,
                                                             const asio::any_io_executor& executor) {
  const realtime::WakeHold hold;
  for (std::size_t n = 0; n < kDeltasInOneGo; ++n) {
    auto item = receiver.try_recv();
    if (!item) return std::nullopt;
    if (!item->has_value() || (**item).type() != T::Content || active_thinking) return item;
    deleting = relay.is_deleting();
    if (deleting) return item;  // handle skips it, as any event while deleting
    take_text(**item, executor);
  }
  return std::nullopt;
}

}  // namespace mirbex::conversation
