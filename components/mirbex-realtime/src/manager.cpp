#include "mirbex/realtime/manager.hpp"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "log.hpp"
#include "mirbex/common/sharded_map.hpp"

namespace asio = boost::asio;

namespace mirbex::realtime {

const std::string& WsOutbound::text() const {
  static const std::string empty;
  return frame ? *frame : empty;
}

WsOutbound WsOutbound::Text(std::string text) {
  return Text(std::make_shared<const std::string>(std::move(text)));
}

WsOutbound WsOutbound::TextThenClose(std::string text, std::string reason, std::uint16_t code) {
  return {Kind::TextThenClose, std::make_shared<const std::string>(std::move(text)), code, std::move(reason),
          false};
}

namespace detail {

struct OutboundQueue;

// The parked consumers that one broadcast has to wake, gathered per executor
// while it walks the clients: one closure per executor then wakes all of that
// executor's consumers, where a post per client would cost a cross-thread
// wake-up per client and event.
//
// Waking a worker that sleeps costs the posting thread tens of microseconds,
// so the posts are spread over the woken workers: the publisher posts to at
// most two executors, and each woken executor hands half of what is left on
// to at most two more before it resumes its own consumers. The last of n
// executors is woken after about log2(n) posts instead of n, and the
// publisher's cost no longer grows with the number of workers.
class WakeBatch {
 public:
  void add(const asio::any_io_executor& executor, std::shared_ptr<OutboundQueue> queue) {
    for (auto& group : groups_) {
      if (group.executor == executor) {
        group.queues.push_back(std::move(queue));
        return;
      }
    }
    groups_.push_back({executor, {std::move(queue)}});
  }
  // Starts the wake-ups; call without holding any queue's lock.
  void post_all() { fan_out(std::exchange(groups_, {})); }
  bool empty() const noexcept { return groups_.empty(); }

 private:
  struct Group {
    asio::any_io_executor executor;
    std::vector<std::shared_ptr<OutboundQueue>> queues;
  };
  // At most two posts: each half of `groups` goes to its first executor.
  static void fan_out(std::vector<Group> groups);
  // Posts to the first group's executor a closure that fans out the other
  // groups and then resumes the first group's consumers.
  static void post_first(std::vector<Group> groups);

  std::vector<Group> groups_;
};

// What an item counts against a queue's byte cap.
std::size_t cost_of(const WsOutbound& item) {
  return kOutboundItemOverhead + (item.frame ? item.frame->size() : 0) + item.reason.size();
}

// Items under a mutex; a consumer with nothing to take parks on a timer that
// a producer cancels on the consumer's executor.
//
// A wake is posted under `post_mutex`, never under `mutex`: the woken thread
// often preempts the producer on its CPU, and it must then find the items
// free to take rather than wait for the producer to be scheduled again.
// The items of a queue: a deque made when the first comes and given back
// once the queue is drained, so that an idle connection's queue holds no
// block of its own (an empty deque keeps one).
class QueuedItems {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  void push_back(WsOutbound item) {
    if (!items_) items_.emplace();
    items_->push_back(std::move(item));
  }
  WsOutbound& front() { return items_->front(); }
  void pop_front() {
    items_->pop_front();
    if (items_->empty()) items_.reset();
  }
  void clear() { items_.reset(); }
  // Moves every item to the end of `out`, in order, and empties the queue.
  void move_into(std::vector<WsOutbound>& out) {
    if (!items_) return;
    std::move(items_->begin(), items_->end(), std::back_inserter(out));
    items_.reset();
  }

 private:
  std::optional<std::deque<WsOutbound>> items_;
};

struct OutboundQueue : std::enable_shared_from_this<OutboundQueue> {
  OutboundQueue(std::size_t cap, std::size_t gather)
      : byte_cap(cap), gather_items(std::max<std::size_t>(gather, 1)) {}

  mutable std::mutex mutex;
  QueuedItems items;
  std::size_t bytes = 0;         // cost_of every queued item
  std::size_t urgent_items = 0;  // queued items with WsOutbound::urgent
  std::size_t byte_cap;
  std::size_t gather_items;
  std::optional<OutboundOverflow> overflowed;
  bool senders_gone = false;
  // Set under both mutexes; read under either.
  bool receiver_gone = false;
  bool consumer_waiting = false;
  // A waiting consumer is woken once this many items are queued: one while it
  // waits for the next item, more while it gathers a batch (see gather).
  std::size_t wake_at = 1;
  std::optional<asio::any_io_executor> consumer_executor;
  std::optional<asio::steady_timer> timer;  // touched on the consumer's executor only
  // Held while a wake is posted to the consumer's executor and while the
  // receiver goes (taken before `mutex`): an executor outlives the consumers
  // that run on it, so a post made under it while the receiver is still
  // there reaches a live executor.
  std::mutex post_mutex;

