#pragma once
// The scheduled-job service as the conversation component sees it: the
// service that creates, updates, lists and deletes jobs from the commands in
// an agent's reply. The stream relay calls it; the conversation service only
// keeps a handle to it in a shared slot.
//
// Every failure of the service comes back as a result with `success` false
// and the reason in `message`; nothing is raised past the port. The
// conversation id is always the one whose reply held the command.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace mirbex::conversation {

// A value the agent did not give is the empty text.
struct CronCreateParams {
  std::string name;
  std::string schedule;
  std::string schedule_description;
  std::string message;
  bool operator==(const CronCreateParams&) const = default;
};

struct CronUpdateParams {
  std::string job_id;
  std::string name;
  std::string schedule;
  std::string schedule_description;
  std::string message;
  bool operator==(const CronUpdateParams&) const = default;
};

struct CronCommandResult {
  bool success = false;
  std::string message;  // written for the agent
  // A create or update refused because the conversation holds the most
  // confirmation cards it may; the user is told (report_refused_cards).
  bool refused = false;
  bool operator==(const CronCommandResult&) const = default;
};

class ICronService {
 public:
  virtual ~ICronService() = default;
  virtual boost::asio::awaitable<CronCommandResult> create_job(std::string conversation_id,
                                                               const CronCreateParams& params) = 0;
  virtual boost::asio::awaitable<CronCommandResult> update_job(std::string conversation_id,
                                                               const CronUpdateParams& params) = 0;
  virtual boost::asio::awaitable<CronCommandResult> list_jobs(std::string conversation_id) = 0;
  virtual boost::asio::awaitable<CronCommandResult> delete_job(std::string conversation_id,
                                                               std::string job_id) = 0;
  // `count` create and update commands of one reply were refused by the
  // card limits: tells the user once (a tip in the conversation). The
  // default tells nobody.
  virtual boost::asio::awaitable<void> report_refused_cards(std::string conversation_id, std::size_t count);
};

// One turn's owned port over the shared service handle: each operation is
// the wrapped service's, result unchanged.
class SharedCronService final : public ICronService {
 public:
  explicit SharedCronService(std::shared_ptr<ICronService> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<CronCommandResult> create_job(std::string conversation_id,
                                                       const CronCreateParams& params) override;
  boost::asio::awaitable<CronCommandResult> update_job(std::string conversation_id,
                                                       const CronUpdateParams& params) override;
  boost::asio::awaitable<CronCommandResult> list_jobs(std::string conversation_id) override;
  boost::asio::awaitable<CronCommandResult> delete_job(std::string conversation_id,
                                                       std::string job_id) override;
  boost::asio::awaitable<void> report_refused_cards(std::string conversation_id, std::size_t count) override;

 private:
  std::shared_ptr<ICronService> inner_;
};

}  // namespace mirbex::conversation
