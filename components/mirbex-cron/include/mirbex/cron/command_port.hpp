#pragma once
// The scheduled-job port of the stream relay, over the one cron service: an
// agent's create and update commands park confirmation cards (none past the
// conversation's card limit: refused, and the user is told), list and
// delete act at once. Every failure comes back as the agent's answer.

#include <memory>

#include "mirbex/conversation/cron_port.hpp"

namespace mirbex::cron {

class CronService;

class CronCommandPort final : public conversation::ICronService {
 public:
  explicit CronCommandPort(std::shared_ptr<CronService> service);

  boost::asio::awaitable<conversation::CronCommandResult> create_job(
      std::string conversation_id, const conversation::CronCreateParams& params) override;
  boost::asio::awaitable<conversation::CronCommandResult> update_job(
      std::string conversation_id, const conversation::CronUpdateParams& params) override;
  boost::asio::awaitable<conversation::CronCommandResult> list_jobs(std::string conversation_id) override;
  boost::asio::awaitable<conversation::CronCommandResult> delete_job(std::string conversation_id,
                                                                     std::string job_id) override;
  boost::asio::awaitable<void> report_refused_cards(std::string conversation_id, std::size_t count) override;

 private:
  std::shared_ptr<CronService> service_;
};

}  // namespace mirbex::cron
