#pragma once
// What the remote method files share: the rpc names they are written in, two
// refusals ready to return, and the one shape of a method whose first step
// reads the parameters into an ask and whose job then runs that ask with
// the method's dependencies.
//
//   struct GetAsk { std::string session_id; };
//   std::expected<GetAsk, RpcError> get_ask_of(Params& p);  // bad input: "bad_request"
//   Step get_job(PortsRef ports, GetAsk ask, Call call);  // the call's steps
//   return job_method(remote_spec("session.get"), std::move(ports), get_ask_of, get_job);
//
// A method file takes the names in with `using namespace method_kit;`
// inside a namespace of its own, so that a unity batch joins nothing.

#include <expected>
#include <memory>
#include <utility>

#include "mirbex/tunnel/remote/methods.hpp"

namespace mirbex::tunnel::remote::method_kit {

using rpc::Accepted;
using rpc::Call;
using rpc::ErrorCode;
using rpc::MethodSpec;
using rpc::Outcome;
using rpc::Params;
using rpc::RpcError;
using rpc::Step;
using PortsRef = std::shared_ptr<const Ports>;

// The answer of a port failure (`port_failure`), ready to be returned.
inline std::unexpected<RpcError> failed(PortError kind) { return std::unexpected(port_failure(kind)); }

// "bad_request", ready to be returned.

// A method of `spec`: accept() reads the ask with `read` (its refusal is the
// call's answer); the accepted job is `job` over a copy of `deps` and the ask.
template <class Deps, class Ask>
class JobMethod final : public rpc::Method {
 public:
  using Read = std::expected<Ask, RpcError> (*)(Params&);
  using Job = Step (*)(Deps, Ask, Call);

  JobMethod(MethodSpec spec, Deps deps, Read read, Job job)
      : spec_(spec), deps_(std::move(deps)), read_(read), job_(job) {}

  MethodSpec spec() const override { return spec_; }

  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto ask = read_(p);
    if (!ask) return std::unexpected(ask.error());
    return Accepted([deps = deps_, job = job_, ask = std::move(*ask)](Call call) mutable {
      return job(deps, std::move(ask), std::move(call));
    });
  }

 private:
  MethodSpec spec_;
  Deps deps_;
  Read read_;
  Job job_;
};

template <class Deps, class Ask>
std::shared_ptr<const rpc::Method> job_method(MethodSpec spec, Deps deps,
                                              std::expected<Ask, RpcError> (*read)(Params&),
                                              Step (*job)(Deps, Ask, Call)) {
  return std::make_shared<const JobMethod<Deps, Ask>>(spec, std::move(deps), read, job);
}

}  // namespace mirbex::tunnel::remote::method_kit
