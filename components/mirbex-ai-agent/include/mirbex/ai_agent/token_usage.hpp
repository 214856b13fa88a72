#pragma once
// TokenUsageRecorder: writes the token counts of one built-in engine turn as
// a row of the token usage ledger without holding up the turn. Each write is
// a task of the recorder's group (shared by its copies) on the given
// executor; a failed write is logged and lost. The end of the last copy (its
// engine agent's end) cancels the writes still waiting to be handed to the
// database.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::ai_agent {

class TokenUsageRecorder {
 public:
  TokenUsageRecorder(boost::asio::any_io_executor executor,
                     std::shared_ptr<const db::ITokenUsageRepository> repo, std::string conversation_id,
                     std::string provider_id, std::string provider_name, std::string model);

  // Returns at once; the row is written later.
  void spawn_record(std::uint64_t input_tokens, std::uint64_t output_tokens,
                    std::uint64_t cache_creation_tokens, std::uint64_t cache_read_tokens) const;

 private:
  std::shared_ptr<common::async::TaskGroup> writes_;
  std::shared_ptr<const db::ITokenUsageRepository> repo_;
  std::string conversation_id_;
  std::string provider_id_;
  std::string provider_name_;
  std::string model_;
};

}  // namespace mirbex::ai_agent
