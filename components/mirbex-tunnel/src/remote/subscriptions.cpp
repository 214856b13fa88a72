/*
 * Provides the two calls by which a device opens and closes subscriptions on its event stream. For
 * each, accept checks the parameters and returns a job, and the job does the work on
 * DeviceStreams. Opening has two stages: the job creates an unarmed subscription and answers with
 * its number, and a hook then arms it or takes it back, depending on whether that answer was
 * delivered.
 */
#include "mirbex/tunnel/remote/subscriptions.hpp"

#include "mirbex/tunnel/remote/methods.hpp"

namespace mirbex::tunnel::remote {

namespace {

using rpc::Accepted;
using rpc::Call;
using rpc::ErrorCode;
using rpc::RpcError;
using rpc::Step;

Json opened_json(const Opened& opened) {
  Json out = Json::object();
  out["as_of_seq"] = opened.as_of_seq;
  out["sub"] = opened.sub;
  return out;
}

Step open_job(std::shared_ptr<SessionPort> sessions, std::shared_ptr<DeviceStreams> streams,
              std::optional<std::string> topic, Call call) {
  std::optional<std::string> turn;
  if (topic) {
    rpc::AuditObject object;
    object.session_id = *topic;
    // Set before the visibility check, so that a refusal there already has its session on the
    // audit object.
    call.audit_object(std::move(object));
    PortResult<std::optional<std::string>> visible;
    std::string session = *topic;
    // Awaited before the subscription is made, so a session that is not visible leaves nothing to
    // undo.
    visible = co_await sessions->visible(std::move(session));
    if (!visible) co_return std::unexpected(port_failure(visible.error()));
    turn = std::move(*visible);
  }
  const std::expected<Opened, OpenRefused> opened = streams->open(call.device(), call.session_key(), topic);
  if (!opened) {
    if (opened.error() == OpenRefused::TooMany)
      co_return std::unexpected(RpcError(ErrorCode::TooManyRequests));
    co_return std::unexpected(RpcError::internal("a subscription was asked for without an event stream"));
  }
  const DeviceId device = call.device();
  // The hook runs after the job has its answer, so it owns copies of what it needs instead of
  // referring to the job's frame. No event is published to the subscription before the arming
  // here.
  call.hooks()->add([streams, device, opened = *opened, turn](bool delivered) {
    if (delivered) {
      streams->arm_during(device, opened, turn);
    } else {
      streams->give_up(device, opened);
    }
  });
  co_return opened_json(*opened);
}

class SubOpen final : public rpc::Method {
 public:
  SubOpen(std::shared_ptr<SessionPort> sessions, std::shared_ptr<DeviceStreams> streams)
      : sessions_(std::move(sessions)), streams_(std::move(streams)) {}
  rpc::MethodSpec spec() const override { return {"sub.open", 1, false, false, false}; }
  std::expected<Accepted, RpcError> accept(rpc::Params& p) const override {
    auto topic = p.opt_one_of("topic", {"sessions", "session"});
    if (!topic) return std::unexpected(topic.error());
    // The topic is required: leaving it out is refused just like a wrong one.
    if (!*topic) return p.refused_at("topic");
    std::optional<std::string> session;
    // Only "session" reads a session_id. With "sessions" the optional stays empty, which
    // DeviceStreams takes as the subscription to the session list.
    if (**topic == "session") {
      auto session_id = id(p, "session_id");
      if (!session_id) return std::unexpected(session_id.error());
      session = std::move(*session_id);
    }
    return Accepted(
        [sessions = sessions_, streams = streams_, session = std::move(session)](Call call) mutable {
          // The session is moved out of the closure, so the job can be started from it once.
          return open_job(sessions, streams, std::move(session), std::move(call));
        });
  }

 private:
  std::shared_ptr<SessionPort> sessions_;
  std::shared_ptr<DeviceStreams> streams_;
};

Step close_job(std::shared_ptr<DeviceStreams> streams, std::uint32_t sub, Call call) {
  // The result is dropped: closing a number that is unknown or already closed gives the same empty
  // answer as a real close.
  static_cast<void>(streams->close(call.device(), call.session_key(), sub));
  co_return Json::object();
}

class SubClose final : public rpc::Method {
 public:
  explicit SubClose(std::shared_ptr<DeviceStreams> streams) : streams_(std::move(streams)) {}
  rpc::MethodSpec spec() const override { return {"sub.close", 1, false, false, false}; }
  std::expected<Accepted, RpcError> accept(rpc::Params& p) const override {
    // Looks at the JSON value itself, because the type matters as well as the amount: 3 is
    // accepted, 3.0 is a floating-point number and is refused.
    const Json* given = p.peek("sub");
    const bool integer = given != nullptr && given->is_number_integer();
    // The upper bound is the largest 32-bit value, which makes the cast below lossless. Zero is
    // refused because open does not hand it out.
    auto sub = p.u64("sub", 4'294'967'295ULL);
    if (!integer || !sub || *sub == 0) return p.refused_at("sub");
    const auto id = static_cast<std::uint32_t>(*sub);
    return Accepted([streams = streams_, id](Call call) { return close_job(streams, id, std::move(call)); });
  }

 private:
  std::shared_ptr<DeviceStreams> streams_;
};

}  // namespace

std::shared_ptr<const rpc::Method> sub_open(std::shared_ptr<SessionPort> sessions,
                                            std::shared_ptr<DeviceStreams> streams) {
  return std::make_shared<SubOpen>(std::move(sessions), std::move(streams));
}

std::shared_ptr<const rpc::Method> sub_close(std::shared_ptr<DeviceStreams> streams) {
  return std::make_shared<SubClose>(std::move(streams));
}

std::vector<std::shared_ptr<const rpc::Method>> subscription_methods(std::shared_ptr<SessionPort> sessions,
                                                                     std::shared_ptr<DeviceStreams> streams) {
  std::vector<std::shared_ptr<const rpc::Method>> out;
  // The streams pointer is copied here and moved in the next call; the other way round the first
  // method would take it from the second.
  out.push_back(sub_open(std::move(sessions), streams));
  out.push_back(sub_close(std::move(streams)));
  return out;
}

}  // namespace mirbex::tunnel::remote
