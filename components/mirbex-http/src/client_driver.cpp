// The driver of one io_context's multi handle (client_parts.hpp).

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "client_parts.hpp"
#include "log.hpp"

namespace mirbex::http::client_detail {

// When a gathering first looks whether its input still grows
// (Driver::on_ready): the packets of a burst come microseconds apart. Each
// look that finds more puts the next one twice as far; a stream that grows
// at every look of a window takes none in the next ones.
constexpr std::chrono::microseconds kGatherLook{500};
// How many reads of a body come at once before its input gathers: the
// events that open a model's answer and its first token.
constexpr int kReadsBeforeGathering = 8;

std::atomic<std::uint64_t> gathered_read_count{0};

// The most idle connections one event set keeps open (each for at most
// libcurl's age limit of about two minutes).
constexpr long kIdleConnections = 64;

namespace {

// The bytes waiting to be read on socket `fd`; -1 when that cannot be told.
int bytes_waiting(curl_socket_t fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The scheme, host and port of `url` in lower case ("https://host:443"):
// the requests a bound on a host's connections counts together.
std::string host_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string scheme(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

}  // namespace

bool Driver::init(long max_host_connections, std::chrono::microseconds gather) {
  read_gather = std::max(gather, std::chrono::microseconds(0));
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return false;
  ready->assign(set);
  multi = curl().multi_init();
  curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
  curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
  curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // Idle connections kept for the next requests. libcurl's default keeps
  // four for each transfer under way, so a moment with fewer transfers
  // closes the connections a burst opened, and the next burst secures them
  // anew (a chat's many conversations each sending to the same platform).
  curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
  // The bound is the driver's own (start): libcurl's would hold a request
  // it was handed, its limits running meanwhile.
  host_bound = std::max(max_host_connections, 0L);
  return multi != nullptr;
}

int Driver::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& d = *static_cast<Driver*>(user);
  if (what == CURL_POLL_REMOVE) {
    d.forget(fd);
    return 0;
  }
  auto& watch = d.watches[fd];
  if (!watch) {
    watch = std::make_shared<Watch>();
    watch->fd = fd;
  }
  watch->wanted = what;
  return d.list(*watch) ? 0 : -1;  // -1: libcurl fails the transfer
}

int Driver::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& d = *static_cast<Driver*>(user);
  if (!d.curl_timer) return 0;
  if (timeout_ms < 0) {
    d.curl_timer->cancel();
    return 0;
  }
  d.curl_timer->expires_after(std::chrono::milliseconds(timeout_ms));
  d.curl_timer->async_wait([self = d.shared_from_this()](error_code ec) {
    if (ec) return;  // replaced or cancelled
    std::lock_guard lock(self->mu);
    if (self->dead) return;
    int running = 0;
    curl().multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    self->collect_done();
  });
  return 0;
}

bool Driver::list(Watch& watch) {
  std::uint32_t events = 0;
  if ((watch.wanted & CURL_POLL_IN) != 0) events |= EPOLLIN;
  if ((watch.wanted & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
  if (watch.gathering) events = 0;
  if (events == 0) {
    if (watch.in_set) ::epoll_ctl(ready->native_handle(), EPOLL_CTL_DEL, watch.fd, nullptr);
    watch.in_set = false;
    return true;
  }
  if (watch.in_set && events == watch.listed) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = watch.fd;
  if (::epoll_ctl(ready->native_handle(), watch.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, watch.fd, &ev) != 0) {
    logger()->warn("HTTP client cannot watch a socket error={}", std::strerror(errno));
    return false;
  }
  watch.in_set = true;
  watch.listed = events;
  wait_ready();
  return true;
}

void Driver::forget(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  it->second->gone = true;
  it->second->gather.reset();
  if (it->second->in_set) ::epoll_ctl(ready->native_handle(), EPOLL_CTL_DEL, fd, nullptr);
  watches.erase(it);
}

void Driver::wait_ready() {
  if (ready_waiting || dead || transfers.empty()) return;
  ready_waiting = true;
  ready->async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](error_code ec) { self->on_ready(ec); });
}

void Driver::on_ready(error_code ec) {
  std::lock_guard lock(mu);
  ready_waiting = false;
  if (dead) return;
  if (ec) {
    // Let go when the last transfer ended; a transfer started since the
    // cancel still needs the set watched.
    if (ec == asio::error::operation_aborted) wait_ready();
    return;
  }
  epoll_event events[64];
  const int n = ::epoll_wait(ready->native_handle(), events, 64, 0);
  const auto now = Clock::now();
  for (int i = 0; i < n; ++i) {
    const curl_socket_t fd = events[i].data.fd;
    auto it = watches.find(fd);
    if (it == watches.end()) continue;  // forgotten by an action on another socket
    const auto watch = it->second;
    if (watch->gathering) continue;
    const std::uint32_t got = events[i].events;
    int action = 0;
    if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) action |= CURL_CSELECT_IN;
    if ((got & EPOLLOUT) != 0) action |= CURL_CSELECT_OUT;
    if ((got & EPOLLERR) != 0) action |= CURL_CSELECT_ERR;
    if (action == CURL_CSELECT_IN && watch->body_reads >= kReadsBeforeGathering &&
        now - watch->last_read < read_gather) {
      start_gathering(watch);
      continue;
    }
    if ((action & CURL_CSELECT_IN) != 0) {
      // Input after a pause of a window or more: the stream is no longer steady.
      if (now - watch->last_read >= read_gather) watch->steady = false;
      watch->last_read = now;
    }
    act_on(*watch, action);
  }
  collect_done();
  wait_ready();
}

