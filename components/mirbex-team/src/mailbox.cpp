/*
 * Stores messages between the agents of a team and reads them back, keeping no state beyond the
 * repository handle. Writing builds a database row and returns the message read back from that
 * same row; reading turns stored rows into messages and leaves them unread. Marking is a separate
 * step that works on message ids, so a caller peeks first and marks afterwards. Repository
 * failures come back as TeamError values.
 */
#include "mirbex/team/mailbox.hpp"

#include "log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"

namespace mirbex::team {

namespace asio = boost::asio;

Mailbox::Mailbox(std::shared_ptr<const db::ITeamRepository> repository)
    : repository_(std::move(repository)) {}

asio::awaitable<TeamResult<MailboxMessage>> Mailbox::write(std::string team_id, std::string to_agent_id,
                                                           std::string from_agent_id, MailboxMessageType type,
                                                           std::string content,
                                                           std::optional<std::string> summary) {
  co_return co_await write_with_files(std::move(team_id), std::move(to_agent_id), std::move(from_agent_id),
                                      type, std::move(content), std::move(summary), std::nullopt);
}

asio::awaitable<TeamResult<MailboxMessage>> Mailbox::write_with_files(
    std::string team_id, std::string to_agent_id, std::string from_agent_id, MailboxMessageType type,
    std::string content, std::optional<std::string> summary, std::optional<std::vector<std::string>> files) {
  db::MailboxMessageRow row;
  // An absent list and an empty one are stored alike: the row's files stay unset.
  if (files && !files->empty()) row.files = common::record::write_text(*files);
  row.id = common::generate_id();
  row.team_id = std::move(team_id);
  row.to_agent_id = std::move(to_agent_id);
  row.from_agent_id = std::move(from_agent_id);
  row.type = std::string(to_string(type));
  row.content = std::move(content);
  row.summary = std::move(summary);
  row.read = false;
  row.created_at = common::now_ms();
  // The row is passed without a move because the log entry and the returned message are still made
  // from it.
  auto written = co_await repository_->write_message(row);
  if (!written) co_return std::unexpected(TeamError(std::move(written.error())));
  common::log_event(*mailbox_logger(), spdlog::level::debug, "mailbox message written",
                    {{"team_id", row.team_id},
                     {"to", row.to_agent_id},
                     {"from", row.from_agent_id},
                     {"msg_type", row.type}});
  // The row was made here with a known type, so it always reads back.
  co_return MailboxMessage::from_row(row).value();
}

asio::awaitable<TeamResult<std::vector<MailboxMessage>>> Mailbox::peek_unread(std::string team_id,
                                                                              std::string agent_id) {
  auto rows = co_await repository_->peek_unread(team_id, agent_id);
  if (!rows) co_return std::unexpected(TeamError(std::move(rows.error())));
  common::log_event(*mailbox_logger(), spdlog::level::debug, "mailbox peek_unread",
                    {{"team_id", team_id}, {"agent_id", agent_id}, {"count", rows->size()}});
  std::vector<MailboxMessage> messages;
  messages.reserve(rows->size());
  // A row whose type can't be read is skipped with a warning instead of failing the whole read.
  // With three rows, one of them unknown, the log above says 3 and the caller gets 2.
  for (const auto& row : *rows) {
    if (auto message = MailboxMessage::from_row(row)) {
      messages.push_back(std::move(*message));
    } else {
      common::log_event(*mailbox_logger(), spdlog::level::warn, "mailbox row of an unknown type left out",
                        {{"team_id", team_id}, {"message_id", row.id}, {"type", row.type}});
    }
  }
  co_return messages;
}

asio::awaitable<TeamResult<std::size_t>> Mailbox::count_unread(std::string team_id, std::string agent_id) {
  auto count = co_await repository_->count_unread(std::move(team_id), std::move(agent_id));
  if (!count) co_return std::unexpected(TeamError(std::move(count.error())));
  // The clamp comes before the cast: a count of -1 would otherwise turn into a huge unsigned
  // number.
  co_return static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
}

asio::awaitable<TeamResult<void>> Mailbox::mark_read_batch(std::vector<std::string> ids) {
  // With nothing to mark, this succeeds without touching the repository.
  if (ids.empty()) co_return TeamResult<void>{};
  auto marked = co_await repository_->mark_read_batch(std::move(ids));
  if (!marked) co_return std::unexpected(TeamError(std::move(marked.error())));
  co_return TeamResult<void>{};
}

// Collects the ids of all agents before marking any, so a failed peek for one agent leaves every
// message as it was. Only collected ids are marked: a message that arrives after its agent's peek
// stays unread, and so does a row that peek_unread left out.
asio::awaitable<TeamResult<std::size_t>> Mailbox::mark_all_unread_for_agents_read(
    std::string team_id, std::vector<std::string> agent_ids) {
  std::vector<std::string> ids;
  for (auto& agent_id : agent_ids) {
    auto unread = co_await peek_unread(team_id, std::move(agent_id));
    if (!unread) co_return std::unexpected(std::move(unread.error()));
    for (auto& message : *unread) ids.push_back(std::move(message.id));
  }
  // Taken before the ids are moved into the call below.
  const std::size_t count = ids.size();
  if (!ids.empty()) {
    auto marked = co_await mark_read_batch(std::move(ids));
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  co_return count;
}

}  // namespace mirbex::team
