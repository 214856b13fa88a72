#pragma once
// The durable message queue of a team: every message is one mailbox row
// addressed to one slot, so nothing addressed to an agent is lost while its
// turn is not running or the server restarts. The mailbox only stores and
// reads; waking the addressee is the caller's business.
//
// It holds the repository handle and nothing else (no lock, no cache), so
// one instance serves every task of a team session. Reading and marking are
// separate calls: a message written between a peek and the mark that
// follows it stays unread, since only the peeked ids are marked.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/repository/team.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::team {

class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<const db::ITeamRepository> repository);

  boost::asio::awaitable<TeamResult<MailboxMessage>> write(std::string team_id, std::string to_agent_id,
                                                           std::string from_agent_id, MailboxMessageType type,
                                                           std::string content,
                                                           std::optional<std::string> summary);
  // An empty or absent list stores no files.
  boost::asio::awaitable<TeamResult<MailboxMessage>> write_with_files(
      std::string team_id, std::string to_agent_id, std::string from_agent_id, MailboxMessageType type,
      std::string content, std::optional<std::string> summary, std::optional<std::vector<std::string>> files);
  // The slot's unread messages, oldest first; marks nothing. A row of an
  // unknown type is left out with a warning naming it.
  boost::asio::awaitable<TeamResult<std::vector<MailboxMessage>>> peek_unread(std::string team_id,
                                                                              std::string agent_id);
  // How many unread messages the slot has.
  boost::asio::awaitable<TeamResult<std::size_t>> count_unread(std::string team_id, std::string agent_id);
  // No ids: returns at once without touching the database.
  boost::asio::awaitable<TeamResult<void>> mark_read_batch(std::vector<std::string> ids);
  // Marks every unread message of these slots read; the number marked.
  boost::asio::awaitable<TeamResult<std::size_t>> mark_all_unread_for_agents_read(
      std::string team_id, std::vector<std::string> agent_ids);

  const std::shared_ptr<const db::ITeamRepository>& repository() const { return repository_; }

 private:
  std::shared_ptr<const db::ITeamRepository> repository_;
};

}  // namespace mirbex::team
