/*
 * Serves the team ports from maps and lists in memory, with the state left public so that a test
 * can fill it, switch on a failure and read back what was asked. Creating, adopting and patching a
 * conversation write its extra settings, and the binding lookup reads the team, slot and role from
 * those same settings. Locks are held to the end of a coroutine's body, which is sound only
 * because no body awaits anything while it holds one.
 */
#pragma once
// Fakes of the application's team ports for the service, route and guide
// tests: conversations kept in memory, their team bindings, and the turns
// that were cancelled.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/ports.hpp"
#include "mirbex/team/provisioning.hpp"
#include "team_bound.hpp"

namespace mirbex::team::testing {

// Conversations by id with their owner, extra settings and whether they
// come from a chat channel.
class FakeConversations final : public TeamConversationProvisioningPort, public TeamConversationLookupPort {
 public:
  struct Conversation {
    std::string user_id;
    // The team binding lives here under the keys "teamId", "slot_id" and "role"; there is no
    // separate table for it.
    Json extra = Json::object();
    bool relayed = false;
  };

  // An id already present is replaced whole, settings included. Neither the call list nor the
  // creation counter changes.
  void add(std::string id, std::string user_id, Json extra = Json::object(), bool relayed = false) {
    std::lock_guard lock(mutex);
    conversations[std::move(id)] = {std::move(user_id), std::move(extra), relayed};
  }
  // Returns a copy, so the caller can read it after the lock is released and later changes do not
  // show in it.
  std::optional<Conversation> get(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = conversations.find(id);
    if (it == conversations.end()) return std::nullopt;
    return it->second;
  }

  boost::asio::awaitable<TeamResult<SlotConversation>> create_team_conversation(
      TeamConversationCreateRequest request) override {
    std::lock_guard lock(mutex);
    // Checked before an id is made, so a refused creation leaves the counter and the map as they
    // were.
    if (fail_create_named == request.name)
      co_return std::unexpected(TeamError::invalid_request("failed to create conversation: boom"));
    // Ids follow the order of creation: the first is "conv-1", the second "conv-2".
    const std::string id = "conv-" + std::to_string(++created);
    conversations[id] = {request.user_id, request.extra, false};
    co_return SlotConversation{id, std::nullopt, false};
  }
  boost::asio::awaitable<TeamResult<void>> adopt_team_conversation(
      TeamConversationAdoptRequest request) override {
    std::lock_guard lock(mutex);
    auto it = conversations.find(request.conversation_id);
    // A conversation of another user gives the same error as a missing one.
    if (it == conversations.end() || it->second.user_id != request.user_id)
      co_return std::unexpected(
          TeamError::invalid_request("conversation not found: " + request.conversation_id));
    // Merges at the top level only: {"a":1,"b":2} updated with {"b":3} becomes {"a":1,"b":3},
    // while a nested object is replaced whole.
    it->second.extra.update(request.extra);
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                                Json patch) override {
    std::lock_guard lock(mutex);
    // Noted before the lookup, so a patch of a missing conversation is listed too.
    calls.push_back("patch " + conversation_id);
    auto it = conversations.find(conversation_id);
    if (it == conversations.end()) co_return std::unexpected(TeamError::invalid_request("gone"));
    it->second.extra.update(patch);
    co_return TeamResult<void>{};
  }
  // Succeeds without looking at the conversation and leaves no trace in the call list.
  boost::asio::awaitable<TeamResult<void>> warmup_agent_process(
      std::string, std::string, std::shared_ptr<ai_agent::IWorkerTaskManager>) override {
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> delete_team_conversation(std::string user_id,
                                                                    std::string conversation_id) override {
    std::lock_guard lock(mutex);
    // Listed even when the owner check below refuses the deletion, so an entry shows an attempt
    // and not a success.
    calls.push_back("delete " + conversation_id);
    auto it = conversations.find(conversation_id);
    if (it == conversations.end() || it->second.user_id != user_id)
      co_return std::unexpected(TeamError::invalid_request("conversation not found: " + conversation_id));
    conversations.erase(it);
    co_return TeamResult<void>{};
  }
  // Has the same effect as a deletion but its own text in the call list, which lets a test tell
  // the two apart. The last argument is not used.
  boost::asio::awaitable<TeamResult<void>> take_back_team_conversation(std::string user_id,
                                                                       std::string conversation_id,
                                                                       std::optional<std::string>) override {
    std::lock_guard lock(mutex);
    calls.push_back("take back " + conversation_id);
    auto it = conversations.find(conversation_id);
    if (it == conversations.end() || it->second.user_id != user_id)
      co_return std::unexpected(TeamError::invalid_request("conversation not found: " + conversation_id));
    conversations.erase(it);
    co_return TeamResult<void>{};
  }
  // Only the call is kept: the settings stay unchanged and an unknown id succeeds as well.
  boost::asio::awaitable<TeamResult<void>> clear_acp_runtime_mode(std::string conversation_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("clear " + conversation_id);
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<std::vector<TeamBoundConversation>>> list_team_bound_conversations(
      std::optional<std::string> team_id) override {
    std::lock_guard lock(mutex);
    co_return bound_in(conversations, team_id);
  }
  boost::asio::awaitable<TeamResult<bool>> conversation_holds_messages(std::string conversation_id) override {
    std::lock_guard lock(mutex);
    // Answered from a set that the test fills itself; it is not tied to the conversations held
    // above.
    co_return with_messages.contains(conversation_id);
  }

  boost::asio::awaitable<TeamResult<std::optional<TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id) override {
    std::lock_guard lock(mutex);
    // A failing store is an error, whereas an unknown conversation below is a success with an
    // empty result. Callers have to tell the two apart.
    if (fail_lookup) co_return std::unexpected(TeamError(db::DbError::init("store closed")));
    auto it = conversations.find(conversation_id);
    if (it == conversations.end()) co_return std::optional<TeamConversationBindingLookup>();
    TeamConversationBindingLookup lookup;
    // A key that is missing, not a string or empty counts as not set, so a conversation outside
    // any team still gives a lookup, with its team fields empty.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto member = it->second.extra.find(key);
      if (member == it->second.extra.end() || !member->is_string() || member->get<std::string>().empty())
        return std::nullopt;
      return member->get<std::string>();
    };
    lookup.team_id = text_of("teamId");
    lookup.slot_id = text_of("slot_id");
    lookup.role = text_of("role");
    lookup.conversation_id = conversation_id;
    lookup.user_id = it->second.user_id;
    lookup.relayed_chat = it->second.relayed;
    co_return lookup;
  }

