// The outgoing HTTP client over libcurl's multi interface (client.hpp).
//
// One thread owns the multi handle and every easy handle; other threads talk
// to it through a command queue and curl_multi_wakeup. A transfer's shared
// state (headers, the body buffer, the end) is guarded by its own mutex and
// announced through a WaitSet, which resumes each reader on its own executor.

#include "mirbex/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const char* client_error_kind_name(ClientErrorKind kind) noexcept {
  switch (kind) {
    case ClientErrorKind::InvalidRequest:
      return "invalid_request";
    case ClientErrorKind::Connect:
      return "connect";
    case ClientErrorKind::ConnectTimeout:
      return "connect_timeout";
    case ClientErrorKind::IdleTimeout:
      return "idle_timeout";
    case ClientErrorKind::Timeout:
      return "timeout";
    case ClientErrorKind::Tls:
      return "tls";
    case ClientErrorKind::Transfer:
      return "transfer";
    case ClientErrorKind::TooLarge:
      return "too_large";
    case ClientErrorKind::Cancelled:
      return "cancelled";
    case ClientErrorKind::Shutdown:
      return "shutdown";
  }
  return "transfer";
}

struct ClientResponse::State {
  std::shared_ptr<HttpClient::Core> core;
  ClientRequest request;
  common::async::WaitSet waits;

  // Owned by the transfer thread once started.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  int collecting_status = 0;
  Headers collecting;
  Clock::time_point last_activity{};

  // Shared; guarded by `mu`.
  mutable std::mutex mu;
  bool headers_ready = false;
  int status = 0;
  Headers headers;
  std::string buffer;
  bool paused = false;
  bool cancelled = false;  // by cancel(): reads end with Cancelled, buffered bytes dropped
  bool done = false;
  std::optional<ClientError> error;

