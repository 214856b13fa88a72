#include "mirbex/tunnel/channel/outbox.hpp"

#include <algorithm>

namespace mirbex::tunnel {

// ---- Permit and Budget ----

void Permit::release() {
  if (!budget_) return;
  auto budget = std::move(budget_);
  budget->give_back(std::exchange(count_, 0));
}

std::shared_ptr<Budget> Budget::make(std::size_t permits) { return std::make_shared<Budget>(permits); }

std::optional<Permit> Budget::try_acquire(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || n > total_ || !line_.empty() || available_ < n) return std::nullopt;
    available_ -= n;
  }
  return Permit(shared_from_this(), n);
}

void Budget::leave_line(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(line_.begin(), line_.end(), ticket);
    if (it == line_.end()) return;
    line_.erase(it);
  }
  // The one behind may be first now.
  waits_.notify_all();
}

boost::asio::awaitable<std::optional<Permit>> Budget::acquire(std::size_t n) {
  auto self = shared_from_this();
  std::optional<Permit> got;
  std::uint64_t ticket = 0;
  enum class First { Refused, Granted, Wait } first = First::Wait;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || n > total_) {
      first = First::Refused;
    } else if (line_.empty() && available_ >= n) {
      available_ -= n;
      first = First::Granted;
    } else {
      ticket = next_ticket_++;
      line_.push_back(ticket);
    }
  }
  if (first == First::Granted) got.emplace(Permit(self, n));
  if (first != First::Wait) co_return got;
  // Leaves the line however the wait ends (granted, closed or cancelled).
  struct InLine {
    Budget* budget;
    std::uint64_t ticket;
    ~InLine() { budget->leave_line(ticket); }
  } in_line{this, ticket};
  for (;;) {
    const auto seen = waits_.epoch();
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) break;
      if (line_.front() == ticket && available_ >= n) {
        available_ -= n;
        granted = true;
      }
    }
    if (granted) {
      got.emplace(Permit(self, n));
      break;
    }
    co_await waits_.wait(seen);
  }
  co_return got;
}

void Budget::give_back(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    available_ = std::min(total_, available_ + n);
  }
  waits_.notify_all();
}

void Budget::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  waits_.notify_all();
}

bool Budget::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Budget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Budget::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

// ---- the shared outbox ----

namespace outbox_detail {

struct Queued {
  Held held;
  Permit place;
};

struct Shared {
  explicit Shared(std::size_t capacity) : places(Budget::make(capacity)) {}

  std::shared_ptr<Budget> bytes = Budget::make(kOutboxByteBudget);
  std::shared_ptr<Budget> small = Budget::make(kOutboxSmallPlaces);
  // Places in the answer queue: one permit per queued or reserved answer.
  std::shared_ptr<Budget> places;
  Lane lane;

  std::mutex answers_mutex;
  std::deque<Queued> answers;  // guarded by answers_mutex
  std::size_t handles = 0;     // Outbox handles; guarded by answers_mutex
  bool reader_gone = false;    // guarded by answers_mutex
};

}  // namespace outbox_detail

namespace {

std::size_t budget_of(std::size_t n) { return std::min(n, kOutboxByteBudget); }

// Hands an answer with its place to the queue; gives it back when the
// session has ended. Wakes the session.
bool push_answer(outbox_detail::Shared& shared, Held held, Permit place) {
  std::optional<outbox_detail::Queued> refused;
  {
    std::lock_guard lock(shared.answers_mutex);
    if (shared.reader_gone) {
      refused.emplace(outbox_detail::Queued{std::move(held), std::move(place)});
    } else {
      shared.answers.push_back(outbox_detail::Queued{std::move(held), std::move(place)});
    }
  }
  if (refused) return false;
  shared.lane.wake.notify_one();
  return true;
}

}  // namespace

// ---- Outbox ----

std::pair<Outbox, Outgoing> Outbox::make(std::size_t capacity) {
  auto shared = std::make_shared<outbox_detail::Shared>(std::max<std::size_t>(capacity, 1));
  Outbox outbox(shared);
  return {std::move(outbox), Outgoing(std::move(shared))};
}

