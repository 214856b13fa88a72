#pragma once
// A phone's send in two steps. The claim (SessionPort::claim_send) checks the
// conversation, claims its turn and builds the user message in memory; the
// phone's answer is the receipt. The commit stores the message together with
// the request's idempotency record in one transaction, answered with the
// receipt, and then starts the turn. A commit reported as failed asks the
// idempotency table whether the record was stored after all before it
// answers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/repository/tunnel_idem.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/rpc/commit.hpp"

namespace mirbex::conversation {
class IRemoteConversationActions;
}
namespace mirbex::db {
class ITunnelRepository;
}

namespace mirbex::app::tunnel_adapters {

class TunnelAdapters;

// The request's row in the idempotency table, as a commit settles it.
class SettleTarget {
 public:
  virtual ~SettleTarget() = default;
  // The row that records `answer` as the request's answer ({"r": answer}).
  virtual db::TunnelIdemSettle row(const Json& answer) const = 0;
  // Whether the request's record is stored as done under this claim.
  virtual boost::asio::awaitable<std::expected<bool, db::DbError>> is_record() const = 0;
  // Tells the call that its answer is stored already.
  virtual void mark_settled() const = 0;
};

class RequestRecord final : public SettleTarget {
 public:
  RequestRecord(mirbex::tunnel::rpc::Commit commit, std::shared_ptr<const db::ITunnelRepository> repo)
      : commit_(std::move(commit)), repo_(std::move(repo)) {}
  db::TunnelIdemSettle row(const Json& answer) const override;
  boost::asio::awaitable<std::expected<bool, db::DbError>> is_record() const override;
  void mark_settled() const override { commit_.mark_settled(); }

 private:
  mirbex::tunnel::rpc::Commit commit_;
  std::shared_ptr<const db::ITunnelRepository> repo_;
};

// A send claimed and not yet committed. It owns the prepared send, and with
// it the conversation's turn claim: dropped while it still holds it, the send
// is given up (the claim released, clients told the conversation changed).
class ClaimedSend {
 public:
  // `executor`: where a send given up while a stop of its turn was pending
  // records the turn's end (none: the end is not recorded).
  ClaimedSend(conversation::PreparedSend prepared, std::string message_id, std::string turn_id,
              std::shared_ptr<const conversation::IRemoteConversationActions> service,
              std::optional<boost::asio::any_io_executor> executor = std::nullopt);
  // The moved-from claim holds nothing (and gives nothing up when dropped).
  ClaimedSend(ClaimedSend&& other) noexcept
      : prepared_(std::move(other.prepared_)),
        message_id_(std::move(other.message_id_)),
        turn_id_(std::move(other.turn_id_)),
        service_(std::move(other.service_)),
        executor_(std::move(other.executor_)) {
    other.prepared_.reset();
  }
  ClaimedSend& operator=(ClaimedSend&&) noexcept = delete;
  ClaimedSend(const ClaimedSend&) = delete;
  ~ClaimedSend();

  std::optional<conversation::PreparedSend> take() {
    auto out = std::move(prepared_);
    prepared_.reset();
    return out;
  }
  // {"message_id", "turn_id"}.
  Json receipt_json() const;
  const std::string& message_id() const { return message_id_; }
  const std::string& turn_id() const { return turn_id_; }

 private:
  std::optional<conversation::PreparedSend> prepared_;
  std::string message_id_;
  std::string turn_id_;
  std::shared_ptr<const conversation::IRemoteConversationActions> service_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// The commit of a claimed send (run inside the call's commit section).
// Success once the message and its record are stored, whatever the turn's
// start does; BusyRetry while a stop of the turn was pending (nothing
// stored); Internal when the record was lost or the store failed and the
// record is not found done. `target` must outlive the call.
boost::asio::awaitable<mirbex::tunnel::remote::PortResult<mirbex::tunnel::remote::Done>> commit_send(
    std::shared_ptr<const TunnelAdapters> adapters, ClaimedSend claimed, const SettleTarget& target);

}  // namespace mirbex::app::tunnel_adapters
