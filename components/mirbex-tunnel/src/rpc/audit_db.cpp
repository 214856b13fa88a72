/*
 * Stores audit records in the database without making the caller wait. Each record becomes a row
 * and goes into one of two bounded queues, flagged or ordinary, and a single writer task takes
 * them out, flagged first. A full queue drops the record and raises a counter that the writer
 * shares and reports. From time to time the writer also cuts the stored trail back. A flush sends
 * a marker through each queue and waits for the writer to answer it.
 */
#include "mirbex/tunnel/rpc/audit_db.hpp"

#include <algorithm>
#include <array>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/wait_within.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

using Channel = common::async::Channel<audit_db::Entry>;
using TimePoint = std::chrono::steady_clock::time_point;

// At most one error a minute for a repeating failure, debug lines between.
struct Pace {
  std::optional<TimePoint> last;
  bool loud(TimePoint now) {
    // A quiet call leaves last as it is, so a failure that repeats every second is still loud once
    // a minute.
    if (last && now - *last < std::chrono::seconds(60)) return false;
    last = now;
    return true;
  }
};

struct WriterState {
  std::shared_ptr<const db::ITunnelRepository> repository;
  DbAudit::Keeps keeps;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<common::async::Clock> clock;
  // The total of drops at the last warning, against which the shared counter is compared.
  std::uint64_t reported = 0;
  Pace drop_warning;
  Pace write_failure;
  Pace cut_failure;
  std::uint64_t written = 0;
};

void report_drops(WriterState& w) {
  const std::uint64_t n = w.dropped->load();
  if (n <= w.reported) return;
  const auto now = w.clock->now();
  // Returns before reported is changed, so drops within the quiet minute are not forgotten. With 5
  // reported and 9 counted, a later call warns with 9, the running total and not the difference.
  if (w.drop_warning.last && now - *w.drop_warning.last < std::chrono::seconds(60)) return;
  w.drop_warning.last = now;
  w.reported = n;
  common::log_event(*rpc_logger(), spdlog::level::warn,
                    "audit records were dropped for want of room in the queue", {{"dropped", n}});
}

// Borrows the writer's state, which is sound because write_all awaits it directly. A failure is
// logged and the writer goes on.
boost::asio::awaitable<void> cut_back(WriterState& w, std::int64_t at_ms) {
  std::expected<std::uint64_t, db::DbError> pruned;
  pruned = co_await w.repository->audit_prune(w.keeps.reads, w.keeps.writes, w.keeps.flagged,
                                              at_ms - audit_db::kMaxAgeMs);
  if (!pruned) {
    const std::string err = pruned.error().to_string();
    common::log_event(*rpc_logger(),
                      w.cut_failure.loud(w.clock->now()) ? spdlog::level::err : spdlog::level::debug,
                      "the audit trail could not be cut back", {{"error", err}});
  }
}

// Owns its state and both receivers for as long as it runs, and is the one place that takes
// entries out. Ordinary entries wait while there are flagged ones.
boost::asio::awaitable<void> write_all(WriterState w, Channel::Receiver flagged, Channel::Receiver ordinary) {
  for (;;) {
    // The epochs are read before the queues are tried. Read afterwards, an entry arriving between
    // the try and the wait could go unnoticed.
    const auto seen_flagged = flagged.waits().epoch();
    const auto seen_ordinary = ordinary.waits().epoch();
    std::optional<audit_db::Entry> entry = flagged.try_recv();
    if (!entry) entry = ordinary.try_recv();
    if (!entry) {
      // One ended queue is not enough, as the other may still deliver entries.
      if (flagged.ended() && ordinary.ended()) break;
      co_await common::async::wait_either(flagged.waits(), seen_flagged, ordinary.waits(), seen_ordinary);
      continue;
    }
    report_drops(w);
    // A queue hands its entries over in order, so those sent before the marker have been dealt
    // with by now. The result is ignored because the flush may have given up waiting.
    if (auto* marker = std::get_if<common::async::Oneshot<bool>::Sender>(&entry->value)) {
      static_cast<void>(marker->send(true));
      continue;
    }
    auto& row = std::get<db::TunnelAuditInsert>(entry->value);
    // Kept aside because the row is moved into the insert, while the cut below still needs its
    // time.
    const std::int64_t at_ms = row.at_ms;
    std::expected<void, db::DbError> inserted;
    inserted = co_await w.repository->audit_insert(std::move(row));
    if (!inserted) {
      const std::string err = inserted.error().to_string();
      common::log_event(*rpc_logger(),
                        w.write_failure.loud(w.clock->now()) ? spdlog::level::err : spdlog::level::debug,
                        "a record of the audit trail could not be written", {{"error", err}});
      // The failed record is not tried again and does not count towards the next cut.
      continue;
    }
    ++w.written;
    // The age limit is measured from the time of this record, not from the clock.
    if (w.written % audit_db::kCutBackEvery == 0) co_await cut_back(w, at_ms);
  }
}