void Driver::start_gathering(const std::shared_ptr<Watch>& watch) {
  gathered_read_count.fetch_add(1, std::memory_order_relaxed);
  watch->gathering = true;
  list(*watch);
  if (!watch->gather) watch->gather.emplace(context);
  const auto end = watch->last_read + read_gather;
  if (watch->steady) {
    watch->gather->expires_at(end);
  } else {
    watch->waiting = bytes_waiting(watch->fd);
    watch->look = kGatherLook;
    watch->gather->expires_at(std::min(Clock::now() + watch->look, end));
  }
  watch->gather->async_wait(
      [self = shared_from_this(), watch](error_code ec) { self->on_gathered(watch, ec); });
}

void Driver::on_gathered(const std::shared_ptr<Watch>& watch, error_code ec) {
  std::lock_guard lock(mu);
  if (dead || watch->gone || !watch->gathering) return;  // the pause ended with its socket
  const auto end = watch->last_read + read_gather;
  const auto now = Clock::now();
  if (!ec && now < end && !watch->steady) {
    // The look: input still coming gathers on until the next look or the
    // window's end; input that stopped (or that cannot be measured) is read
    // now.
    const int waiting = bytes_waiting(watch->fd);
    if (waiting >= 0 && watch->waiting >= 0 && waiting != watch->waiting) {
      watch->waiting = waiting;
      watch->look *= 2;
      watch->steady = now + watch->look >= end;
      watch->gather->expires_at(std::min(now + watch->look, end));
      watch->gather->async_wait(
          [self = shared_from_this(), watch](error_code again) { self->on_gathered(watch, again); });
      return;
    }
  }
  watch->gathering = false;
  list(*watch);
  if (ec || (watch->wanted & CURL_POLL_IN) == 0) return;
  watch->last_read = Clock::now();
  act_on(*watch, CURL_CSELECT_IN);
  collect_done();
}

void Driver::act_on(Watch& watch, int action) {
  body_noted = false;
  int running = 0;
  curl().multi_socket_action(multi, watch.fd, action, &running);
  // The watch may be gone (the socket closed inside the action); its
  // record is still ours.
  if (body_noted) ++watch.body_reads;
}

void Driver::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = transfers.find(msg->easy_handle);
    if (it == transfers.end()) continue;
    auto st = it->second;
    const CURLcode code = msg->data.result;
    if (code == CURLE_OK) {
      long status = 0;
      curl().easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
      if (st->collecting_status == 0) st->collecting_status = static_cast<int>(status);
      finish(st, std::nullopt);
    } else {
      finish(st, error_from_curl(*st, code));
    }
  }
}

void Driver::finish(const std::shared_ptr<TransferState>& st, std::optional<ClientError> error) {
  if (st->waiting_for_host) {
    st->waiting_for_host = false;
    if (auto it = hosts.find(st->host); it != hosts.end()) {
      std::erase(it->second.waiting, st);
      if (it->second.running <= 0 && it->second.waiting.empty()) hosts.erase(it);
    }
    --waiting_for_hosts;
    active->fetch_sub(1);
  } else if (st->easy != nullptr && transfers.erase(st->easy) > 0) {
    curl().multi_remove_handle(multi, st->easy);
    active->fetch_sub(1);
    if (!st->host.empty()) release_host(st->host);
    if (transfers.empty()) let_go_of_loop();
  }
  settle(*st, std::move(error));
}

void Driver::release_host(const std::string& host) {
  auto it = hosts.find(host);
  if (it == hosts.end()) return;
  HostLine& line = it->second;
  --line.running;
  while (!dead && line.running < host_bound && !line.waiting.empty()) {
    auto next = std::move(line.waiting.front());
    line.waiting.pop_front();
    next->waiting_for_host = false;
    --waiting_for_hosts;
    if (begin(next)) {
      ++line.running;
    } else {
      active->fetch_sub(1);
    }
  }
  if (line.running <= 0 && line.waiting.empty()) hosts.erase(it);
}

void Driver::let_go_of_loop() {
  error_code ignored;
  if (ready_waiting && ready) ready->cancel(ignored);
  if (curl_timer) curl_timer->cancel();
  if (idle_timer) idle_timer->cancel();
  idle_armed = false;
}