  // Also to be taken by a test that reads the members below while calls may still be running.
  std::mutex mutex;
  std::map<std::string, Conversation> conversations;
  std::set<std::string> with_messages;
  std::vector<std::string> calls;
  int created = 0;
  // The name of the one conversation whose creation is to fail; others are still created.
  std::string fail_create_named;
  bool fail_lookup = false;
};

// Keeps the messages shown in agent conversations.
class ShownMessages final : public TeamProjectionMessageStore {
 public:
  // Gives "m1", "m2" and so on, so a test can predict the ids.
  std::string mint_message_id() override { return "m" + std::to_string(++minted); }
  // Finds nothing whatever has been stored, so each message looks new to the caller.
  boost::asio::awaitable<TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string, std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<TeamResult<void>> insert_projected_message(const db::MessageRow& row,
                                                                    std::optional<std::string>) override {
    std::lock_guard lock(mutex);
    rows.push_back(row);
    co_return TeamResult<void>{};
  }
  // Stores the row without comparing it to earlier ones: the same row given twice is kept twice.
  boost::asio::awaitable<TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow& row, std::optional<std::string>) override {
    std::lock_guard lock(mutex);
    rows.push_back(row);
    co_return std::nullopt;
  }
  std::mutex mutex;
  std::vector<db::MessageRow> rows;
  int minted = 0;
};

// Keeps the turns it is asked to cancel.
class CancelRecorder final : public AgentTurnCancellationPort {
 public:
  boost::asio::awaitable<std::expected<void, AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) override {
    std::lock_guard lock(mutex);
    // Written as user, conversation and turn with spaces between, such as "u1 conv-1 turn-1". It
    // comes before the failure check, so a cancel that fails is listed too.
    cancelled.push_back(user_id + " " + conversation_id + " " + turn_id);
    if (fail) co_return std::unexpected(AgentTurnExecutionError::failed("agent gone"));
    co_return std::expected<void, AgentTurnExecutionError>{};
  }
  std::mutex mutex;
  std::vector<std::string> cancelled;
  // While set, each cancel returns an error after it has been recorded.
  bool fail = false;
};

}  // namespace mirbex::team::testing
