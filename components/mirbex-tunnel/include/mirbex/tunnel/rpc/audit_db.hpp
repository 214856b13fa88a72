#pragma once
// The audit trail of the running server, in the table tunnel_audit.
// record() turns a record into a row and queues it without waiting: flagged
// rows in a queue of 64, all others in one of 1024. One writer task inserts
// the rows one by one, flagged ones first; a row that finds its queue full
// is dropped and counted, and the writer reports the count at most once a
// minute. Every 500 rows written, the trail is cut back: rows older than 90
// days before the last row, and all but the newest rows of each class
// (20,000 reads and calls of no method, 500,000 ordinary writes, 10,000
// flagged).
//
//   auto audit = DbAudit::spawn(executor, repository);    // the dispatcher's hook
//   co_await audit->flush(2s);                            // at shutdown

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <variant>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/rpc/audit.hpp"

namespace mirbex::tunnel::rpc {

namespace audit_db {

// One row of the trail, or a flush marker answered once the rows queued
// before it went through the insert.
struct Entry {
  std::variant<db::TunnelAuditInsert, common::async::Oneshot<bool>::Sender> value;
};

// The row of a record.
db::TunnelAuditInsert row_of(const AuditRecord& record);

inline constexpr std::int64_t kKeepReads = 20'000;
inline constexpr std::int64_t kKeepWrites = 500'000;
inline constexpr std::int64_t kKeepFlagged = 10'000;
inline constexpr std::int64_t kMaxAgeMs = 7'776'000'000;  // 90 days
inline constexpr std::uint64_t kCutBackEvery = 500;
inline constexpr std::size_t kOrdinaryQueue = 1024;
inline constexpr std::size_t kFlaggedQueue = 64;

}  // namespace audit_db

class DbAudit final : public Audit {
 public:
  struct Keeps {
    std::int64_t reads = audit_db::kKeepReads;
    std::int64_t writes = audit_db::kKeepWrites;
    std::int64_t flagged = audit_db::kKeepFlagged;
  };

  static std::shared_ptr<DbAudit> spawn(boost::asio::any_io_executor executor,
                                        std::shared_ptr<const db::ITunnelRepository> repository);
  // The writer runs on `executor`; `clock` paces its warnings (the steady
  // clock when none is given).
  static std::shared_ptr<DbAudit> spawn_keeping(boost::asio::any_io_executor executor,
                                                std::shared_ptr<const db::ITunnelRepository> repository,
                                                Keeps keeps,
                                                std::shared_ptr<common::async::Clock> clock = nullptr);

  void record(const AuditRecord& record) override;
  boost::asio::awaitable<void> flush(std::chrono::steady_clock::duration limit) override;

  std::uint64_t dropped() const { return dropped_->load(); }
  const common::async::TaskHandle& writer() const { return writer_; }

 private:
  using Channel = common::async::Channel<audit_db::Entry>;
  DbAudit(Channel::Sender ordinary, Channel::Sender flagged,
          std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : ordinary_(std::move(ordinary)), flagged_(std::move(flagged)), dropped_(std::move(dropped)) {}

  Channel::Sender ordinary_;
  Channel::Sender flagged_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  boost::asio::any_io_executor executor_;
  common::async::TaskHandle writer_;
};

}  // namespace mirbex::tunnel::rpc