// Waits for the flagged marker's answer before sending the ordinary one. Unlike record, it waits
// for room in a full queue instead of dropping the marker.
boost::asio::awaitable<void> send_markers(Channel::Sender flagged, Channel::Sender ordinary,
                                          std::shared_ptr<common::async::Event> done) {
  std::array<Channel::Sender*, 2> queues{&flagged, &ordinary};
  for (Channel::Sender* queue : queues) {
    auto [reply_tx, reply_rx] = common::async::Oneshot<bool>::make();
    audit_db::Entry marker{std::move(reply_tx)};
    bool queued = false;
    queued = co_await queue->send(std::move(marker));
    // A marker that was not queued will get no answer, so waiting for one is skipped.
    if (!queued) continue;
    std::optional<bool> reply;
    reply = co_await reply_rx.recv();
  }
  done->set();
}

}  // namespace

db::TunnelAuditInsert audit_db::row_of(const AuditRecord& record) {
  db::TunnelAuditInsert row;
  // The row keeps the first eight characters of the device's text, not the whole of it.
  row.device_ref = record.device.text().substr(0, 8);
  row.method = record.method ? std::string(*record.method) : std::string("unknown");
  row.access = std::string(access_word(record.access));
  row.outcome = outcome_text(record.outcome);
  row.at_ms = record.at_ms;
  row.session_id = record.object.session_id;
  row.object_id = record.object.object_id;
  row.flag = record.object.flag;
  row.path = record.object.path;
  if (record.object.create) {
    row.create_assistant_id = record.object.create->assistant_id;
    row.create_workspace_id = record.object.create->workspace_id;
    row.create_model_id = record.object.create->model_id;
  }
  if (record.object.always_scope)
    row.always_scope = std::string(always_scope_word(*record.object.always_scope));
  return row;
}

std::shared_ptr<DbAudit> DbAudit::spawn(boost::asio::any_io_executor executor,
                                        std::shared_ptr<const db::ITunnelRepository> repository) {
  return spawn_keeping(std::move(executor), std::move(repository), Keeps{});
}

std::shared_ptr<DbAudit> DbAudit::spawn_keeping(boost::asio::any_io_executor executor,
                                                std::shared_ptr<const db::ITunnelRepository> repository,
                                                Keeps keeps, std::shared_ptr<common::async::Clock> clock) {
  // Separate queues keep a rush of ordinary records from using up the room for flagged ones.
  auto [ordinary_tx, ordinary_rx] = Channel::make(audit_db::kOrdinaryQueue);
  auto [flagged_tx, flagged_rx] = Channel::make(audit_db::kFlaggedQueue);
  // The writer shares this counter instead of the DbAudit itself, so it does not keep the queue
  // senders in that object alive.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  WriterState state;
  state.repository = std::move(repository);
  state.keeps = keeps;
  state.dropped = dropped;
  state.clock = clock ? std::move(clock) : common::async::steady_clock_source();
  std::shared_ptr<DbAudit> audit(new DbAudit(std::move(ordinary_tx), std::move(flagged_tx), dropped));
  audit->executor_ = executor;
  audit->writer_ = common::async::spawn(
      executor, write_all(std::move(state), std::move(flagged_rx), std::move(ordinary_rx)), "audit-writer");
  return audit;
}

void DbAudit::record(const AuditRecord& record) {
  audit_db::Entry entry{audit_db::row_of(record)};
  Channel::Sender& queue = record.object.flag ? flagged_ : ordinary_;
  // Does not wait: a record that cannot be queued at once is lost and only counted. The writer
  // warns of it when it handles a later entry.
  if (queue.try_send(std::move(entry)) != Channel::Sender::TrySend::Sent) dropped_->fetch_add(1);
}

boost::asio::awaitable<void> DbAudit::flush(std::chrono::steady_clock::duration limit) {
  // A limit too large to add to the clock is no limit.
  limit = std::min<std::chrono::steady_clock::duration>(limit, std::chrono::hours(24 * 365));
  // Shared with the marker task, which may still be using the event when this wait runs out.
  auto done = std::make_shared<common::async::Event>();
  auto markers = common::async::spawn(executor_, send_markers(flagged_, ordinary_, done), "audit-flush");
  bool in_time = false;
  in_time = co_await common::async::wait_within(*done, limit);
  // Stops the markers only; the writer carries on with the entries already queued.
  if (!in_time) markers.cancel();
}

}  // namespace mirbex::tunnel::rpc