  // Called with the mutex held: whether a parked consumer has what it waits
  // for (or, with `always`, whether any consumer is parked). It is marked as
  // woken; the caller posts the wake once the mutex is let go, itself
  // (post_wake) or through a WakeBatch. A consumer that is gone is never
  // woken: its executor may be gone too.
  bool take_wake_locked(bool always = false) {
    if (!consumer_waiting || receiver_gone) return false;
    if (!always && items.size() < wake_at) return false;
    consumer_waiting = false;
    return true;
  }

  // Without the mutex held.
  void post_wake() {
    std::lock_guard lock(post_mutex);
    if (receiver_gone) return;
    asio::post(*consumer_executor, [self = shared_from_this()] { self->resume_consumer(); });
  }

  // On the consumer's executor, where the receiver goes too; takes no lock,
  // so that a consumer woken while its producer still holds one goes on.
  void resume_consumer() {
    if (timer) timer->cancel();
  }

  PushResult push(WsOutbound item, bool past_cap, WakeBatch* batch = nullptr) {
    bool wake = false;
    PushResult result = PushResult::Queued;
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return PushResult::Closed;
      if (overflowed) {
        ++overflowed->dropped_items;
        return PushResult::Full;
      }
      const std::size_t cost = cost_of(item);
      if (!past_cap && bytes + cost > byte_cap) {
        // Too far behind: what is queued is let go at once, and the consumer
        // is woken to close the connection.
        overflowed = OutboundOverflow{items.size() + 1, bytes, false, std::chrono::steady_clock::now()};
        wake = drop_locked();
        result = PushResult::Full;
      } else {
        bytes += cost;
        const bool urgent = item.urgent;
        if (urgent) ++urgent_items;
        items.push_back(std::move(item));
        wake = take_wake_locked(urgent);
      }
    }
    if (wake) {
      if (batch) {
        batch->add(*consumer_executor, shared_from_this());
      } else {
        post_wake();
      }
    }
    return result;
  }

  // With the mutex held, `overflowed` set: what is queued is let go at once,
  // and whether the consumer is to be woken (to close the connection).
  bool drop_locked() {
    items.clear();
    bytes = 0;
    urgent_items = 0;
    return take_wake_locked(true);
  }

  // With the mutex held.
  WsOutbound take_front() {
    WsOutbound item = std::move(items.front());
    items.pop_front();
    bytes -= cost_of(item);
    if (item.urgent) --urgent_items;
    return item;
  }
};

void WakeBatch::fan_out(std::vector<Group> groups) {
  if (groups.empty()) return;
  const auto half = static_cast<std::ptrdiff_t>((groups.size() + 1) / 2);
  std::vector<Group> second(std::make_move_iterator(groups.begin() + half),
                            std::make_move_iterator(groups.end()));
  groups.erase(groups.begin() + half, groups.end());
  post_first(std::move(groups));
  if (!second.empty()) post_first(std::move(second));
}

void WakeBatch::post_first(std::vector<Group> groups) {
  while (!groups.empty()) {
    // An executor outlives the consumers that run on it, so the post is made
    // under the lock of one consumer's queue that is still there; a group
    // whose consumers are all gone is skipped. The anchor is held past the
    // unlock: the posted closure owns the queues and may end on its thread
    // before this one lets the lock go.
    std::shared_ptr<OutboundQueue> anchor;
    std::unique_lock<std::mutex> lock;
    for (const auto& queue : groups.front().queues) {
      lock = std::unique_lock(queue->post_mutex);
      if (!queue->receiver_gone) {
        anchor = queue;
        break;
      }
      lock.unlock();
    }
    if (!anchor) {
      groups.erase(groups.begin());
      continue;
    }
    const asio::any_io_executor executor = groups.front().executor;
    auto wake = [groups = std::move(groups)]() mutable {
      auto own = std::move(groups.front().queues);
      groups.erase(groups.begin());
      fan_out(std::move(groups));
      for (const auto& queue : own) queue->resume_consumer();
    };
    asio::post(executor, std::move(wake));
    return;
  }
}

// The wakes held on this thread (WakeHold) and how many holds are open.
thread_local WakeBatch held_wakes;
thread_local int open_holds = 0;

}  // namespace detail

WakeHold::WakeHold() { ++detail::open_holds; }