  ~State() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

using TransferState = ClientResponse::State;

namespace client_detail {

enum class CommandKind { Start, Resume, Abort };

struct Command {
  CommandKind kind;
  std::shared_ptr<TransferState> state;
  ClientErrorKind reason = ClientErrorKind::Cancelled;
};

// Marks the transfer ended (with `error` unless it is empty) and wakes its reader.
void settle(TransferState& st, std::optional<ClientError> error) {
  {
    std::lock_guard lock(st.mu);
    if (st.done) return;
    st.done = true;
    if (error) st.error = std::move(error);
    if (!st.headers_ready) {
      // A failure before the end of the headers leaves the status at 0.
      st.headers_ready = true;
      if (!st.error) {
        st.status = st.collecting_status;
        st.headers = std::move(st.collecting);
      }
    }
  }
  st.waits.notify_all();
}

ClientError error_from_curl(TransferState& st, CURLcode code) {
  ClientErrorKind kind = ClientErrorKind::Transfer;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = ClientErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(st.easy, CURLINFO_CONNECT_TIME_T, &connected);
      kind = connected == 0 ? ClientErrorKind::ConnectTimeout : ClientErrorKind::Timeout;
      break;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = ClientErrorKind::Tls;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = ClientErrorKind::InvalidRequest;
      break;
    default:
      break;
  }
  std::string text = st.error_text[0] != '\0' ? st.error_text : curl_easy_strerror(code);
  return ClientError{kind, std::move(text)};
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  st.last_activity = Clock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    st.collecting.clear();
    st.collecting_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      st.collecting_status = status;
    }
    return n;
  }
  if (line.empty()) {
    const int status = st.collecting_status;
    if (status < 200) return n;  // 1xx: the real status follows
    if (st.request.max_redirects > 0 && status >= 300 && status < 400 && st.collecting.contains("location"))
      return n;  // libcurl follows it
    {
      std::lock_guard lock(st.mu);
      st.headers_ready = true;
      st.status = status;
      st.headers = std::move(st.collecting);
    }
    st.collecting = Headers{};
    st.waits.notify_all();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st.collecting.add(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t n = size * count;
  {
    std::lock_guard lock(st.mu);
    if (!st.buffer.empty() && st.buffer.size() + n > st.request.buffer_limit) {
      st.paused = true;  // libcurl keeps these bytes and hands them over again on resume
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!st.headers_ready) {
      st.headers_ready = true;
      st.status = st.collecting_status;
      st.headers = std::move(st.collecting);
    }
    st.buffer.append(data, n);
  }
  st.last_activity = Clock::now();
  st.waits.notify_all();
  return n;
}

bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool valid_header_text(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace client_detail

using namespace client_detail;

struct HttpClient::Core {
  Options options;
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::size_t> active{0};

  std::mutex mu;  // guards `commands` and `stopping`
  std::vector<Command> commands;
  bool stopping = false;

  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers;

  void post(Command command) {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        if (command.kind == CommandKind::Start)
          settle(*command.state, ClientError{ClientErrorKind::Shutdown, "the HTTP client has shut down"});
        return;
      }
      commands.push_back(std::move(command));
      curl_multi_wakeup(multi);  // under the lock: the destructor frees `multi` once `stopping` is set
    }
  }

  void finish(const std::shared_ptr<TransferState>& st, std::optional<ClientError> error) {
    if (st->easy != nullptr && transfers.erase(st->easy) > 0) {
      curl_multi_remove_handle(multi, st->easy);
      active.fetch_sub(1);
    }
    settle(*st, std::move(error));
  }

  void start(const std::shared_ptr<TransferState>& st) {
    st->last_activity = Clock::now();
    if (curl_multi_add_handle(multi, st->easy) != CURLM_OK) {
      settle(*st, ClientError{ClientErrorKind::Transfer, "the transfer could not be started"});
      return;
    }
    transfers.emplace(st->easy, st);
    active.fetch_add(1);
  }

  void resume(const std::shared_ptr<TransferState>& st) {
    if (!transfers.contains(st->easy)) return;
    st->last_activity = Clock::now();
    curl_easy_pause(st->easy, CURLPAUSE_CONT);  // may deliver held bytes at once
  }

  // Ends transfers that received nothing for their idle limit; returns the
  // time until the nearest idle deadline.
  std::chrono::milliseconds check_idle() {
    const auto now = Clock::now();
    auto next = std::chrono::milliseconds(1000);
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
                             fmt::format("no data received for {} ms", st->request.idle_timeout.count())});
    }
    return next;
  }

  void run() {
    for (;;) {
      std::vector<Command> batch;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        batch.swap(commands);
        stop = stopping;
      }
      for (auto& command : batch) {
        switch (command.kind) {
          case CommandKind::Start:
            start(command.state);
            break;
          case CommandKind::Resume:
            resume(command.state);
            break;
          case CommandKind::Abort:
            finish(command.state, ClientError{command.reason, command.reason == ClientErrorKind::TooLarge
                                                                  ? "the response body is too large"
                                                                  : "the request was cancelled"});
            break;
        }
      }
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = transfers.find(msg->easy_handle);
        if (it == transfers.end()) continue;
        auto st = it->second;
        const CURLcode code = msg->data.result;
        if (code == CURLE_OK) {
          long status = 0;
          curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
          if (st->collecting_status == 0) st->collecting_status = static_cast<int>(status);
          finish(st, std::nullopt);
        } else {
          finish(st, error_from_curl(*st, code));
        }
      }
      const auto wait = check_idle();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)), nullptr);
    }
    std::vector<std::shared_ptr<TransferState>> rest;
    for (auto& [easy, st] : transfers) rest.push_back(st);
    for (auto& st : rest) finish(st, ClientError{ClientErrorKind::Shutdown, "the HTTP client has shut down"});
    std::vector<Command> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(commands);
    }
    for (auto& command : batch)
      if (command.kind == CommandKind::Start)
        settle(*command.state, ClientError{ClientErrorKind::Shutdown, "the HTTP client has shut down"});
  }

  // Prepares the easy handle of a request; an error when the request is refused.
  std::optional<ClientError> prepare(TransferState& st) {
    auto& req = st.request;
    if (!valid_method(req.method)) return ClientError{ClientErrorKind::InvalidRequest, "invalid method"};
    if (!(req.url.starts_with("http://") || req.url.starts_with("https://")) || !valid_header_text(req.url))
      return ClientError{ClientErrorKind::InvalidRequest, "the URL must be an http or https URL"};
    for (const auto& [name, value] : req.headers) {
      if (name.empty() || name.find(':') != std::string::npos || !valid_header_text(name) ||
          !valid_header_text(value))
        return ClientError{ClientErrorKind::InvalidRequest, "invalid header field"};
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return ClientError{ClientErrorKind::Transfer, "the transfer could not be created"};
    st.easy = easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, st.error_text);
    if (curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
      return ClientError{ClientErrorKind::InvalidRequest, "the URL could not be parsed"};
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (req.max_redirects > 0) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    }
    if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (!req.body.empty() || req.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      }
      if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    bool has_content_type = false;
    for (const auto& [name, value] : req.headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      st.header_list = curl_slist_append(st.header_list, line.c_str());
    }
    // libcurl would add a form content type and wait for "100 Continue".
    if (!has_content_type && !req.body.empty())
      st.header_list = curl_slist_append(st.header_list, "Content-Type:");
    st.header_list = curl_slist_append(st.header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, st.header_list);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long>(req.connect_timeout.count(), 1)));
    if (req.total_timeout.count() > 0)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
    if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.ca_path) curl_easy_setopt(easy, CURLOPT_CAPATH, options.ca_path->c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    return std::nullopt;
  }
};