Outbox::Outbox(std::shared_ptr<outbox_detail::Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->answers_mutex);
  ++shared_->handles;
}

Outbox::Outbox(const Outbox& other) : shared_(other.shared_) {
  if (!shared_) return;
  std::lock_guard lock(shared_->answers_mutex);
  ++shared_->handles;
}

Outbox::Outbox(Outbox&& other) noexcept : shared_(std::move(other.shared_)) {}

Outbox& Outbox::operator=(Outbox other) noexcept {
  std::swap(shared_, other.shared_);
  return *this;
}

Outbox::~Outbox() {
  if (!shared_) return;
  bool last = false;
  {
    std::lock_guard lock(shared_->answers_mutex);
    last = --shared_->handles == 0;
  }
  // The session's next() ends once nothing is left.
  if (last) shared_->lane.wake.notify_one();
}

bool Outbox::queue_now(Held held) const {
  auto place = shared_->places->try_acquire(1);
  if (!place) return false;
  return push_answer(*shared_, std::move(held), std::move(*place));
}

bool Outbox::try_send(std::vector<std::uint8_t> bytes) const {
  auto permit = shared_->bytes->try_acquire(budget_of(bytes.size()));
  if (!permit) return false;
  return queue_now(Held{std::move(bytes), std::move(*permit), {}});
}

bool Outbox::try_send_small(std::vector<std::uint8_t> bytes) const {
  if (bytes.size() > kOutboxSmallAnswer) return false;
  auto permit = shared_->small->try_acquire(1);
  if (!permit) return false;
  return queue_now(Held{std::move(bytes), std::move(*permit), {}});
}

boost::asio::awaitable<std::optional<OutboxSlot>> Outbox::reserve_on(bool small, std::size_t length) const {
  std::optional<OutboxSlot> slot;
  auto budget = small ? shared_->small : shared_->bytes;
  auto permit = co_await budget->acquire(small ? 1 : budget_of(length));
  if (!permit) co_return slot;
  auto place = co_await shared_->places->acquire(1);
  if (!place) co_return slot;
  slot.emplace(OutboxSlot(*this, std::move(*place), std::move(*permit)));
  co_return slot;
}

boost::asio::awaitable<std::optional<OutboxSlot>> Outbox::reserve(std::size_t length) const {
  return reserve_on(false, length);
}

boost::asio::awaitable<std::optional<OutboxSlot>> Outbox::reserve_small() const {
  return reserve_on(true, 0);
}

Offered Outbox::offer_event(std::vector<std::uint8_t> bytes, EventClass cls) const {
  auto& lane = shared_->lane;
  const std::size_t n = bytes.size();
  std::deque<Held> emptied;  // dropped after the lock is released
  Offered result = Offered::Queued;
  bool wake = false;
  {
    std::lock_guard lock(lane.mutex);
    auto& ev = lane.events;
    if (ev.closed) return Offered::Closed;
    if (ev.overflowed) return Offered::Ending;
    if (cls == EventClass::Ordinary && ev.lost) return Offered::Dropped;
    std::optional<Permit> permit;
    if (ev.queue.size() < kLaneEvents && ev.queued_bytes + n <= kLaneBytes)
      permit = shared_->bytes->try_acquire(budget_of(n));
    if (permit) {
      if (cls == EventClass::Gap) ev.lost = false;
      ev.queued_bytes += n;
      ev.queue.push_back(Held{std::move(bytes), std::move(*permit), {}});
      wake = true;
    } else {
      // One event that does not fit empties the whole lane.
      emptied.swap(ev.queue);
      ev.queued_bytes = 0;
      if (cls == EventClass::MustSend) {
        ev.overflowed = true;
        wake = true;
        result = Offered::Ending;
      } else {
        ev.lost = true;
        result = Offered::Dropped;
      }
    }
  }
  emptied.clear();
  if (wake) lane.wake.notify_one();
  return result;
}

void Outbox::close_revoked() const {
  auto& lane = shared_->lane;
  {
    std::lock_guard lock(lane.mutex);
    if (lane.events.closed) return;
    lane.events.revoked = true;
  }
  lane.wake.notify_one();
}

