#pragma once
// TokenUsageRecorder: writes the token counts of built-in engine turns as
// rows of the token usage ledger without holding up the turns. The server
// keeps one; each engine agent writes through an AgentTokenUsage naming its
// conversation, provider and model. Each write is a task of the recorder's
// group on its executor; a failed write is logged and lost.
//
// stop() lets the writes under way end (at most `limit`) and then ends the
// group, so a graceful stop loses no row that was handed over; a write still
// running at the limit is cancelled and given half a second more to end
// (logged by the group when it does not). A
// row handed over after the stop is not written (logged). Destroying the
// recorder cancels what still runs without waiting.
//
// Thread-safe: spawn_record and stop may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mirbex/db/repository/agent.hpp"

namespace mirbex::ai_agent {

class TokenUsageRecorder {
 public:
  TokenUsageRecorder(boost::asio::any_io_executor executor,
                     std::shared_ptr<const db::ITokenUsageRepository> repo);
  ~TokenUsageRecorder();
  TokenUsageRecorder(const TokenUsageRecorder&) = delete;
  TokenUsageRecorder& operator=(const TokenUsageRecorder&) = delete;

  // Returns at once; the row is written later.
  void spawn_record(db::InsertTokenUsageParams row) const;
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The rows of one engine agent, written through the server's recorder.
class AgentTokenUsage {
 public:
  AgentTokenUsage(std::shared_ptr<const TokenUsageRecorder> recorder, std::string conversation_id,
                  std::string provider_id, std::string provider_name, std::string model);

  // Returns at once; the row is written later.
  void spawn_record(std::uint64_t input_tokens, std::uint64_t output_tokens,
                    std::uint64_t cache_creation_tokens, std::uint64_t cache_read_tokens) const;

 private:
  std::shared_ptr<const TokenUsageRecorder> recorder_;
  std::string conversation_id_;
  std::string provider_id_;
  std::string provider_name_;
  std::string model_;
};

}  // namespace mirbex::ai_agent
