#pragma once
// Sending over a real SQLite file: the service with every collaborator of
// creation installed, the send route on a loopback server behind the
// authentication layer in local mode (every request is the system user's),
// a receiver on the conversation event bus, and readers of what a send
// stored.

#include <string>
#include <vector>

#include "create_fixture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/send.hpp"

namespace conversation_testing {

class SendTest : public CreateTest {
 protected:
  static constexpr const char* kUser = "system_default_user";

  void SetUp() override {
    CreateTest::SetUp();
    if (HasFatalFailure()) return;
    bus_events = state->events().subscribe();
  }

  void serve_send() {
    serve(mirbex::conversation::send_routes);
  }

  // A stored conversation with this extra text.
  void store_with_extra(const std::string& id, const std::string& type, const std::string& extra,
                        const std::string& user_id = kUser) {
    store_conversation(id, user_id, type);
    sql("UPDATE conversations SET extra = '" + extra + "' WHERE id = '" + id + "'");
  }

  mirbex::http::testing::Reply send(const std::string& id, const std::string& body) {
    return request("POST", "/api/conversations/" + id + "/messages", body);
  }

  // The stored messages of a conversation, oldest first.
  std::vector<mirbex::db::MessageRow> messages(const std::string& id) {
    auto page = run(service->conversation_repo()->get_messages(id, 1, 100, false));
    if (!page) {
      ADD_FAILURE() << page.error().to_string();
      return {};
    }
    return page->items;
  }

  // The conversation events published so far, in order.
  std::vector<mirbex::conversation::Published> bus_seen() {
    for (;;) {
      std::optional<std::expected<mirbex::conversation::Published, mirbex::common::async::RecvError>> next =
          bus_events.try_recv();
      if (!next.has_value()) break;
      const auto& item = *next;
      if (item.has_value()) published.push_back(*item);
    }
    return published;
  }
  // The names of those events of one conversation, in order.
  std::vector<std::string> bus_kinds(const std::string& id) {
    static const char* const names[] = {"MessageUpserted", "MessageHidden",   "LiveTextDelta",
                                        "TurnEnded",       "ApprovalPending", "ApprovalRemoved",
                                        "Changed",         "Deleted",         "Lost"};
    std::vector<std::string> out;
    for (const auto& p : bus_seen()) {
      if (p.conversation_id == id) out.emplace_back(names[p.event.index()]);
    }
    return out;
  }
  // Waits until a TurnEnded of the conversation was published; its outcome.
  std::optional<mirbex::conversation::TurnOutcome> turn_ended(const std::string& id) {
    std::optional<mirbex::conversation::TurnOutcome> outcome;
    mirbex::common::testing::wait_until([&] {
      for (const auto& p : bus_seen()) {
        if (p.conversation_id != id) continue;
        if (const auto* ended = std::get_if<mirbex::conversation::event::TurnEnded>(&p.event)) {
          outcome = ended->outcome;
          return true;
        }
      }
      return false;
    });
    return outcome;
  }

  // The row's running turn id, read back (empty when none).
  std::string running_turn(const std::string& id) {
    auto value = database().query_scalar<std::string>(
        "SELECT COALESCE(running_turn_id, '') FROM conversations WHERE id = ?", id);
    if (!value) {
      ADD_FAILURE() << value.error().to_string();
      return {};
    }
    const std::optional<std::string> found = *value;
    return found.value_or(std::string());
  }

  mirbex::conversation::ConversationEvents::Receiver bus_events;
  std::vector<mirbex::conversation::Published> published;
};

}  // namespace conversation_testing
