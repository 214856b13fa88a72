#pragma once
// Team messages shown in the conversation of the agent they are addressed
// to: one stored text row per message, unless the visibility policy hides
// it or it was projected before (same dedupe key), announced to clients.
//
// Agent messages (mirrored from the mailbox before a turn) are left-side
// rows carrying the sender, deduplicated by their mailbox id, and announced
// with "team.teammateMessage" after the store's "message.stream". The user's
// own text is a right-side row, freed of system notes, under a new id.
//
// A message with a dedupe key is stored through the store's check-and-insert,
// one step: of two projections of one message at the same moment one stores
// and announces it, the other finds it already projected.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/db/models/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/error.hpp"

namespace mirbex::team {

// Where projected rows are stored; the application implements it over the
// conversation store.
class TeamProjectionMessageStore {
 public:
  virtual ~TeamProjectionMessageStore() = default;
  // A new unique message id.
  virtual std::string mint_message_id() = 0;
  // The row of that conversation with that msg_id and type, if stored.
  virtual boost::asio::awaitable<TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string type) = 0;
  // Stores the row and announces it as "message.stream" to the clients of
  // `owner_id` (every client when none).
  virtual boost::asio::awaitable<TeamResult<void>> insert_projected_message(
      const db::MessageRow& row, std::optional<std::string> owner_id) = 0;
  // insert_projected_message unless the row's conversation already holds a
  // row of the same msg_id and type: that row then, nothing stored or
  // announced; none when the row was stored. The check and the insert are
  // one step, so concurrent calls with one message store it once.
  virtual boost::asio::awaitable<TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow& row, std::optional<std::string> owner_id) = 0;
};

struct TeamProjectionUser {};
struct TeamProjectionAgent {
  std::string from_slot_id;
  std::string from_name;
  std::optional<std::string> sender_backend;
  std::optional<std::string> sender_conversation_id;
};
using TeamProjectionSource = std::variant<TeamProjectionUser, TeamProjectionAgent>;

struct TeamProjectionRequest {
  std::string team_id;
  std::string slot_id;          // target slot
  std::string conversation_id;  // target conversation
  std::string text;
  std::vector<std::string> files;  // carried, not written into the row
  TeamProjectionSource source;
  std::optional<std::string> dedupe_key;  // the row's message id and the duplicate check's key
  bool user_message_visible = false;
  bool agent_message_visible = false;
  bool hidden = false;
  bool strip_system_notes = false;

  // The user's own text: visible, not hidden, system notes stripped.
  static TeamProjectionRequest user_visible(std::string team_id, std::string slot_id,
                                            std::string conversation_id, std::string text,
                                            std::vector<std::string> files);
};

struct ProjectedInserted {
  std::string message_id;
};
struct ProjectedAlreadyProjected {
  std::string message_id;
};
struct ProjectedSkipped {};
using ProjectedTeamMessage = std::variant<ProjectedInserted, ProjectedAlreadyProjected, ProjectedSkipped>;

class TeamMessageProjection {
 public:
  // `owner_id`: the team's owner, whose clients get the events.
  TeamMessageProjection(std::shared_ptr<TeamProjectionMessageStore> store,
                        std::shared_ptr<realtime::EventBroadcaster> events,
                        std::optional<std::string> owner_id = std::nullopt);

  boost::asio::awaitable<TeamResult<ProjectedTeamMessage>> project(TeamProjectionRequest request);

  static TeamResult<db::MessageRow> build_message_row(const TeamProjectionRequest& request,
                                                      std::string message_id, std::int64_t created_at);

 private:
  std::shared_ptr<TeamProjectionMessageStore> store_;
  std::shared_ptr<realtime::EventBroadcaster> events_;
  std::optional<std::string> owner_id_;
};

namespace visibility {
// Removes every "[SYSTEM NOTE: ...]" (up to its first "]"; an unclosed note
// stays), and the line break after a note that stood on a line of its own;
// the result is trimmed of white space.
std::string strip_system_notes(std::string_view text);
}  // namespace visibility

}  // namespace mirbex::team
