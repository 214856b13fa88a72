#include "services/access_log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/common/line_writer.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/log_at.hpp"
#include "mirbex/common/per_thread.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

constexpr std::array<std::string_view, 2> kShortenedPrefixes = {"/api/tunnel/devices/",
                                                                "/api/tunnel/workspaces/"};
constexpr std::array<std::string_view, 4> kRouteWords = {"leftovers", "revoke-all", "force-remove",
                                                         "revoke-and-remove"};
constexpr std::size_t kKeptChars = 8;

// Byte length of the first `chars` characters, or npos when it has no more.
std::size_t prefix_bytes(std::string_view segment, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    if (pos >= segment.size()) return std::string_view::npos;
    pos += std::max<std::size_t>(1, common::text::decode_utf8(segment, pos).length);
  }
  return pos;
}

bool hidden(std::string_view segment) {
  if (std::ranges::find(kRouteWords, segment) != kRouteWords.end()) return false;
  const auto bytes = prefix_bytes(segment, kKeptChars);
  return bytes != std::string_view::npos && bytes < segment.size();
}

// The path as logged: the request's own text, or `storage` holding the
// shortened form.
std::string_view logged_path_of(std::string_view path, std::string& storage);

// One event of the access log as data: what the request hands over.
struct AccessEvent {
  enum class Kind : std::uint8_t { Started, Response, Failed };
  Kind kind = Kind::Response;
  spdlog::level::level_enum level = spdlog::level::info;
  spdlog::log_clock::time_point at;
  std::string_view method;
  std::string_view path;
  std::string_view error;  // Failed
  int status = 0;          // Response
  std::int64_t latency_ms = 0;
};

// Logs `e`; `reuse`, when given, keeps the lines of its "started" or
// "response" line for the next events that are the same.
void emit(spdlog::logger& log, const AccessEvent& e, common::LogLineReuse* reuse = nullptr) {
  using common::LogField;
  switch (e.kind) {
    case AccessEvent::Kind::Started: {
      const std::array<LogField, 2> fields{LogField("method", e.method), LogField("path", e.path)};
      common::detail::log_event_at(log, e.level, e.at, {"started processing request", fields}, reuse);
      return;
    }
    case AccessEvent::Kind::Response: {
      const std::array<LogField, 4> fields{LogField("method", e.method), LogField("path", e.path),
                                           LogField("status", e.status),
                                           LogField("latency_ms", e.latency_ms)};
      common::detail::log_event_at(log, e.level, e.at, {"response", fields}, reuse);
      if (e.status < 500) return;
      const auto reason = http::reason_phrase(e.status);
      const auto error = fmt::format("Status code: {}{}{}", e.status, reason.empty() ? "" : " ", reason);
      const std::array<LogField, 4> failed{LogField("method", e.method), LogField("path", e.path),
                                           LogField("error", std::string_view(error)),
                                           LogField("latency_ms", e.latency_ms)};
      common::detail::log_event_at(log, spdlog::level::err, e.at, {"request failed", failed});
      return;
    }
    case AccessEvent::Kind::Failed: {
      const std::array<LogField, 4> fields{LogField("method", e.method), LogField("path", e.path),
                                           LogField("error", e.error), LogField("latency_ms", e.latency_ms)};
      common::detail::log_event_at(log, e.level, e.at, {"request failed", fields});
      return;
    }
  }
}

// ---- the hand-off: an event as bytes in the writer's queue ----

// A fixed head, then the method, path and error texts.
struct PackedHead {
  std::int64_t at_ns;
  std::int64_t latency_ms;
  std::int32_t status;
  std::uint32_t path_bytes;
  std::uint32_t error_bytes;
  std::uint16_t method_bytes;
  std::uint8_t kind;
  std::uint8_t level;
};

void pack(std::string& out, const AccessEvent& e) {
  const PackedHead head{
      std::chrono::duration_cast<std::chrono::nanoseconds>(e.at.time_since_epoch()).count(),
      e.latency_ms,
      e.status,
      static_cast<std::uint32_t>(e.path.size()),
      static_cast<std::uint32_t>(e.error.size()),
      static_cast<std::uint16_t>(std::min<std::size_t>(e.method.size(), 0xffff)),
      static_cast<std::uint8_t>(e.kind),
      static_cast<std::uint8_t>(e.level),
  };
  out.append(reinterpret_cast<const char*>(&head), sizeof head);
  out.append(e.method.substr(0, head.method_bytes));
  out.append(e.path);
  out.append(e.error);
}

