#pragma once
// Small fakes of the session and approval ports, and a dispatcher serving
// the remote method set through a recording outbox, its hello greeting the
// device on real device streams (without send loops).
// Every fake keeps what it was asked in text lines ("list cursor=- limit=20")
// and may be told to fail every operation with one PortError.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/remote/catalog.hpp"
#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "rpc_fakes.hpp"
#include "rpc_fixtures.hpp"

namespace mirbex::tunnel::remote::testing {

inline std::string quoted(std::string s) { return "\"" + s + "\""; }

// Asked lines, kept under a lock.
class Asked {
 public:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline Session session_n(int n) {
  Session s;
  s.id = "s" + std::to_string(n);
  s.title = "Session " + std::to_string(n);
  s.created_at = 1000 + n;
  s.updated_at = 2000 + n;
  s.can_send = true;
  return s;
}

inline Message message_n(int n, std::string text = "") {
  Message m;
  m.id = "m" + std::to_string(n);
  m.created_at = 5000 + n;
  m.kind = MessageKind::Assistant;
  m.text = text.empty() ? "text " + std::to_string(n) : std::move(text);
  return m;
}

inline Approval tool_approval(std::string session_id, std::string id, std::string detail = "ls") {
  Approval a;
  a.id = std::move(id);
  a.session_id = std::move(session_id);
  a.can_allow = true;
  a.can_reject = true;
  a.body = ToolApproval{"Run", std::move(detail), std::nullopt, ToolKind::Execute};
  return a;
}

class FakeSessions final : public SessionPort {
 public:
  // Sessions newest first (the order phones see); messages oldest first.
  std::vector<Session> sessions;
  std::vector<Message> messages_of_s1;
  std::optional<PortError> fail;
  // The commit step of a send: its result, and a gate it waits at when set.
  PortResult<Done> commit_result = Done{};
  std::shared_ptr<common::async::Event> commit_gate;
  StopResult stop_result;
  bool ask_still_allowed = false;
  Asked asked;
  std::atomic<int> commits_run{0};
  std::atomic<int> sends{0};
  std::atomic<bool> last_still_allowed{true};

  PortTask<SessionPage> list(std::optional<std::string> cursor, std::uint32_t limit) override {
    asked.note("list cursor=" + cursor.value_or("-") + " limit=" + std::to_string(limit));
    if (fail) co_return std::unexpected(*fail);
    std::size_t from = 0;
    if (cursor) {
      while (from < sessions.size() && sessions[from].cursor() != *cursor) ++from;
      ++from;
    }
    SessionPage page;
    for (std::size_t i = from; i < sessions.size() && page.items.size() < limit; ++i)
      page.items.push_back(sessions[i]);
    page.more = from + page.items.size() < sessions.size();
    if (!page.items.empty()) page.cursor = page.items.back().cursor();
    co_return page;
  }
  PortTask<Session> get(std::string session_id) override {
    asked.note("get " + session_id);
    if (fail) co_return std::unexpected(*fail);
    for (const auto& s : sessions) {
      if (s.id == session_id) co_return s;
    }
    co_return std::unexpected(PortError::NotFound);
  }
  PortTask<MessagePage> messages(std::string session_id, std::optional<std::string> cursor,
                                 std::uint32_t limit) override {
    asked.note("messages " + session_id + " cursor=" + cursor.value_or("-") +
               " limit=" + std::to_string(limit));
    if (fail) co_return std::unexpected(*fail);
    std::size_t end = messages_of_s1.size();
    if (cursor) {
      end = 0;
      while (end < messages_of_s1.size() && messages_of_s1[end].cursor() != *cursor) ++end;
    }
    const std::size_t start = end > limit ? end - limit : 0;
    MessagePage page;
    for (std::size_t i = start; i < end; ++i) page.items.push_back(messages_of_s1[i]);
    page.more = start > 0;
    if (!page.items.empty()) page.cursor = page.items.front().cursor();
    co_return page;
  }
  PortTask<Message> message(std::string session_id, std::string message_id) override {
    asked.note("message " + session_id + " " + message_id);
    if (fail) co_return std::unexpected(*fail);
    for (const auto& m : messages_of_s1) {
      if (m.id == message_id) co_return m;
    }
    co_return std::unexpected(PortError::NotFound);
  }
  PortTask<SendReceipt> claim_send(std::string session_id, std::string text, rpc::Commit commit) override {
    static_cast<void>(commit);
    asked.note("claim_send " + session_id + " " + text);
    if (fail) co_return std::unexpected(*fail);
    const int n = ++sends;
    SendReceipt receipt;
    receipt.message_id = "m-sent-" + std::to_string(n);
    receipt.turn_id = "t-" + std::to_string(n);
    receipt.commit = commit_step(this, commit_gate, commit_result);
    co_return receipt;
  }
  PortTask<StopResult> stop(std::string session_id, std::string turn_id,
                            std::function<bool()> still_allowed) override {
    asked.note("stop " + session_id + " " + turn_id);
    if (ask_still_allowed) last_still_allowed = still_allowed();
    if (fail) co_return std::unexpected(*fail);
    co_return stop_result;
  }
  PortTask<std::optional<std::string>> visible(std::string session_id) override {
    asked.note("visible " + session_id);
    if (fail) co_return std::unexpected(*fail);
    co_return std::optional<std::string>();
  }