namespace {

OutboxStats stats_of(outbox_detail::Shared& shared) {
  OutboxStats out;
  {
    std::lock_guard lock(shared.answers_mutex);
    out.answers = shared.answers.size();
  }
  {
    std::lock_guard lock(shared.lane.mutex);
    const auto& ev = shared.lane.events;
    out.events = ev.queue.size();
    out.event_bytes = ev.queued_bytes;
    out.lost = ev.lost;
    out.overflowed = ev.overflowed;
    out.revoked = ev.revoked;
    out.closed = ev.closed;
  }
  out.bytes_available = shared.bytes->available();
  out.small_available = shared.small->available();
  return out;
}

}  // namespace

OutboxStats Outbox::stats() const { return stats_of(*shared_); }

// ---- OutboxSlot ----

void OutboxSlot::send(std::vector<std::uint8_t> bytes, std::optional<Permit> extra) && {
  Held held{std::move(bytes), std::move(budget_), extra ? std::move(*extra) : Permit{}};
  push_answer(*owner_.shared_, std::move(held), std::move(place_));
}

// ---- Outgoing ----

Outgoing& Outgoing::operator=(Outgoing&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Outgoing::~Outgoing() { close(); }

void Outgoing::close() {
  if (!shared_) return;
  auto shared = std::move(shared_);
  shared->bytes->close();
  shared->small->close();
  shared->places->close();
  std::deque<Held> events;
  {
    std::lock_guard lock(shared->lane.mutex);
    shared->lane.events.closed = true;
    events.swap(shared->lane.events.queue);
    shared->lane.events.queued_bytes = 0;
  }
  std::deque<outbox_detail::Queued> answers;
  {
    std::lock_guard lock(shared->answers_mutex);
    shared->reader_gone = true;
    answers.swap(shared->answers);
  }
}

std::optional<Held> Outgoing::take_answer() {
  std::optional<outbox_detail::Queued> queued;
  {
    std::lock_guard lock(shared_->answers_mutex);
    if (shared_->answers.empty()) return std::nullopt;
    queued.emplace(std::move(shared_->answers.front()));
    shared_->answers.pop_front();
  }
  // Its place frees as it leaves the queue; its budget stays with it.
  queued->place.release();
  return std::move(queued->held);
}

std::optional<OutgoingItem> Outgoing::take_ready() {
  using Kind = OutgoingItem::Kind;
  if (!shared_) return std::nullopt;
  if (auto answer = take_answer()) return OutgoingItem{Kind::Message, std::move(answer)};
  std::deque<Held> dropped;
  {
    std::lock_guard lock(shared_->lane.mutex);
    auto& ev = shared_->lane.events;
    if (ev.overflowed) return OutgoingItem{Kind::Overflowed, std::nullopt};
    if (!ev.revoked) {
      if (ev.queue.empty()) return std::nullopt;
      Held held = std::move(ev.queue.front());
      ev.queue.pop_front();
      ev.queued_bytes -= std::min(ev.queued_bytes, held.bytes.size());
      return OutgoingItem{Kind::Message, std::move(held)};
    }
    dropped.swap(ev.queue);
    ev.queued_bytes = 0;
  }
  dropped.clear();
  if (auto answer = take_answer()) return OutgoingItem{Kind::Message, std::move(answer)};
  return OutgoingItem{Kind::Revoked, std::nullopt};
}

common::async::WaitSet& Outgoing::waits() const { return shared_->lane.wake.waits(); }

boost::asio::awaitable<std::optional<OutgoingItem>> Outgoing::next() {
  std::optional<OutgoingItem> item;
  if (!shared_) co_return item;
  for (;;) {
    item = take_ready();
    if (item) break;
    bool ended = false;
    {
      std::lock_guard lock(shared_->answers_mutex);
      ended = shared_->handles == 0 && shared_->answers.empty();
    }
    if (ended) break;
    // One permit: a wake that came after the look above is kept for this wait.
    co_await shared_->lane.wake.notified();
  }
  co_return item;
}

OutboxStats Outgoing::stats() const {
  if (!shared_) return OutboxStats{.closed = true};
  return stats_of(*shared_);
}

}  // namespace mirbex::tunnel