void Driver::check_idle() {
  const auto now = Clock::now();
  auto next = std::chrono::milliseconds(1000);
  std::vector<std::shared_ptr<TransferState>> unserved;
  for (auto& [host, line] : hosts) {
    for (auto& st : line.waiting) {
      const auto limit = st->request.connection_wait;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - st->queued_at);
      if (waited >= limit)
        unserved.push_back(st);
      else
        next = std::min(next, limit - waited);
    }
  }
  for (auto& st : unserved) {
    finish(st, ClientError{ClientErrorKind::ConnectionWait,
                           fmt::format("no connection to {} free within {} ms", st->host,
                                       st->request.connection_wait.count()),
                           st->request.connection_wait});
  }
  std::vector<std::shared_ptr<TransferState>> stalled;
  for (auto& [easy, st] : transfers) {
    {
      std::lock_guard lock(st->mu);
      if (st->paused) continue;  // the reader is behind: not the sender's stall
    }
    const auto limit = st->request.idle_timeout;
    if (limit.count() <= 0) continue;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - st->last_activity);
    if (idle >= limit)
      stalled.push_back(st);
    else
      next = std::min(next, limit - idle);
  }
  for (auto& st : stalled) {
    finish(st, ClientError{ClientErrorKind::IdleTimeout,
                           fmt::format("no data received for {} ms", st->request.idle_timeout.count()),
                           st->request.idle_timeout});
  }
  arm_idle(next);
}

void Driver::arm_idle(std::chrono::milliseconds after) {
  if ((transfers.empty() && waiting_for_hosts == 0) || dead) {
    idle_armed = false;
    return;
  }
  idle_armed = true;
  idle_timer->expires_after(std::max(after, std::chrono::milliseconds(1)));
  idle_timer->async_wait([self = shared_from_this()](error_code ec) {
    std::lock_guard lock(self->mu);
    if (ec || self->dead) return;
    self->check_idle();
  });
}

void Driver::start(const std::shared_ptr<TransferState>& st) {
  std::lock_guard lock(mu);
  if (dead) {
    settle(*st, shutdown_error());
    return;
  }
  if (host_bound > 0) {
    st->host = host_of(st->request.url);
    HostLine& line = hosts[st->host];
    if (line.running >= host_bound) {
      // Its turn comes when a request to the host ends (release_host).
      st->waiting_for_host = true;
      st->queued_at = Clock::now();
      line.waiting.push_back(st);
      ++waiting_for_hosts;
      active->fetch_add(1);
      if (!idle_armed) arm_idle(std::chrono::milliseconds(1000));
      return;
    }
  }
  if (!begin(st)) return;
  active->fetch_add(1);
  if (host_bound > 0) ++hosts[st->host].running;
}

bool Driver::begin(const std::shared_ptr<TransferState>& st) {
  st->last_activity = Clock::now();
  if (curl().multi_add_handle(multi, st->easy) != CURLM_OK) {
    settle(*st, ClientError{ClientErrorKind::Transfer, "the transfer could not be started"});
    return false;
  }
  transfers.emplace(st->easy, st);
  // The new transfer's reply may come on a connection a stream ended on
  // a moment ago: its first reads are at once.
  for (auto& [fd, watch] : watches) {
    watch->body_reads = 0;
    watch->steady = false;
  }
  wait_ready();  // a reused connection is listed already
  if (!idle_armed) arm_idle(std::chrono::milliseconds(1000));
  return true;
}

void Driver::resume(const std::shared_ptr<TransferState>& st) {
  std::lock_guard lock(mu);
  if (dead || !transfers.contains(st->easy)) return;
  st->last_activity = Clock::now();
  curl().easy_pause(st->easy, CURLPAUSE_CONT);  // may deliver held bytes at once
  collect_done();
}

void Driver::abort(const std::shared_ptr<TransferState>& st, ClientErrorKind reason) {
  std::lock_guard lock(mu);
  if (dead) return;
  finish(st, ClientError{reason, reason == ClientErrorKind::TooLarge ? "the response body is too large"
                                                                     : "the request was cancelled"});
}

void Driver::shut_down() {
  std::lock_guard lock(mu);
  if (dead) return;
  dead = true;
  std::vector<std::shared_ptr<TransferState>> rest;
  for (auto& [host, line] : hosts)
    for (auto& st : line.waiting) rest.push_back(st);
  for (auto& [easy, st] : transfers) rest.push_back(st);
  for (auto& st : rest) finish(st, shutdown_error());
  while (!watches.empty()) forget(watches.begin()->first);
  curl_timer.reset();
  idle_timer.reset();
  if (multi != nullptr) curl().multi_cleanup(multi);
  multi = nullptr;
  ready.reset();  // the driver's own epoll set, closed
}

void note_body(Driver* driver) {
  if (driver != nullptr) driver->body_noted = true;
}

}  // namespace mirbex::http::client_detail