void emit_notes(spdlog::logger& log, const std::vector<RefusalFolds::Note>& notes) {
  using common::LogField;
  for (const auto& note : notes) {
    const auto level = note.status >= 400 && note.status < 500 ? spdlog::level::warn : spdlog::level::err;
    if (!log.should_log(level)) continue;
    const std::string message =
        note.status == 0 ? fmt::format("({} more failed requests, counted, not written)", note.count)
                         : fmt::format("({} more {} with status {}, counted, not written)", note.count,
                                       note.count == 1 ? "response" : "responses", note.status);
    const std::array<LogField, 2> fields{LogField("status", note.status), LogField("count", note.count)};
    common::detail::log_event_at(log, level, note.last_at, {message, fields});
  }
}

// The kind of an event that folds: its status (0: a failed request); none
// for the others.
std::optional<int> fold_kind(const AccessEvent& e) {
  if (e.kind == AccessEvent::Kind::Failed) return 0;
  if (e.kind == AccessEvent::Kind::Response && e.status >= 400) return e.status;
  return std::nullopt;
}

// The writer thread's lines of the last "started" and "response" events,
// made again for each event that repeats the one before of its kind in all
// but its time.
class RepeatedEvents {
 public:
  common::LogLineReuse* reuse_for(const AccessEvent& e) {
    if (e.kind == AccessEvent::Kind::Failed) return nullptr;
    auto& last = e.kind == AccessEvent::Kind::Started ? started_ : response_;
    if (!last.same_as(e)) {
      last.take(e);
      last.reuse.next_differs();
    }
    return &last.reuse;
  }

 private:
  struct Last {
    bool any = false;
    spdlog::level::level_enum level = spdlog::level::info;
    int status = 0;
    std::int64_t latency_ms = 0;
    std::string method;
    std::string path;
    common::LogLineReuse reuse;

    bool same_as(const AccessEvent& e) const {
      return any && level == e.level && status == e.status && latency_ms == e.latency_ms &&
             method == e.method && path == e.path;
    }
    void take(const AccessEvent& e) {
      any = true;
      level = e.level;
      status = e.status;
      latency_ms = e.latency_ms;
      method.assign(e.method);
      path.assign(e.path);
    }
  };
  Last started_;
  Last response_;
};

// Logs every packed event of `bytes`, in order, its refusals folded.
void unpack_and_emit(std::string_view bytes, RefusalFolds& folds, RepeatedEvents& repeated) {
  auto& log = *trace_logger();
  std::vector<RefusalFolds::Note> notes;
  while (bytes.size() >= sizeof(PackedHead)) {
    PackedHead head{};
    std::memcpy(&head, bytes.data(), sizeof head);
    bytes.remove_prefix(sizeof head);
    const std::size_t texts = std::size_t{head.method_bytes} + head.path_bytes + head.error_bytes;
    if (bytes.size() < texts) return;  // never: the queue holds whole events
    AccessEvent e;
    e.kind = static_cast<AccessEvent::Kind>(head.kind);
    e.level = static_cast<spdlog::level::level_enum>(head.level);
    e.at = spdlog::log_clock::time_point(
        std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::nanoseconds(head.at_ns)));
    e.status = head.status;
    e.latency_ms = head.latency_ms;
    e.method = bytes.substr(0, head.method_bytes);
    e.path = bytes.substr(head.method_bytes, head.path_bytes);
    e.error = bytes.substr(std::size_t{head.method_bytes} + head.path_bytes, head.error_bytes);
    bytes.remove_prefix(texts);
    if (const auto kind = fold_kind(e)) {
      notes.clear();
      const bool whole = folds.admit(*kind, e.at, notes);
      emit_notes(log, notes);
      if (!whole) continue;
    }
    emit(log, e, repeated.reuse_for(e));
  }
}

// The installed hand-off's queue, or null. A queue once installed is never
// freed (see AccessLogHandoff::close), so a request that read the pointer
// may still push to it: a closed queue refuses, and the request logs itself.
std::atomic<common::LineWriter*> installed_queue{nullptr};

// Logs the packed events of `bytes` on this thread (a queue that refused
// them: closed, or full), with the counts of their folds at the end.
void emit_here(std::string_view bytes) {
  RefusalFolds folds;
  RepeatedEvents repeated;
  unpack_and_emit(bytes, folds, repeated);
  std::vector<RefusalFolds::Note> notes;
  folds.due(spdlog::log_clock::now(), true, notes);
  emit_notes(*trace_logger(), notes);
}

// A request thread's events not yet handed to the writer, packed one after
// the other. They go to the writer's queue together (one short critical
// section for all of them, which the threads would otherwise contend for at
// every request): once the thread is done with what it runs now (a hand-over
// posted to its executor at the first of them), at once when they are many,
// and when the thread ends. So an event waits at most the rest of the run of
// handlers its request was answered in, before the writer's own pause.
struct PendingEvents {
  static constexpr std::size_t kMost = 64;

  std::mutex mutex;                     // the thread's own, but for a hand-over run elsewhere
  common::LineWriter* queue = nullptr;  // the queue the events are for
  std::string bytes;
  std::size_t count = 0;
  bool posted = false;