 private:
  static CommitStep commit_step(FakeSessions* self, std::shared_ptr<common::async::Event> gate,
                                PortResult<Done> result) {
    if (gate) co_await gate->wait();
    ++self->commits_run;
    co_return result;
  }
};

class FakeApprovals final : public ApprovalPort {
 public:
  ApprovalList pending;
  std::optional<PortError> fail;
  std::optional<PortError> fail_decide;
  CanDecide can = DecideReady{};
  Decided decided{DecideOutcome{true, false}, std::nullopt, 0};
  // decide waits at it when set.
  std::shared_ptr<common::async::Event> decide_gate;
  Asked asked;

  PortTask<ApprovalList> list(std::optional<std::string> session_id) override {
    asked.note("list " + session_id.value_or("-"));
    if (fail) co_return std::unexpected(*fail);
    co_return pending;
  }
  PortTask<CanDecide> can_decide(std::string session_id, std::string approval_id, Decision decision,
                                 rpc::Commit) override {
    asked.note("can_decide " + session_id + " " + approval_id + " " +
               std::to_string(static_cast<int>(decision)));
    if (fail) co_return std::unexpected(*fail);
    co_return can;
  }
  PortTask<Decided> decide(std::string session_id, std::string approval_id, Decision decision,
                           rpc::Commit) override {
    asked.note("decide " + session_id + " " + approval_id + " " + std::to_string(static_cast<int>(decision)));
    if (auto gate = decide_gate) co_await gate->wait();
    if (fail_decide) co_return std::unexpected(*fail_decide);
    co_return decided;
  }
  PortTask<std::optional<std::string>> newest_pending() override { co_return std::optional<std::string>(); }
  PortTask<std::vector<PendingAppearance>> pending_appearances() override {
    co_return std::vector<PendingAppearance>{};
  }
};

// Device streams without send loops: a test takes each send step itself.
// `push`: where their push driver is kept once made.
inline std::shared_ptr<DeviceStreams> manual_streams(
    std::shared_ptr<const common::Late<PushDriver>> push = nullptr) {
  return DeviceStreams::make({{}, nullptr, nullptr, {}, std::move(push)});
}

// A greeting that attaches the calling device to `streams`.
inline rpc::Step greet_on(std::shared_ptr<DeviceStreams> streams, rpc::Call call) {
  Greeting g = streams->greet(call.device(), call.session_key(), std::nullopt, call.sink(), "epochAAAAAA");
  call.hooks()->add([streams, device = call.device(), id = g.attach_id](bool delivered) {
    if (delivered) {
      streams->release(device, id);
    } else {
      streams->detach(device, id);
    }
  });
  co_return Json::object();
}

// A hello that greets on `streams`.
inline std::shared_ptr<const rpc::Method> greeting_hello(std::shared_ptr<DeviceStreams> streams) {
  return std::make_shared<rpc::testing::FnMethod>(
      rpc::MethodSpec{"tunnel.hello", 1, false, false, true},
      [streams](rpc::Params&) -> std::expected<rpc::Accepted, rpc::RpcError> {
        return rpc::Accepted([streams](rpc::Call c) { return greet_on(streams, std::move(c)); });
      });
}

// The remote method set behind a dispatcher, with a hello of its own.
struct MethodsRig {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeApprovals> approvals = std::make_shared<FakeApprovals>();
  std::shared_ptr<common::Late<PushDriver>> push = std::make_shared<common::Late<PushDriver>>();
  std::shared_ptr<DeviceStreams> streams = manual_streams(push);
  std::shared_ptr<rpc::testing::RecordingAudit> audit = std::make_shared<rpc::testing::RecordingAudit>();
  std::shared_ptr<rpc::testing::MemoryStore> store = std::make_shared<rpc::testing::MemoryStore>();
  std::shared_ptr<rpc::Dispatcher> dispatcher;
  DeviceId device = rpc::testing::device_n(6);
  std::shared_ptr<rpc::testing::RecordingOutbox> box = std::make_shared<rpc::testing::RecordingOutbox>();
  std::unique_ptr<rpc::RpcConversation> session;
  std::size_t answered = 0;
  std::uint32_t next_id = 1;

