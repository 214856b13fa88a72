#pragma once
// What the team MCP tests share: a client that speaks the endpoint's frames
// as a slot's agent would (blocking, over real TCP, with a read time limit),
// and stand-ins for the conversation side of a running team: a provisioning
// port, turns that stay running until released, and a task manager.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/ports.hpp"
#include "mirbex/team/provisioning.hpp"
#include "team_bound.hpp"

namespace mirbex::team::testing {

inline std::string frame_of(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

// One connection to a team MCP endpoint, used from the test's thread.
class McpTestClient {
 public:
  explicit McpTestClient(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(60))
      : read_limit_(read_limit) {
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }

  void send_raw(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void send(std::string_view body) { send_raw(frame_of(body)); }

  // The next frame's body; none when the connection ended (or nothing came
  // within the read limit).
  std::optional<std::string> read_body() {
    unsigned char head[4];
    if (!read_exactly(head, sizeof head)) return std::nullopt;
    const std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                          (std::size_t{head[2]} << 8) | std::size_t{head[3]};
    std::string body(n, '\0');
    if (!read_exactly(body.data(), n)) return std::nullopt;
    return body;
  }
  // True when the server closed the connection (end of stream, not a time-out).
  bool closed_by_server() {
    if (!readable()) return false;
    char c = 0;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  // A request sent, its reply left to read.
  void send_request(std::uint64_t id, std::string_view method, const Json& params) {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    if (!params.is_null()) request["params"] = params;
    send(common::json::to_text(request));
  }
  // A tools/call sent, its reply left to read.
  void send_tool(std::uint64_t id, std::string_view name, const Json& arguments) {
    Json params = Json::object();
    params["name"] = name;
    params["arguments"] = arguments;
    send_request(id, "tools/call", params);
  }
  // A request and its reply, parsed.
  Json call(std::uint64_t id, std::string_view method, const Json& params) {
    send_request(id, method, params);
    auto body = read_body();
    if (!body) return Json();
    auto parsed = common::json::parse(*body);
    return parsed ? *parsed : Json();
  }
  Json initialize(std::uint64_t id, std::string_view slot, std::string_view token) {
    Json params = Json::object();
    params["slot_id"] = slot;
    params["auth_token"] = token;
    return call(id, "initialize", params);
  }
  // The result of a tools/call: {text, is_error}.
  std::pair<std::string, bool> tool(std::uint64_t id, std::string_view name, const Json& arguments) {
    Json params = Json::object();
    params["name"] = name;
    params["arguments"] = arguments;
    const Json reply = call(id, "tools/call", params);
    if (reply.is_null()) return {"<no reply: the connection ended or the reply was unreadable>", true};
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object())
      return {"<no result: " + common::json::to_text(reply) + ">", true};
    return {(*result)["content"][0]["text"].get<std::string>(), result->value("isError", false)};
  }

  // The tool's text, with "ERROR: " in front of a failure.
  std::string tool_text(std::uint64_t id, std::string_view name, const Json& arguments) {
    auto [text, failed] = tool(id, name, arguments);
    return failed ? "ERROR: " + text : text;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Whether bytes (or the stream's end) came within the read limit. A
  // receive time-out on the socket would not do: Asio's blocking read waits
  // again after it.
  bool readable() {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&ready, 1, static_cast<int>(read_limit_.count()));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }
  bool read_exactly(void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
      if (!readable()) return false;
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(at, size), ec);
      if (ec) return false;
      at += n;
      size -= n;
    }
    return true;
  }

  std::chrono::milliseconds read_limit_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

// The conversation side of slot provisioning: records every call; fails the
// warm-up of the conversations it is told to.
class StandInProvisioning final : public TeamConversationProvisioningPort {
 public:
  // The conversation is stored (and kept, with its binding) before the
  // creation answers, with its temporary workspace folder when folders are
  // made (make_workspaces_in) and its binding names no workspace; a held
  // creation then waits until released.
  boost::asio::awaitable<TeamResult<SlotConversation>> create_team_conversation(
      TeamConversationCreateRequest request) override {
    SlotConversation made;
    std::shared_ptr<common::async::Event> hold;
    bool answer_when_cut = false;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("create " + request.name);
      if (creation_throws_) throw std::runtime_error("conversation store unreadable");
      made.conversation_id = "conv-" + std::to_string(++created_);
      if (workspaces_ && !request.extra.contains("workspace")) {
        const auto folder = *workspaces_ / ("temp-" + made.conversation_id);
        std::filesystem::create_directories(folder);
        made.made_workspace = folder.string();
      }
      kept_[made.conversation_id] = {request.user_id, request.extra};
      hold = hold_;
      answer_when_cut = answer_when_cut_;
      if (hold) ++held_;
    }
    if (hold && answer_when_cut) {
      try {
        co_await hold->wait();
      } catch (const boost::system::system_error&) {
        // The creation's last write ended whole as the stop landed: it
        // answers, and the caller's next wait is cut.
      }
    } else if (hold) {
      co_await hold->wait();
    }
    co_return made;
  }
  boost::asio::awaitable<TeamResult<void>> adopt_team_conversation(
      TeamConversationAdoptRequest request) override {
    std::lock_guard lock(mutex_);
    auto& kept = kept_[request.conversation_id];
    kept.user_id = request.user_id;
    kept.extra.update(request.extra);
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                                Json patch) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("patch " + conversation_id);
    if (auto it = kept_.find(conversation_id); it != kept_.end()) it->second.extra.update(patch);
    patches_.emplace_back(conversation_id, std::move(patch));
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<std::vector<TeamBoundConversation>>> list_team_bound_conversations(
      std::optional<std::string> team_id) override {
    std::lock_guard lock(mutex_);
    co_return bound_in(kept_, team_id);
  }
  boost::asio::awaitable<TeamResult<bool>> conversation_holds_messages(std::string conversation_id) override {
    std::lock_guard lock(mutex_);
    co_return written_.contains(conversation_id);
  }

  // Creations from now on wait, once their conversation is stored, until
  // release_creations (a spawn held between its two steps).
  void hold_creations() {
    std::lock_guard lock(mutex_);
    hold_ = std::make_shared<common::async::Event>();
  }
  void release_creations() {
    std::shared_ptr<common::async::Event> hold;
    {
      std::lock_guard lock(mutex_);
      hold.swap(hold_);
    }
    if (hold) hold->set();
  }
  // Warm-ups from now on wait until release_warmups (an attach held back,
  // so that the new slot's loop is not registered yet).
  void hold_warmups() {
    std::lock_guard lock(mutex_);
    warmup_hold_ = std::make_shared<common::async::Event>();
  }
  void release_warmups() {
    std::shared_ptr<common::async::Event> hold;
    {
      std::lock_guard lock(mutex_);
      hold.swap(warmup_hold_);
    }
    if (hold) hold->set();
  }
  std::size_t held_warmups() const {
    std::lock_guard lock(mutex_);
    return held_warmups_;
  }
  // Creations that have begun to wait on a hold.
  std::size_t held_creations() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // A conversation kept as if an older version had left it, with its binding.
  void keep(const std::string& id, const std::string& user_id, Json extra) {
    std::lock_guard lock(mutex_);
    kept_[id] = {user_id, std::move(extra)};
  }
  // The conversation holds messages from now on.
  void write_in(const std::string& id) {
    std::lock_guard lock(mutex_);
    written_.insert(id);
  }
  // The conversations still kept (made and not deleted), with their settings.
  std::map<std::string, Json> kept() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> out;
    for (const auto& [id, conversation] : kept_) out[id] = conversation.extra;
    return out;
  }
  boost::asio::awaitable<TeamResult<void>> warmup_agent_process(
      std::string, std::string conversation_id, std::shared_ptr<ai_agent::IWorkerTaskManager>) override {
    bool fail = false;
    std::shared_ptr<common::async::Event> hold;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("warmup " + conversation_id);
      fail = failing_.contains(conversation_id);
      hold = warmup_hold_;
      if (hold) ++held_warmups_;
    }
    if (hold) co_await hold->wait();
    if (fail) co_return std::unexpected(TeamError::invalid_request("no agent program"));
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> delete_team_conversation(std::string,
                                                                    std::string conversation_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("delete " + conversation_id);
    kept_.erase(conversation_id);
    co_return TeamResult<void>{};
  }
  // Removes the conversation and the folder its creation made, as the
  // application's take-back does.
  boost::asio::awaitable<TeamResult<void>> take_back_team_conversation(
      std::string, std::string conversation_id, std::optional<std::string> made_workspace) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("take back " + conversation_id);
    kept_.erase(conversation_id);
    if (made_workspace) std::filesystem::remove_all(*made_workspace);
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<void>> clear_acp_runtime_mode(std::string conversation_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("clear " + conversation_id);
    co_return TeamResult<void>{};
  }

  // Creations from now on make a temporary workspace folder below `root`
  // ("temp-" and the conversation's id) when their binding names none.
  void make_workspaces_in(std::filesystem::path root) {
    std::lock_guard lock(mutex_);
    workspaces_ = std::move(root);
  }
  // Held creations, when cut, answer as if their last write had ended whole
  // as the cut landed (the caller's next wait is cut instead).
  void answer_held_creations_when_cut() {
    std::lock_guard lock(mutex_);
    answer_when_cut_ = true;
  }

  void fail_warmup(const std::string& conversation_id) {
    std::lock_guard lock(mutex_);
    failing_.insert(conversation_id);
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failing_.clear();
    creation_throws_ = false;
  }
  // A conversation's creation ends in an exception (a store that breaks
  // beneath it) instead of an error.
  void throw_on_creation() {
    std::lock_guard lock(mutex_);
    creation_throws_ = true;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // The last "team_mcp_stdio_config" written into the conversation.
  std::optional<Json> stdio_config(const std::string& conversation_id) const {
    std::lock_guard lock(mutex_);
    std::optional<Json> out;
    for (const auto& [id, patch] : patches_) {
      if (id == conversation_id && patch.contains("team_mcp_stdio_config"))
        out = patch["team_mcp_stdio_config"];
    }
    return out;
  }

 private:
  struct Kept {
    std::string user_id;
    Json extra = Json::object();
  };
  mutable std::mutex mutex_;
  int created_ = 0;
  bool creation_throws_ = false;
  std::optional<std::filesystem::path> workspaces_;
  bool answer_when_cut_ = false;
  std::map<std::string, Kept> kept_;
  std::set<std::string> written_;
  std::shared_ptr<common::async::Event> hold_;
  std::size_t held_ = 0;
  std::shared_ptr<common::async::Event> warmup_hold_;
  std::size_t held_warmups_ = 0;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, Json>> patches_;
};

// Turns that report their start and then stay running until released, so
// that the team run stays active while a test calls tools.
class ParkedTurns final : public AgentTurnExecutionPort {
 public:
  boost::asio::awaitable<std::expected<AgentTurnOutcome, AgentTurnExecutionError>> run_agent_turn(
      AgentTurnRequest request) override {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++calls_;
      AgentTurnRequest kept = request;
      kept.on_child_started.reset();
      requests_.push_back(std::move(kept));
    }
    const std::string turn_id = "turn-" + std::to_string(n);
    if (request.on_child_started && request.team_run_id) {
      ActiveChildTurn child{*request.team_run_id, request.slot_id, request.role, request.conversation_id,
                            turn_id};
      co_await (*request.on_child_started)(std::move(child));
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!released_.load()) {
      boost::system::error_code ec;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    co_return AgentTurnOutcome{request.conversation_id, turn_id, std::nullopt, AgentTurnStatus::Completed};
  }

  void release() { released_.store(true); }
  std::vector<AgentTurnRequest> requests_for(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    std::vector<AgentTurnRequest> out;
    for (const auto& r : requests_) {
      if (r.slot_id == slot) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::atomic<bool> released_{false};
  std::vector<AgentTurnRequest> requests_;
};

// Keeps the kills it is asked for; runs no agents.
class StandInTasks final : public ai_agent::IWorkerTaskManager {
 public:
  std::optional<ai_agent::AgentInstance> get_task(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(ai_agent::AgentError::internal("not here"));
  }
  std::expected<void, ai_agent::AgentError> kill(std::string_view conversation_id,
                                                 std::optional<ai_agent::AgentKillReason> reason) override {
    std::lock_guard lock(mutex_);
    kills_.emplace_back(conversation_id, reason);
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string, std::optional<ai_agent::AgentKillReason>) override {
    co_return;
  }
  void clear() override {}
  std::size_t active_count() const override { return 0; }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }

  std::vector<std::pair<std::string, std::optional<ai_agent::AgentKillReason>>> kills() const {
    std::lock_guard lock(mutex_);
    return kills_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<ai_agent::AgentKillReason>>> kills_;
};

// Projected conversation rows kept in memory.
class KeptProjections final : public TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return "p" + std::to_string(++minted_); }
  boost::asio::awaitable<TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string) override {
    std::optional<db::MessageRow> found;
    {
      std::lock_guard lock(mutex_);
      for (const auto& row : rows_) {
        if (row.conversation_id == conversation_id && row.msg_id == msg_id) found = row;
      }
    }
    co_return found;
  }
  boost::asio::awaitable<TeamResult<void>> insert_projected_message(const db::MessageRow& row,
                                                                    std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    rows_.push_back(row);
    co_return TeamResult<void>{};
  }
  boost::asio::awaitable<TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow& row, std::optional<std::string>) override {
    std::optional<db::MessageRow> found;
    {
      std::lock_guard lock(mutex_);
      for (const auto& kept : rows_) {
        if (kept.conversation_id == row.conversation_id && kept.msg_id == row.msg_id) found = kept;
      }
      if (!found) rows_.push_back(row);
    }
    co_return found;
  }

 private:
  std::mutex mutex_;
  std::atomic<int> minted_{0};
  std::vector<db::MessageRow> rows_;
};

}  // namespace mirbex::team::testing