  ~PendingEvents() { hand_over(nullptr); }

  // Gives the events to their queue; the writer's wake, when it needs one,
  // is posted to `executor` (none: made now).
  void hand_over(const asio::any_io_executor* executor) {
    if (count == 0) return;
    bool wake = false;
    if (queue->push_many_unwoken(bytes, count, wake)) {
      if (wake && executor) {
        asio::post(*executor, [q = queue] { q->wake(); });
      } else if (wake) {
        queue->wake();
      }
    } else {
      emit_here(bytes);
    }
    bytes.clear();
    count = 0;
  }
};

// Each request thread's pending events (see per_thread.hpp); shared with the
// hand-over it posted.
constinit common::PerThread<std::shared_ptr<PendingEvents>> pending_events;

// Logs `e` through the installed writer, or here when there is none. The
// writer is woken from `executor` once the request's thread is done with what
// it does now (writing the answer): the wake costs that thread a system
// call, and the answer should not wait for it.
void record(spdlog::logger& log, const AccessEvent& e, const asio::any_io_executor& executor) {
  if (!log.should_log(e.level)) return;
  auto* queue = installed_queue.load(std::memory_order_acquire);
  if (!queue) {
    emit(log, e);
    return;
  }
  auto& held = pending_events.get();
  if (!held) held = std::make_shared<PendingEvents>();
  PendingEvents& pending = *held;
  std::lock_guard lock(pending.mutex);
  // (Those for a queue closed since go to it first, which logs them here.)
  if (pending.queue != queue) pending.hand_over(nullptr);
  pending.queue = queue;
  pack(pending.bytes, e);
  ++pending.count;
  if (pending.count >= PendingEvents::kMost) {
    pending.hand_over(&executor);
    return;
  }
  if (std::exchange(pending.posted, true)) return;
  // A stopped executor drops the hand-over; the events go when the thread
  // ends.
  asio::post(executor, [held] {
    std::lock_guard lock(held->mutex);
    held->posted = false;
    held->hand_over(nullptr);
  });
}

// The wall-clock time of a steady-clock reading `now`: by the offset
// between the two clocks, read again once a second on each thread, so that
// a request reads the clock once at its end (a step of the wall clock shows
// in the times within a second).
struct WallOffset {
  std::chrono::steady_clock::time_point read_at = std::chrono::steady_clock::time_point::min();
  spdlog::log_clock::duration offset{};
};
constinit common::PerThread<WallOffset> wall_offsets;

spdlog::log_clock::time_point wall_time_of(std::chrono::steady_clock::time_point now) {
  WallOffset& wall = wall_offsets.get();
  const auto since_epoch = std::chrono::duration_cast<spdlog::log_clock::duration>(now.time_since_epoch());
  if (wall.read_at == std::chrono::steady_clock::time_point::min() ||
      now - wall.read_at >= std::chrono::seconds(1)) {
    wall.offset = spdlog::log_clock::now().time_since_epoch() - since_epoch;
    wall.read_at = now;
  }
  return spdlog::log_clock::time_point(since_epoch + wall.offset);
}

std::int64_t whole_ms_between(std::chrono::steady_clock::time_point since,
                              std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

asio::awaitable<http::Response> log_request(http::Request& request, http::Next next) {
  const auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  // Only the server sets the request's path, so the view stays valid. A
  // long one is cut here already: it is copied for the writer.
  std::string shortened;
  std::string cut;
  const auto path = common::bounded_log_value(logged_path_of(request.path, shortened), cut);
  std::string cut_method;
  const auto method = common::bounded_log_value(request.method_name, cut_method);
  auto& log = *trace_logger();
  // (The clock is read only for a line that is written.)
  if (log.should_log(spdlog::level::debug))
    record(log,
           {AccessEvent::Kind::Started, spdlog::level::debug, wall_time_of(started), method, path, {}, 0, 0},
           executor);
  std::exception_ptr failure;
  try {
    auto response = co_await next(request);
    const int status = response.status;
    const auto level = status >= 500   ? spdlog::level::err
                       : status >= 400 ? spdlog::level::warn
                                       : spdlog::level::info;
    const auto now = std::chrono::steady_clock::now();
    record(log,
           {AccessEvent::Kind::Response,
            level,
            wall_time_of(now),
            method,
            path,
            {},
            status,
            whole_ms_between(started, now)},
           executor);
    co_return response;
  } catch (const std::exception& e) {
    const auto now = std::chrono::steady_clock::now();
    record(log,
           {AccessEvent::Kind::Failed, spdlog::level::err, wall_time_of(now), method, path, e.what(), 0,
            whole_ms_between(started, now)},
           executor);
    failure = std::current_exception();
  }
  std::rethrow_exception(failure);
}

// Calls `each(segment, last)` for the segments of `rest`, split at every "/".
template <class Each>
void for_each_path_segment(std::string_view rest, Each each) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      each(rest.substr(start), true);
      return;
    }
    each(rest.substr(start, slash - start), false);
    start = slash + 1;
  }
}