// ---- ClientResponse ---------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
ClientResponse::~ClientResponse() { cancel(); }

int ClientResponse::status() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->status;
}

const Headers& ClientResponse::headers() const {
  static const Headers none;
  return state_ ? state_->headers : none;  // set once, before send() returned
}

void ClientResponse::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->cancelled = true;
    state_->buffer.clear();
  }
  state_->core->post(Command{CommandKind::Abort, state_, ClientErrorKind::Cancelled});
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::next_chunk() {
  auto st = state_;
  if (!st) co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "no transfer"});
  for (;;) {
    const auto seen = st->waits.epoch();
    bool resume = false;
    {
      std::unique_lock lock(st->mu);
      if (st->cancelled)
        co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "the request was cancelled"});
      if (!st->buffer.empty()) {
        std::string out;
        out.swap(st->buffer);
        if (st->paused) {
          st->paused = false;
          resume = true;
        }
        lock.unlock();
        if (resume) st->core->post(Command{CommandKind::Resume, st});
        co_return out;
      }
      if (st->done) {
        if (st->error) co_return std::unexpected(*st->error);
        co_return std::string();
      }
    }
    try {
      co_await st->waits.wait(seen);
    } catch (const boost::system::system_error&) {
      st->core->post(Command{CommandKind::Abort, st, ClientErrorKind::Cancelled});
      co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "the request was cancelled"});
    }
  }
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::read_all(std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return body;
    if (body.size() + chunk->size() > limit) {
      if (state_) state_->core->post(Command{CommandKind::Abort, state_, ClientErrorKind::TooLarge});
      co_return std::unexpected(
          ClientError{ClientErrorKind::TooLarge, fmt::format("the response body exceeds {} bytes", limit)});
    }
    body += *chunk;
  }
}

// ---- HttpClient -------------------------------------------------------------

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : core_(std::make_shared<Core>()) {
  init_curl_once();
  if (!options.ca_file) options.ca_file = env_text("SSL_CERT_FILE");
  if (!options.ca_path) options.ca_path = env_text("SSL_CERT_DIR");
  core_->options = std::move(options);
  core_->multi = curl_multi_init();
  core_->thread = std::thread([core = core_.get()] { core->run(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    curl_multi_wakeup(core_->multi);
  }
  core_->thread.join();
  // Easy handles still referenced by responses are cleaned up with their state.
  curl_multi_cleanup(core_->multi);
  core_->multi = nullptr;
}

std::size_t HttpClient::active_transfers() const { return core_->active.load(); }

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(ClientRequest request) {
  auto st = std::make_shared<TransferState>();
  st->core = core_;
  st->request = std::move(request);
  if (st->request.buffer_limit == 0) st->request.buffer_limit = 1;
  if (auto refused = core_->prepare(*st)) co_return std::unexpected(std::move(*refused));
  core_->post(Command{CommandKind::Start, st});
  for (;;) {
    const auto seen = st->waits.epoch();
    {
      std::lock_guard lock(st->mu);
      if (st->headers_ready) {
        if (st->done && st->error && st->status == 0) co_return std::unexpected(*st->error);
        break;
      }
    }
    try {
      co_await st->waits.wait(seen);
    } catch (const boost::system::system_error&) {
      core_->post(Command{CommandKind::Abort, st, ClientErrorKind::Cancelled});
      co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "the request was cancelled"});
    }
  }
  co_return ClientResponse(std::move(st));
}

asio::awaitable<std::expected<ClientReply, ClientError>> HttpClient::fetch(ClientRequest request,
                                                                           std::size_t body_limit) {
  auto response = co_await send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->read_all(body_limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  ClientReply reply;
  reply.status = response->status();
  reply.headers = response->headers();
  reply.body = std::move(*body);
  co_return reply;
}

}  // namespace mirbex::http
