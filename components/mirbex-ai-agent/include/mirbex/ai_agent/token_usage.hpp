#pragma once
// TokenUsageRecorder: writes the token counts of one built-in engine turn as
// a row of the token usage ledger without holding up the turn. Each write is
// a task of its own on the given executor; a failed write is logged and lost.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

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
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const db::ITokenUsageRepository> repo_;
  std::string conversation_id_;
  std::string provider_id_;
  std::string provider_name_;
  std::string model_;
};

}  // namespace mirbex::ai_agent
