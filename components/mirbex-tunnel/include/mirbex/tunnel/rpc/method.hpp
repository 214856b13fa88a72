#pragma once
// The contract of remote methods. A method runs in two steps: `accept`, a
// synchronous first step that takes and checks every parameter and returns
// the continuation, and the continuation's asynchronous second step that
// does the work:
//
//   std::expected<Accepted, RpcError> accept(Params& p) const override {
//     auto id = p.opt_string("session_id", 120);
//     if (!id) return std::unexpected(id.error());
//     return Accepted([id = *id](Call call) { return get_session(id, std::move(call)); });
//   }
//
// Methods are collected once in a MethodTable, which refuses names outside
// the allow list and every name of the never-exposed families.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/tunnel/rpc/commit.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"
#include "mirbex/tunnel/rpc/outbox_port.hpp"
#include "mirbex/tunnel/rpc/standing.hpp"

namespace mirbex::tunnel::rpc {

struct MethodSpec {
  std::string_view name;
  std::uint16_t since = 1;
  bool idempotent = false;
  bool detached = false;
  bool writes = false;
};

class Call;

using Step = boost::asio::awaitable<Outcome>;
// The continuation: called at most once, with the call by value.
using Accepted = std::move_only_function<Step(Call)>;

class Method {
 public:
  virtual ~Method() = default;
  virtual MethodSpec spec() const = 0;
  // Must not wait and must not keep a nested Params beyond its return.
  virtual std::expected<Accepted, RpcError> accept(Params& params) const = 0;
};

namespace names {
bool never_exposed(std::string_view name);
}  // namespace names

class MethodTable {
 public:
  struct Entry {
    std::shared_ptr<const Method> method;
    std::string name;
    std::uint16_t since = 1;
    bool idempotent = false;
    bool detached = false;
    bool writes = false;
  };

  // Raises a panic naming the first method that breaks a rule of the table.
  static std::shared_ptr<const MethodTable> make(std::vector<std::shared_ptr<const Method>> methods);
  // The entry of exactly `name`.
  const Entry* find(std::string_view name) const;
  // Every entry, by name (checks over every method).
  std::vector<const Entry*> entries() const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// Runs the first step and checks that every parameter was taken.
std::expected<Accepted, RpcError> accepted(const Method& method, Params params);

// A call's after-answer hooks: open until run, then closed for good. A hook
// added after the run runs at once with false.
class AfterAnswer {
 public:
  using Hook = std::move_only_function<void(bool)>;
  void add(Hook hook);
  void run(bool flag);

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Hook> hooks_;
};

// Runs one hook inside a remote-call region; an exception is logged and
// goes no further.
void run_hook(AfterAnswer::Hook& hook, bool flag);

// Holds a call's hooks for its job; dropping it runs the hooks still queued
// with false.
class AnswerHooks {
 public:
  explicit AnswerHooks(std::shared_ptr<AfterAnswer> hooks) : hooks_(std::move(hooks)) {}
  AnswerHooks(AnswerHooks&&) noexcept = default;
  AnswerHooks& operator=(AnswerHooks&&) = delete;
  ~AnswerHooks();
  void run(bool flag);

 private:
  std::shared_ptr<AfterAnswer> hooks_;
};

// The channel a session runs on, as the channel layer describes it.
struct ChannelInfo {
  DeviceId device;  // as the relay named it
  std::uint32_t channel = 0;
  std::uint16_t version = 1;
  std::uint8_t flag = 0;
};

// One accepted remote call as its second step sees it.
class Call {
 public:
  Call(ChannelInfo channel, SessionKey key, std::uint32_t id, DeviceId device,
       std::optional<std::string> idem, std::shared_ptr<Standing> standing, EventSink sink,
       std::shared_ptr<Work> work, std::shared_ptr<Tally> sections);

  std::uint32_t id() const { return id_; }
  const std::optional<std::string>& idem() const { return idem_; }
  const ChannelInfo& channel() const { return channel_; }
  const DeviceId& device() const { return device_; }
  SessionKey session_key() const { return key_; }
  const std::shared_ptr<Standing>& standing() const { return standing_; }
  const EventSink& sink() const { return sink_; }
  const std::shared_ptr<Work>& work() const { return work_; }
  const std::shared_ptr<Tally>& sections() const { return sections_; }
  const std::shared_ptr<AuditCell>& audit_cell() const { return audit_; }
  const std::shared_ptr<AfterAnswer>& hooks() const { return hooks_; }
  const std::shared_ptr<std::atomic<bool>>& unchanged() const { return unchanged_; }
  const std::shared_ptr<std::atomic<bool>>& close_after_answer() const { return close_after_answer_; }
  const std::optional<Commit>& commit() const { return commit_; }
  const std::optional<CommitTrail>& trail() const { return trail_; }

  void set_commit(Commit commit, CommitTrail trail);
  void audit_object(AuditObject object) { audit_->set(std::move(object)); }
  // not_allowed once the device is revoked or forgetting itself.
  std::expected<void, RpcError> still_allowed() const;

 private:
  ChannelInfo channel_;
  SessionKey key_;
  std::uint32_t id_ = 0;
  DeviceId device_;
  std::optional<std::string> idem_;
  std::shared_ptr<Standing> standing_;
  EventSink sink_;
  std::shared_ptr<Work> work_;
  std::shared_ptr<Tally> sections_;
  std::shared_ptr<AuditCell> audit_ = std::make_shared<AuditCell>();
  std::shared_ptr<AfterAnswer> hooks_ = std::make_shared<AfterAnswer>();
  std::shared_ptr<std::atomic<bool>> unchanged_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> close_after_answer_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<Commit> commit_;
  std::optional<CommitTrail> trail_;
};

}  // namespace mirbex::tunnel::rpc