WakeHold::~WakeHold() {
  if (--detail::open_holds == 0) detail::held_wakes.post_all();
}

HeldWakes WakeHold::keep() const {
  HeldWakes kept;
  if (detail::open_holds == 1 && !detail::held_wakes.empty()) {
    kept.wakes_ = std::make_unique<detail::WakeBatch>(std::exchange(detail::held_wakes, {}));
  }
  return kept;
}

HeldWakes::HeldWakes() = default;

HeldWakes::~HeldWakes() { post(); }

HeldWakes::HeldWakes(HeldWakes&& other) noexcept : wakes_(std::move(other.wakes_)) {}

HeldWakes& HeldWakes::operator=(HeldWakes&& other) noexcept {
  if (this != &other) {
    post();
    wakes_ = std::move(other.wakes_);
  }
  return *this;
}

void HeldWakes::post() {
  if (auto wakes = std::move(wakes_)) wakes->post_all();
}

bool HeldWakes::empty() const noexcept { return !wakes_ || wakes_->empty(); }

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundQueue> queue) : queue_(std::move(queue)) {}

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() {
  if (!queue_) return;
  bool wake = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->senders_gone = true;
    wake = queue_->take_wake_locked(true);
  }
  if (wake) queue_->post_wake();
  queue_.reset();
}

PushResult OutboundSender::try_push(WsOutbound item, detail::WakeBatch* wakes) const {
  return queue_ ? queue_->push(std::move(item), false, wakes) : PushResult::Closed;
}

PushResult OutboundSender::push_final(WsOutbound item) const {
  return queue_ ? queue_->push(std::move(item), true) : PushResult::Closed;
}

OutboundReceiver::OutboundReceiver(std::shared_ptr<detail::OutboundQueue> queue) : queue_(std::move(queue)) {}

OutboundReceiver::~OutboundReceiver() {
  if (!queue_) return;
  std::scoped_lock lock(queue_->post_mutex, queue_->mutex);
  queue_->receiver_gone = true;
  queue_->items.clear();
  queue_->urgent_items = 0;
}

std::optional<WsOutbound> OutboundReceiver::try_recv() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  return queue_->take_front();
}

void OutboundReceiver::take_queued(std::vector<WsOutbound>& out) {
  std::lock_guard lock(queue_->mutex);
  queue_->items.move_into(out);
  queue_->bytes = 0;
  queue_->urgent_items = 0;
}

std::optional<OutboundOverflow> OutboundReceiver::overflow() const { return probe().overflow(); }

std::optional<OutboundOverflow> OutboundProbe::overflow() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->overflowed;
}

OutboundOverflow OutboundProbe::drop() const {
  bool wake = false;
  OutboundOverflow dropped;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->overflowed) {
      queue_->overflowed =
          OutboundOverflow{queue_->items.size(), queue_->bytes, true, std::chrono::steady_clock::now()};
      wake = queue_->drop_locked();
    }
    dropped = *queue_->overflowed;
  }
  if (wake) queue_->post_wake();
  return dropped;
}

asio::awaitable<std::optional<WsOutbound>> OutboundReceiver::recv() {
  for (;;) {
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->overflowed) co_return std::nullopt;
      if (!queue_->items.empty()) {
        auto item = queue_->take_front();
        co_return item;
      }
      if (queue_->senders_gone) co_return std::nullopt;
      if (!queue_->consumer_executor) {
        queue_->consumer_executor = co_await asio::this_coro::executor;
        queue_->timer.emplace(*queue_->consumer_executor);
      }
      queue_->consumer_waiting = true;
      queue_->wake_at = 1;
      queue_->timer->expires_at(asio::steady_timer::time_point::max());
    }
    // Nothing yields between the unlock and the wait, so a wake posted to this
    // executor always finds the wait started.
    auto [ec] = co_await queue_->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

