#pragma once
// Runs remote methods the way a job does: the first step on the request's
// parameters, then the second step with a call of one device, on a runtime
// of two threads; answers are written as their compact JSON text or as
// "error:<code>".

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/rpc/method.hpp"
#include "rpc_fakes.hpp"
#include "rpc_fixtures.hpp"

namespace mirbex::tunnel::remote::call_rig {

// The params of `json`, an object.
inline rpc::Params params_of(std::string_view json) {
  auto parsed = common::json::parse(json);
  EXPECT_TRUE(parsed && parsed->is_object()) << json;
  rpc::Members members;
  if (parsed && parsed->is_object()) {
    for (auto& [key, value] : parsed->get_ref<Json::object_t&>()) members.emplace(key, std::move(value));
  }
  return rpc::Params(std::move(members));
}

// "error:<code>", with "/<retry>" when the error carries a retry time.
inline std::string text_of(const rpc::Outcome& outcome) {
  if (outcome) return common::json::to_text(*outcome);
  std::string out = "error:" + std::string(rpc::as_str(outcome.error().code));
  if (outcome.error().retry_ms) out += "/" + std::to_string(*outcome.error().retry_ms);
  return out;
}

class CallRig {
 public:
  explicit CallRig(DeviceId device = rpc::testing::device_n(7)) : device_(device) {}

  // A call of the rig's device (without an idempotency claim).
  rpc::Call call() const {
    return rpc::Call(rpc::ChannelInfo{device_, 1, 1, 0}, rpc::SessionKey{1}, 5, device_, std::nullopt,
                     standing_, rpc::EventSink{}, nullptr, sections_);
  }
  // A call holding a fresh claim of `idem` with the rig's store.
  rpc::Call claimed_call(std::uint8_t idem = 1) {
    rpc::ClaimKey key{device_, rpc::Digest{idem}, rpc::IdemKey{idem}};
    rpc::Call c(rpc::ChannelInfo{device_, 1, 1, 0}, rpc::SessionKey{1}, 5, device_, std::string("idem-key"),
                standing_, rpc::EventSink{}, nullptr, sections_);
    auto begun = rt_.block_on(store_->begin(key));
    EXPECT_EQ(begun.kind, rpc::Begun::Kind::Claimed);
    rpc::Commit commit(store_, key, begun.claim);
    c.set_commit(commit, rpc::CommitTrail{audit_, device_, "session.create", c.audit_cell()});
    return c;
  }

  // The first step alone: its refusal, or nothing when it was accepted.
  std::optional<rpc::RpcError> refusal(const rpc::Method& method, std::string_view params) {
    auto accepted = rpc::accepted(method, params_of(params));
    if (accepted) return std::nullopt;
    return accepted.error();
  }

  // Both steps with `call`.
  rpc::Outcome run(const rpc::Method& method, std::string_view params, rpc::Call call) {
    auto accepted = rpc::accepted(method, params_of(params));
    if (!accepted) return std::unexpected(accepted.error());
    return rt_.block_on((*accepted)(std::move(call)));
  }
  rpc::Outcome run(const rpc::Method& method, std::string_view params) { return run(method, params, call()); }
  std::string answer(const rpc::Method& method, std::string_view params) {
    return text_of(run(method, params));
  }

  template <class T>
  T block_on(boost::asio::awaitable<T> work) {
    return rt_.block_on(std::move(work));
  }
  common::async::Runtime& runtime() { return rt_; }

  const DeviceId& device() const { return device_; }
  const std::shared_ptr<rpc::Standing>& standing() const { return standing_; }
  const std::shared_ptr<rpc::testing::MemoryStore>& store() const { return store_; }

 private:
  DeviceId device_;
  std::shared_ptr<rpc::Standing> standing_ = std::make_shared<rpc::Standing>();
  std::shared_ptr<rpc::Tally> sections_ = std::make_shared<rpc::Tally>();
  std::shared_ptr<rpc::testing::MemoryStore> store_ = std::make_shared<rpc::testing::MemoryStore>();
  std::shared_ptr<rpc::testing::RecordingAudit> audit_ = std::make_shared<rpc::testing::RecordingAudit>();
  common::async::Runtime rt_{2};
};

// The spec of `method` as the method table reads it.
inline std::string spec_text(const rpc::Method& method) {
  const auto s = method.spec();
  return std::string(s.name) + " since=" + std::to_string(s.since) + (s.idempotent ? " idempotent" : "") +
         (s.detached ? " detached" : "") + (s.writes ? " writes" : "");
}

}  // namespace mirbex::tunnel::remote::call_rig
