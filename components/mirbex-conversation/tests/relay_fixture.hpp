/*
 * Runs a StreamRelay against recorded outputs so a test can compare what the clients, the
 * conversation bus and the database each got for the same turn. The factory functions build agent
 * events, the fixture's `agent` carries them, and relay() wires a relay to the shared recorder,
 * runtime state and repository. relay_events() queues a whole script and blocks for the outcome,
 * while start() returns at once so a test can act in mid-turn. Subscribe before sending: the
 * events then wait in the receiver until the relay reads them.
 */
#pragma once
// A turn relayed over a real SQLite file: a stand-in agent broadcast the test
// publishes scripted events on, a recorder of every WebSocket event the relay
// sends (in order, as the JSON text clients receive), the conversation event
// bus drained into a list, and a stand-in scheduled-job service.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "conversation_fixture.hpp"
#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/conversation/relay/stream_relay.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace relay_testing {

using mirbex::Json;
namespace ev = mirbex::ai_agent::protocol::events;
namespace conv = mirbex::conversation;
using mirbex::ai_agent::AgentStreamEvent;
using T = ev::AgentStreamEventType;

// The relay appends from the runtime while the test thread polls, so writer and readers take the
// same mutex.
class Recorder final : public mirbex::realtime::EventBroadcaster {
 public:
  void broadcast(mirbex::api_types::WebSocketMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  // Returns a copy made under the lock: a reference would leave the caller walking the vector
  // while a push_back may reallocate it.
  std::vector<mirbex::api_types::WebSocketMessage> all() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The data of every event with this name.
  std::vector<Json> named(std::string_view name) const {
    // Takes no lock here because all() does; std::mutex is not recursive, so holding it across
    // that call would deadlock. The result keeps sending order and is empty when the name was not
    // sent.
    std::vector<Json> out;
    for (const auto& m : all()) {
      if (m.name == name) out.push_back(m.data);
    }
    return out;
  }
  std::vector<Json> stream() const { return named("message.stream"); }

 private:
  mutable std::mutex mutex_;
  std::vector<mirbex::api_types::WebSocketMessage> messages_;
};

// Answers every operation with `success` and a message naming it; records
// the calls.
class StandInCron final : public conv::ICronService {
 public:
  // An awaitable's body starts when it is awaited and `params` is a reference, so the caller must
  // keep that object alive until the call completes. The id is taken by value and lives in the
  // coroutine.
  boost::asio::awaitable<conv::CronCommandResult> create_job(std::string conversation_id,
                                                             const conv::CronCreateParams& params) override {
    // Fields are joined by single spaces, so name "daily" with schedule "0 9 * * *" on "c-1" is
    // recorded as "create c-1 daily 0 9 * * *".
    calls.push_back("create " + conversation_id + " " + params.name + " " + params.schedule);
    co_return conv::CronCommandResult{true, "Created cron job '" + params.name + "' (job-1)"};
  }
  boost::asio::awaitable<conv::CronCommandResult> update_job(std::string conversation_id,
                                                             const conv::CronUpdateParams& params) override {
    calls.push_back("update " + conversation_id + " " + params.job_id);
    co_return conv::CronCommandResult{true, "Updated cron job '" + params.name + "' (" + params.job_id + ")"};
  }
  boost::asio::awaitable<conv::CronCommandResult> list_jobs(std::string conversation_id) override {
    calls.push_back("list " + conversation_id);
    // Tests compare this sentence verbatim inside the middleware's wrapping, as in "[System: No
    // cron jobs found for conversation 'c-1'.]".
    co_return conv::CronCommandResult{true, "No cron jobs found for conversation '" + conversation_id + "'."};
  }
  boost::asio::awaitable<conv::CronCommandResult> delete_job(std::string conversation_id,
                                                             std::string job_id) override {
    // Recorded before the failure check, so a refused delete still appears in `calls`.
    calls.push_back("delete " + conversation_id + " " + job_id);
    // Failure is a returned result, not an exception; its message ends up behind "[System Error:
    // ".
    if (fail_delete) co_return conv::CronCommandResult{false, "Cron job not found: " + job_id};
    co_return conv::CronCommandResult{true, "Deleted cron job '" + job_id + "'"};
  }
  std::vector<std::string> calls;
  bool fail_delete = false;
};

// The bytes go in as given, so a piece may stop inside a UTF-8 character, which is how split
// characters are tested.
inline AgentStreamEvent text(std::string piece) {
  return AgentStreamEvent::make<T::Content>(ev::TextEventData{std::move(piece)});
}
// Leave `status` out for ordinary thought text. The match on "done" is exact: "Done" is relayed as
// content.
inline AgentStreamEvent thinking(std::string piece, std::optional<std::string> status = std::nullopt) {
  return AgentStreamEvent::make<T::Thinking>(
      ev::ThinkingEventData{std::move(piece), std::nullopt, std::nullopt, std::move(status)});
}
inline AgentStreamEvent finish() { return AgentStreamEvent::make<T::Finish>(ev::FinishEventData{"s-1"}); }
// Sets the message alone; a test that needs a code or the retryable flag edits the payload through
// std::get.
inline AgentStreamEvent error(std::string message) {
  mirbex::api_types::agent_error::AgentStreamErrorData data;
  data.message = std::move(message);
  return AgentStreamEvent::make<T::Error>(std::move(data));
}
inline AgentStreamEvent tool_call(std::string call_id, ev::ToolCallStatus status,
                                  std::optional<std::string> output = std::nullopt) {
  // Name and arguments are the same for every call made here, so tests tell calls apart by
  // `call_id`.
  ev::ToolCallEventData data;
  data.call_id = std::move(call_id);
  data.name = "read_file";
  data.args = Json::object({{"path", "a.txt"}});
  data.status = status;
  data.output = std::move(output);
  return AgentStreamEvent::make<T::ToolCall>(std::move(data));
}

class RelayTest : public conversation_testing::ConversationTest {
 protected:
  static constexpr const char* kConversation = "c-relay";
  static constexpr const char* kMsgId = "m0000001";
  static constexpr const char* kTurn = "turn_00000001";