  explicit MethodsRig(std::optional<Batch2Deps> batch2 = std::nullopt)
      : MethodsRig([&](MethodsRig& rig) {
          MethodList list = methods(MethodDeps{rig.sessions, rig.approvals, rig.streams, std::move(batch2)});
          list.insert(list.begin(), greeting_hello(rig.streams));
          return list;
        }) {}
  // Serving the methods `table` gives (its hello greets when it is the
  // rig's own), at the pace of `options.clock`.
  explicit MethodsRig(const std::function<MethodList(MethodsRig&)>& table,
                      rpc::DispatcherOptions options = {}) {
    dispatcher = rpc::Dispatcher::watched(io.get_executor(), rpc::MethodTable::make(table(*this)),
                                          rpc::Hooks{audit, store}, nullptr, std::move(options));
    session = dispatcher->open(rpc::ChannelInfo{device, 1, 1, 0}, rpc::DeviceRecord{device, true}, box);
    EXPECT_EQ(call(R"("m":"tunnel.hello")"), R"({"id":1,"ok":true,"r":{},"t":"res"})");
    // The greeting is released once its answer went out.
    EXPECT_TRUE(common::testing::wait_until([&] { return is_attached(); }));
  }
  bool is_attached() const {
    auto snap = streams->snapshot(device);
    return snap && snap->attached && !snap->held;
  }
  std::uint32_t holds() const {
    auto snap = streams->snapshot(device);
    return snap ? snap->holds : 0;
  }
  ~MethodsRig() {
    if (session) session->on_end();
    session.reset();
    guard.reset();
    runner.join();
  }

  // Sends one request (its members after "id" and "t") and gives the answer.
  std::string call(std::string_view members) {
    const std::uint32_t id = next_id++;
    std::string request = R"({"id":)" + std::to_string(id) + R"(,"t":"req",)" + std::string(members) + "}";
    EXPECT_EQ(session->on_message(request), std::nullopt) << request;
    return box->nth(++answered);
  }
  // The same, giving the result ("r") or the error code ("e"."code") as text.
  std::string result(std::string_view members) {
    auto parsed = common::json::parse(call(members));
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    if ((*parsed)["ok"].get<bool>()) return common::json::to_text((*parsed)["r"]);
    return (*parsed)["e"]["code"].get<std::string>();
  }
  // Sends one request without waiting for its answer.
  void send(std::string_view members) {
    const std::uint32_t id = next_id++;
    std::string request = R"({"id":)" + std::to_string(id) + R"(,"t":"req",)" + std::string(members) + "}";
    EXPECT_EQ(session->on_message(request), std::nullopt) << request;
  }
  // Opens a gate from the dispatcher's thread.
  void open(std::shared_ptr<common::async::Event> gate) {
    boost::asio::post(io, [gate] { gate->set(); });
  }
  // The audit outcome of the last record.
  std::string last_outcome() const {
    auto o = audit->outcomes();
    return o.empty() ? std::string() : o.back();
  }
};

// Ports of the second batch that find nothing.
class NoFiles final : public FilePort {
 public:
  PortTask<std::string> root_of(std::string) override { co_return std::unexpected(PortError::NotFound); }
};

class NoCreate final : public CreatePort {
 public:
  PortTask<CreateClaim> claim_create(CreateRequest, rpc::Commit) override {
    co_return std::unexpected(PortError::NotFound);
  }
};

class NoCatalog final : public CatalogPort {
 public:
  PortTask<std::vector<catalog::Assistant>> assistants(std::optional<std::string>) override {
    co_return std::unexpected(PortError::NotFound);
  }
  PortTask<ModelCatalog> models(std::optional<std::string>) override {
    co_return std::unexpected(PortError::NotFound);
  }
};

// {"m":method,"p":params} (params as JSON text).
inline std::string req(std::string_view method, std::string_view params = "{}") {
  return R"("m":")" + std::string(method) + R"(","p":)" + std::string(params);
}
inline std::string idem_req(std::string_view method, std::string_view key, std::string_view params) {
  return R"("idem":")" + std::string(key) + R"(",)" + req(method, params);
}

}  // namespace mirbex::tunnel::remote::testing