asio::awaitable<bool> OutboundReceiver::gather(std::chrono::steady_clock::time_point until) {
  {
    std::lock_guard lock(queue_->mutex);
    const std::size_t enough = queue_->gather_items;
    if (queue_->items.size() >= enough || queue_->urgent_items > 0 || queue_->senders_gone ||
        queue_->overflowed)
      co_return true;
    if (!queue_->consumer_executor) {
      queue_->consumer_executor = co_await asio::this_coro::executor;
      queue_->timer.emplace(*queue_->consumer_executor);
    }
    queue_->consumer_waiting = true;
    queue_->wake_at = enough;
    queue_->timer->expires_at(until);
  }
  // As in recv: nothing yields between the unlock and the wait.
  auto [ec] = co_await queue_->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  {
    // Woken or not, the pause is over; a wake posted meanwhile finds no wait
    // of ours, or cuts a later one short, which its loop takes as spurious.
    std::lock_guard lock(queue_->mutex);
    queue_->consumer_waiting = false;
    queue_->wake_at = 1;
  }
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

OutboundQueuePair make_outbound_queue(std::size_t byte_cap, std::size_t gather_items) {
  auto queue = std::make_shared<detail::OutboundQueue>(byte_cap, gather_items);
  return {OutboundSender(queue), OutboundReceiver(queue)};
}

// ---- registry ----

namespace {

struct ClientInfo {
  std::string token;
  std::optional<std::string> user_id;  // normal mode: the authenticated user
  std::chrono::steady_clock::time_point last_seen;
  std::optional<OutboundSender> sender;

  // A client that fell too far behind (Full) is closed by its send task,
  // which logs it once with what it lost: nothing to log here, so that a
  // stalled client cannot load every publisher with log writing.
  PushResult push(WsOutbound item, detail::WakeBatch* wakes = nullptr) const {
    return sender->try_push(std::move(item), wakes);
  }
};

}  // namespace

// Connection ids are handed out in sequence, so the id itself spreads them
// over the shards.
struct ConnectionShard {
  std::size_t operator()(std::uint64_t id) const { return static_cast<std::size_t>(id); }
};

struct WebSocketManager::Impl {
  common::ShardedMap<std::uint64_t, ClientInfo, ConnectionShard> clients;  // one shard per CPU
  std::atomic<std::uint64_t> next_id{1};
  // The clients of each token (an entry per token with one at least), for
  // the cap per token; counted before a client is inserted and after it is
  // removed.
  mutable std::mutex tokens_mutex;
  std::unordered_map<std::string, std::size_t> per_token;

  bool count_in(const std::string& token, std::size_t limit) {
    std::lock_guard lock(tokens_mutex);
    auto& count = per_token[token];
    if (limit != 0 && count >= limit) {
      if (count == 0) per_token.erase(token);
      return false;
    }
    ++count;
    return true;
  }
  void count_out(const std::string& token) {
    std::lock_guard lock(tokens_mutex);
    const auto it = per_token.find(token);
    if (it != per_token.end() && --it->second == 0) per_token.erase(it);
  }
  ConnectionId insert(std::string token, OutboundSender sender, std::optional<std::string> user_id) {
    const ConnectionId id{next_id.fetch_add(1)};
    clients.write(id.value, [&](auto& map) {
      auto& client = map[id.value];
      client.token = std::move(token);
      client.user_id = std::move(user_id);
      client.last_seen = std::chrono::steady_clock::now();
      client.sender.emplace(std::move(sender));
    });
    logger()->debug("client added id={}", id.to_string());
    return id;
  }
};

WebSocketManager::WebSocketManager() : impl_(std::make_unique<Impl>()) {}
WebSocketManager::~WebSocketManager() = default;

ConnectionId WebSocketManager::add_client(std::string token, OutboundSender sender,
                                          std::optional<std::string> user_id) {
  (void)impl_->count_in(token, 0);
  return impl_->insert(std::move(token), std::move(sender), std::move(user_id));
}

std::optional<ConnectionId> WebSocketManager::add_client_within(std::size_t limit, std::string token,
                                                                OutboundSender sender,
                                                                std::optional<std::string> user_id) {
  if (!impl_->count_in(token, limit)) return std::nullopt;
  return impl_->insert(std::move(token), std::move(sender), std::move(user_id));
}

void WebSocketManager::remove_client(ConnectionId id) {
  std::optional<OutboundSender> removed;
  std::string token;
  const bool found = impl_->clients.write(id.value, [&](auto& clients) {
    auto it = clients.find(id.value);
    if (it == clients.end()) return false;
    removed = std::move(it->second.sender);
    token = std::move(it->second.token);
    clients.erase(it);
    return true;
  });
  if (!found) return;
  impl_->count_out(token);
  removed.reset();  // drops the queue's sender outside the lock
  logger()->debug("client removed conn_id={}", id.to_string());
}

void WebSocketManager::send_to(ConnectionId id, const api_types::WebSocketMessage& message) {
  std::string text;
  try {
    text = message.to_text();
  } catch (const std::exception& e) {
    logger()->warn("failed to serialize unicast message conn_id={} error={}", id.to_string(), e.what());
    return;
  }
  send_raw_to(id, WsOutbound::Text(std::move(text)));
}

void WebSocketManager::send_raw_to(ConnectionId id, WsOutbound item) {
  const auto result = impl_->clients.read(id.value, [&](const auto& clients) -> std::optional<PushResult> {
    auto it = clients.find(id.value);
    if (it == clients.end()) return std::nullopt;
    return it->second.push(std::move(item));
  });
  if (result == PushResult::Closed) remove_client(id);
}

void WebSocketManager::send_final_to(ConnectionId id, WsOutbound item) {
  impl_->clients.read(id.value, [&](const auto& clients) {
    auto it = clients.find(id.value);
    if (it != clients.end()) it->second.sender->push_final(std::move(item));
  });
}

void WebSocketManager::broadcast_all(const api_types::WebSocketMessage& message, bool urgent) {
  std::string text;
  try {
    text = message.to_text();
  } catch (const std::exception& e) {
    logger()->warn("failed to serialize broadcast message error={}", e.what());
    return;
  }
  const auto frame = std::make_shared<const std::string>(std::move(text));
  detail::WakeBatch own_wakes;
  detail::WakeBatch& wakes = detail::open_holds > 0 ? detail::held_wakes : own_wakes;
  std::vector<ConnectionId> closed;
  impl_->clients.read_all([&](const auto& clients) {
    for (const auto& [id, client] : clients) {
      if (message.owner_id && client.user_id && *client.user_id != *message.owner_id) continue;
      auto item = WsOutbound::Text(frame);
      item.urgent = urgent;
      if (client.push(std::move(item), &wakes) == PushResult::Closed) closed.push_back(ConnectionId{id});
    }
  });
  if (&wakes == &own_wakes) wakes.post_all();
  for (auto id : closed) remove_client(id);
}

void WebSocketManager::touch(ConnectionId id) {
  impl_->clients.write(id.value, [&](auto& clients) {
    auto it = clients.find(id.value);
    if (it != clients.end()) it->second.last_seen = std::chrono::steady_clock::now();
  });
}

std::size_t WebSocketManager::client_count() const { return impl_->clients.size(); }

std::size_t WebSocketManager::clients_of_token(const std::string& token) const {
  std::lock_guard lock(impl_->tokens_mutex);
  const auto it = impl_->per_token.find(token);
  return it == impl_->per_token.end() ? 0 : it->second;
}

std::optional<std::string> WebSocketManager::token_of(ConnectionId id) const {
  return impl_->clients.read(id.value, [&](const auto& clients) -> std::optional<std::string> {
    auto it = clients.find(id.value);
    if (it == clients.end()) return std::nullopt;
    return it->second.token;
  });
}

// ---- errors and the router ----

namespace {

struct ErrorText {
  std::string_view code;
  std::string_view message;
  bool recoverable;
};

constexpr std::array<ErrorText, 8> kErrorTexts = {{
    {"REALTIME_AUTH_MISSING", "Authentication is required.", false},
    {"REALTIME_AUTH_EXPIRED", "Authentication has expired.", false},
    {"REALTIME_INVALID_MESSAGE", "Message must use the standard realtime envelope.", true},
    {"REALTIME_UNSUPPORTED_MESSAGE", "Realtime message is not supported.", true},
    {"REALTIME_HEARTBEAT_TIMEOUT", "Realtime connection heartbeat timed out.", false},
    {"REALTIME_BACKPRESSURE", "Realtime connection is temporarily overloaded.", true},
    {"REALTIME_SEND_FAILED", "Realtime message could not be delivered.", false},
    {"REALTIME_INTERNAL_ERROR", "Realtime service encountered an internal error.", false},
}};

const ErrorText& text_of(RealtimeError::Kind kind) { return kErrorTexts[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view RealtimeError::code() const { return text_of(kind_).code; }
std::string_view RealtimeError::message() const { return text_of(kind_).message; }
bool RealtimeError::recoverable() const { return text_of(kind_).recoverable; }

Json RealtimeError::details() const {
  if (kind_ == Kind::InvalidMessage) return Json{{"expected", R"({ "name": "event-name", "data": {...} })"}};
  return Json::object();
}

api_types::WebSocketMessage RealtimeError::into_event() const {
  Json data = Json::object();
  data["code"] = std::string(code());
  data["details"] = details();
  data["message"] = std::string(message());
  data["recoverable"] = recoverable();
  return api_types::WebSocketMessage::make("realtime.error", std::move(data));
}

bool NoopMessageRouter::route(ConnectionId id, const std::string& name, Json) {
  router_logger()->debug("no router registered, message discarded conn_id={} message_name={}", id.to_string(),
                         name);
  return false;
}

}  // namespace mirbex::realtime