  void SetUp() override {
    // The base runs first because the next two lines use its storage and state.
    ConversationTest::SetUp();
    store_conversation(kConversation);
    bus_rx.emplace(state->events().subscribe());
  }

  // `msg_id`: the reply's id; message ids are unique across conversations.
  conv::StreamRelay relay(std::shared_ptr<conv::ICronService> cron = nullptr,
                          const std::string& conversation = kConversation, const std::string& msg_id = kMsgId) {
    // Without the runtime state and the persistence coordinator the relay still stores rows but
    // announces nothing on the bus. For another conversation, store it first and pass a message id
    // of its own.
    return conv::StreamRelay(conversation, msg_id, kTurn, service->conversation_repo(), ws_out,
                             std::move(cron))
        .with_runtime_state(state)
        .with_persistence(conv::RuntimePersistenceCoordinator(state));
  }

  // Publishes `events` on a fresh agent broadcast, then relays them.
  conv::RelayOutcome relay_events(const std::vector<AgentStreamEvent>& events, conv::StreamRelay r) {
    // All events are queued before the relay runs, so the list must fit the 256 slots of `agent`;
    // a longer one would make this receiver lag. Larger scripts use a broadcast of their own.
    auto rx = agent.subscribe();
    for (const auto& e : events) agent.send(e);
    return run(conv::StreamRelay::consume_with_send_error(std::move(r), std::move(rx), std::nullopt));
  }
  conv::RelayOutcome relay_events(const std::vector<AgentStreamEvent>& events) {
    return relay_events(events, relay());
  }

  // The relay started on the runtime; its outcome once it returns.
  std::future<conv::RelayOutcome> start(conv::StreamRelay r, mirbex::ai_agent::EventReceiver rx,
                                        std::optional<conv::SendErrorReceiver> send_error = std::nullopt) {
    // An exception from the relay is kept in the future and rethrown by get(). Callers use
    // wait_for first, so a relay that hangs fails the test instead of blocking it.
    return boost::asio::co_spawn(
        rt.executor(),
        conv::StreamRelay::consume_with_send_error(std::move(r), std::move(rx), std::move(send_error)),
        boost::asio::use_future);
  }

  // Returns everything seen since SetUp, not just what is new. That lets a test ask bus_of() for
  // upserts and then for deltas; without the accumulated list the second call would find the bus
  // already drained.
  std::vector<conv::ConversationEvent> bus_events() {
    while (auto next = bus_rx->try_recv()) {
      // An item that holds no event is passed over and draining goes on.
      if (next->has_value()) seen_bus.push_back((*next)->event);
    }
    return seen_bus;
  }
  template <class E>
  std::vector<E> bus_of() {
    std::vector<E> out;
    for (const auto& e : bus_events()) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  std::vector<mirbex::db::MessageRow> rows(const std::string& conversation = kConversation) {
    auto page = run(service->conversation_repo()->get_messages(conversation, 1, 500, false));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is reported
    // here and an empty list is returned.
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->items : std::vector<mirbex::db::MessageRow>{};
  }
  // Looks at "c-relay" alone; tests with other conversations filter rows(id) themselves.
  std::vector<mirbex::db::MessageRow> rows_of_type(std::string_view type) {
    std::vector<mirbex::db::MessageRow> out;
    for (auto& r : rows()) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  // Counts every insert and update of a text row, by kind, in a table
  // text_row_writes (kind TEXT).
  void count_text_row_writes() {
    // A failed ASSERT leaves this helper but not the test, so callers check HasFatalFailure()
    // afterwards. Call it before the relay starts, or earlier writes go uncounted.
    ASSERT_TRUE(db->execute("CREATE TABLE text_row_writes (kind TEXT)"));
    for (const char* kind : {"INSERT", "UPDATE"}) {
      // The trigger's insert belongs to the transaction of the write that fired it, so a write
      // rolled back is not counted.
      ASSERT_TRUE(db->execute(std::string("CREATE TRIGGER count_text_") + kind + " AFTER " + kind +
                              " ON messages WHEN NEW.type = 'text' BEGIN INSERT INTO text_row_writes VALUES ('" +
                              kind + "'); END"));
    }
  }

  // Sends `count` text deltas "<prefix>0", "<prefix>1", ... to the agent's
  // broadcast; the text they make together.
  std::string send_numbered_texts(const std::string& prefix, int count) {
    // With prefix "w" and count 3 it sends "w0", "w1", "w2" and returns "w0w1w2", which is what
    // the stored row should hold.
    std::string sent;
    for (int i = 0; i < count; ++i) {
      const std::string piece = prefix + std::to_string(i);
      agent.send(text(piece));
      sent += piece;
    }
    return sent;
  }

  std::shared_ptr<Recorder> ws_out = std::make_shared<Recorder>();
  mirbex::ai_agent::EventBroadcast agent{256};
  // Optional because the receiver can be taken only once `state` is ready, in SetUp.
  std::optional<conv::ConversationEvents::Receiver> bus_rx;
  std::vector<conv::ConversationEvent> seen_bus;
};

}  // namespace relay_testing
