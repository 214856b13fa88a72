#pragma once
// The pieces a session and its jobs share.

#include <map>
#include <memory>
#include <mutex>

#include "mirbex/common/async/task.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"

namespace mirbex::tunnel::rpc {

struct InFlight {
  common::async::TaskHandle task;
  bool detached = false;
};

// A session's calls in flight and its hello: 0 none yet, 1 running, 2 done.
struct SessionState {
  std::mutex mutex;
  std::map<std::uint32_t, InFlight> in_flight;
  int hello = 0;
};

// Who a record is about.
struct RequestIdentity {
  DeviceId device;
  std::optional<std::string_view> method;
  Access access = Access::None;
};

// Everything a job is given by its session.
struct JobStart {
  Call call;
  Params params;
  const MethodTable::Entry* entry = nullptr;
  std::shared_ptr<const MethodTable> methods;  // keeps `entry` alive
  std::shared_ptr<Work> work;
  std::shared_ptr<SessionOutbox> outbox;
  std::shared_ptr<SessionState> state;
  Hooks hooks;
  RequestIdentity identity;
  bool is_hello = false;
  std::shared_ptr<common::async::Clock> clock;
  std::chrono::steady_clock::duration limit{};
};

boost::asio::awaitable<void> run_job(std::shared_ptr<JobStart> start);

void write_record(const Hooks& hooks, const RequestIdentity& who, AuditOutcome outcome,
                  AuditObject object = {});

}  // namespace mirbex::tunnel::rpc
