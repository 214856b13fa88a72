#include "mirbex/ai_agent/token_usage.hpp"

#include <atomic>
#include <limits>

#include "log.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/within.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

namespace {

// How long the writes cancelled at the end of a stop get to end.
constexpr std::chrono::milliseconds kCancelGrace{500};

// What the writes share with the recorder; they never hold its group, so
// the end of the recorder's last holder ends them.
struct Writes {
  explicit Writes(std::shared_ptr<const db::ITokenUsageRepository> repo) : repo(std::move(repo)) {}

  std::shared_ptr<const db::ITokenUsageRepository> repo;
  // Counted when a row is handed over, before its task runs, so that a stop
  // also waits for a write that has not started yet.
  std::atomic<std::size_t> in_flight{0};
  common::async::Notify write_ended;
};

}  // namespace

struct TokenUsageRecorder::State {
  State(asio::any_io_executor executor, std::shared_ptr<const db::ITokenUsageRepository> repo)
      : group(std::move(executor), "token-usage"), writes(std::make_shared<Writes>(std::move(repo))) {}

  common::async::TaskGroup group;
  std::shared_ptr<Writes> writes;
  std::atomic<bool> stopped{false};
};

namespace {

std::int64_t clamp_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// Counts the write out however its task ends.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Writes> state) : state_(std::move(state)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    state_->in_flight.fetch_sub(1);
    state_->write_ended.notify_one();
  }

 private:
  std::shared_ptr<Writes> state_;
};

asio::awaitable<void> insert_usage(std::shared_ptr<Writes> state, db::InsertTokenUsageParams record) {
  const InFlight counted(state);
  const std::string conversation_id = record.conversation_id;
  const std::string model = record.model;
  std::expected<void, db::DbError> done;
  done = co_await state->repo->insert(std::move(record));
  if (!done) {
    common::log_event(
        *logger(), spdlog::level::warn, "Failed to record token usage",
        {{"conversation_id", conversation_id}, {"model", model}, {"error", done.error().to_string()}});
  }
}

asio::awaitable<void> writes_ended(std::shared_ptr<Writes> state) {
  while (state->in_flight.load() > 0) co_await state->write_ended.notified();
}

}  // namespace

TokenUsageRecorder::TokenUsageRecorder(asio::any_io_executor executor,
                                       std::shared_ptr<const db::ITokenUsageRepository> repo)
    : state_(std::make_shared<State>(std::move(executor), std::move(repo))) {}

TokenUsageRecorder::~TokenUsageRecorder() = default;

void TokenUsageRecorder::spawn_record(db::InsertTokenUsageParams row) const {
  // Counted before the stop is read: a stop either sees this write and
  // waits for it, or has begun and the row is refused here.
  state_->writes->in_flight.fetch_add(1);
  if (state_->stopped.load()) {
    const InFlight refused(state_->writes);
    common::log_event(*logger(), spdlog::level::warn, "Token usage after the stop is not recorded",
                      {{"conversation_id", row.conversation_id}, {"model", row.model}});
    return;
  }
  state_->group.spawn(insert_usage(state_->writes, std::move(row)), "token-usage-record");
}

asio::awaitable<void> TokenUsageRecorder::stop(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  state->stopped.store(true);
  const bool ended = co_await common::async::within(nullptr, limit, writes_ended(state->writes));
  if (!ended) {
    common::log_event(*logger(), spdlog::level::warn, "Token usage writes did not end in time",
                      {{"in_flight", static_cast<std::uint64_t>(state->writes->in_flight.load())}});
  }
  co_await state->group.shutdown(kCancelGrace);
}

AgentTokenUsage::AgentTokenUsage(std::shared_ptr<const TokenUsageRecorder> recorder,
                                 std::string conversation_id, std::string provider_id,
                                 std::string provider_name, std::string model)
    : recorder_(std::move(recorder)),
      conversation_id_(std::move(conversation_id)),
      provider_id_(std::move(provider_id)),
      provider_name_(std::move(provider_name)),
      model_(std::move(model)) {}

void AgentTokenUsage::spawn_record(std::uint64_t input_tokens, std::uint64_t output_tokens,
                                   std::uint64_t cache_creation_tokens,
                                   std::uint64_t cache_read_tokens) const {
  recorder_->spawn_record(db::InsertTokenUsageParams{
      conversation_id_, provider_id_, provider_name_, model_, clamp_count(input_tokens),
      clamp_count(output_tokens), clamp_count(cache_creation_tokens), clamp_count(cache_read_tokens)});
}

}  // namespace mirbex::ai_agent