std::string_view logged_path_of(std::string_view path, std::string& storage) {
  std::string_view prefix;
  for (const auto candidate : kShortenedPrefixes) {
    if (path.starts_with(candidate)) prefix = candidate;
  }
  if (prefix.empty()) return path;
  const auto rest = path.substr(prefix.size());
  bool any_hidden = false;
  for_each_path_segment(rest,
                        [&](std::string_view segment, bool) { any_hidden = any_hidden || hidden(segment); });
  if (!any_hidden) return path;
  storage.assign(prefix);
  for_each_path_segment(rest, [&](std::string_view segment, bool last) {
    if (hidden(segment)) {
      storage += segment.substr(0, prefix_bytes(segment, kKeptChars));
      storage += "\u2026";
    } else {
      storage += segment;
    }
    if (!last) storage += '/';
  });
  return storage;
}

}  // namespace

bool RefusalFolds::admit(int status, TimePoint at, std::vector<Note>& notes) {
  Fold& fold = folds_[status];
  if (fold.length != Duration::zero() && at < fold.open_until) {
    ++fold.count;
    fold.last_at = at;
    return false;
  }
  if (fold.count > 0) {
    notes.push_back({status, std::exchange(fold.count, 0), fold.last_at});
    fold.busy = true;
  }
  // A window's length without any answer of the status: the next one is
  // short again.
  const bool quiet = fold.length == Duration::zero() || at >= fold.open_until + fold.length;
  fold.length =
      quiet || !fold.busy ? Duration(kFirstWindow) : std::min<Duration>(2 * fold.length, kLongestWindow);
  fold.busy = false;
  fold.open_until = at + fold.length;
  return true;
}

RefusalFolds::Duration RefusalFolds::due(TimePoint now, bool last, std::vector<Note>& notes) {
  Duration next = Duration::zero();
  for (auto& [status, fold] : folds_) {
    if (fold.count == 0) continue;
    if (last || now >= fold.open_until) {
      notes.push_back({status, std::exchange(fold.count, 0), fold.last_at});
      fold.busy = true;
      continue;
    }
    const Duration left = fold.open_until - now;
    if (next == Duration::zero() || left < next) next = left;
  }
  return next;
}

std::string logged_path(std::string_view path) {
  std::string storage;
  return std::string(logged_path_of(path, storage));
}

http::Layer access_log_layer() {
  return [](http::Request& request, http::Next next) { return log_request(request, next); };
}

AccessLogHandoff::AccessLogHandoff() {
  // Far more than the sinks' own queues hold: this queue never waits on an
  // output (the sinks drop when theirs are stuck), so it only fills when
  // requests outrun the writer's formatting for long.
  constexpr std::size_t kQueuedEvents = 1 << 20;
  // The writer's thread alone uses the folds.
  auto folds = std::make_shared<RefusalFolds>();
  auto repeated = std::make_shared<RepeatedEvents>();
  auto output = [folds, repeated](std::int64_t, std::string_view bytes) {
    unpack_and_emit(bytes, *folds, *repeated);
    return true;
  };
  // A count is written once its window is over, or at the close.
  auto idle = [folds](bool last) -> std::chrono::steady_clock::duration {
    std::vector<RefusalFolds::Note> notes;
    const auto next = folds->due(spdlog::log_clock::now(), last, notes);
    emit_notes(*trace_logger(), notes);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(next);
  };
  writer_ = std::make_shared<common::LineWriter>(std::move(output), kQueuedEvents, nullptr, "mirbex-access",
                                                 std::chrono::milliseconds(5), std::move(idle));
  common::LineWriter* none = nullptr;
  // One hand-off at a time; a second one leaves the first in place and
  // merely writes its own (empty) queue.
  installed_queue.compare_exchange_strong(none, writer_.get(), std::memory_order_acq_rel);
}

AccessLogHandoff::~AccessLogHandoff() { close(std::chrono::seconds(5)); }

void AccessLogHandoff::close(std::chrono::steady_clock::duration limit) {
  if (!writer_) return;
  common::LineWriter* mine = writer_.get();
  installed_queue.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
  writer_->close(limit);
  // Kept for the process: a request that read the pointer just before may
  // still push to it (and is refused).
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<std::shared_ptr<common::LineWriter>>;
  std::lock_guard hold(retired_mutex);
  retired->push_back(std::move(writer_));
}

bool AccessLogHandoff::flush_within(std::chrono::steady_clock::duration limit) const {
  return !writer_ || writer_->flush_within(limit);
}

}  // namespace mirbex::app
