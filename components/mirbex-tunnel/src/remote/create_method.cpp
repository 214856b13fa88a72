#include "mirbex/tunnel/remote/create_method.hpp"

#include <algorithm>

#include "mirbex/common/log.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "remote/job_method.hpp"

namespace mirbex::tunnel::remote {

namespace create_job {
using namespace method_kit;
namespace {

const common::ComponentLogger create_logger{"mirbex_tunnel::remote::create"};

struct Deps {
  std::shared_ptr<CreatePort> create;
  std::shared_ptr<LeftoverPort> leftovers;
  std::shared_ptr<rpc::DeviceAllowances> allowances;
  rpc::TurnInitiators initiators;
  HoldStream hold;
  TurnStarted started;
};

struct Asked {
  std::string assistant_id;
  std::string workspace_id;
  std::string model_id;
  std::optional<std::string> text;
};

// Forgets the device's turns that the application says have ended.
boost::asio::awaitable<void> forget_ended(std::shared_ptr<LeftoverPort> leftovers,
                                          rpc::TurnInitiators initiators, DeviceId device) {
  std::vector<TurnRef> mine;
  for (auto& [session, turn] : initiators.of(device)) mine.push_back(TurnRef{session, turn});
  const std::size_t count = mine.size();
  PortResult<std::vector<TurnRef>> ended;
  ended = co_await leftovers->ended(mine);
  if (!ended) {
    common::log_event(*create_logger(), spdlog::level::debug,
                      "whether a device's turns ended could not be told; none forgotten", {{"turns", count}});
    co_return;
  }
  for (const TurnRef& pair : *ended) {
    if (std::find(mine.begin(), mine.end(), pair) != mine.end())
      static_cast<void>(initiators.ended(pair.session_id, pair.turn_id));
  }
}

rpc::Body commit_body(CommitStep commit, std::optional<rpc::Registered> registered, Json answer) {
  PortResult<Done> written;
  written = co_await std::move(commit);
  if (!written) co_return std::unexpected(RpcError::internal("a conversation could not be written"));
  if (registered) std::move(*registered).keep();
  co_return answer;
}

std::expected<Asked, RpcError> asked_of(Params& p) {
  auto assistant = id(p, "assistant_id");
  if (!assistant) return std::unexpected(assistant.error());
  auto workspace = id(p, "workspace_id");
  if (!workspace) return std::unexpected(workspace.error());
  auto model = id(p, "model_id");
  if (!model) return std::unexpected(model.error());
  auto text = p.opt_string("text", kCreateTextChars);
  if (!text) return std::unexpected(text.error());
  if (*text && !sendable(**text)) return p.refused_at("text");
  return Asked{std::move(*assistant), std::move(*workspace), std::move(*model), std::move(*text)};
}

Step create_job(std::shared_ptr<const Deps> deps, Asked asked, Call call) {
  if (deps->hold) deps->hold(call);
  if (auto taken = deps->allowances->take_create(call.device()); !taken)
    co_return std::unexpected(taken.error());

  const rpc::CreateRefs refs{asked.assistant_id, asked.workspace_id, asked.model_id};
  rpc::AuditObject object;
  object.create = refs;
  call.audit_object(object);

  std::optional<rpc::TurnSlot> slot;
  if (asked.text) {
    if (auto first = rpc::TurnSlot::reserve(deps->initiators, call.device(), kCreateTurnSlots)) {
      slot.emplace(std::move(*first));
    } else {
      co_await forget_ended(deps->leftovers, deps->initiators, call.device());
      auto second = rpc::TurnSlot::reserve(deps->initiators, call.device(), kCreateTurnSlots);
      if (!second) co_return std::unexpected(RpcError(ErrorCode::TooManyRequests));
      slot.emplace(std::move(*second));
    }
  }

  if (!call.commit())
    co_return std::unexpected(RpcError::internal("session.create was run without a claim on its key"));
  const rpc::Commit commit = *call.commit();

  CreateRequest request{asked.assistant_id, asked.workspace_id, asked.model_id, asked.text, call.device()};
  PortResult<CreateClaim> claimed;
  claimed = co_await deps->create->claim_create(std::move(request), commit);
  if (!claimed) {
    switch (claimed.error()) {
      case PortError::NotFound:
        co_return std::unexpected(RpcError(ErrorCode::NotFound));
      case PortError::Busy:
        co_return std::unexpected(RpcError(ErrorCode::Busy));
      default:
        co_return std::unexpected(RpcError::internal("a conversation could not be made"));
    }
  }
  CreateClaim& claim = *claimed;
  if (!common::is_remote_id(claim.session_id) || claim.session_id != claim.answer.session.id)
    co_return std::unexpected(RpcError::internal("a new conversation was named unfit for a device"));
  const auto& turn = claim.answer.turn_id;
  if (turn.has_value() != slot.has_value() || (turn && !common::is_remote_id(*turn)))
    co_return std::unexpected(
        RpcError::internal("a new conversation's turn does not match its first message"));

  object.session_id = claim.session_id;
  call.audit_object(object);

  std::optional<rpc::Registered> registered;
  if (slot) {
    registered.emplace(std::move(*slot).register_turn(claim.session_id, *turn));
    if (deps->started) deps->started(claim.session_id, *turn, call);
  }
  Json answer = claim.answer.to_json();
  Outcome out;
  out = co_await rpc::commit_section(
      call, commit, commit_body(std::move(claim.commit), std::move(registered), std::move(answer)));
  co_return out;
}

}  // namespace
}  // namespace create_job

std::shared_ptr<const rpc::Method> session_create_method(std::shared_ptr<CreatePort> create,
                                                         std::shared_ptr<LeftoverPort> leftovers,
                                                         std::shared_ptr<rpc::DeviceAllowances> allowances,
                                                         rpc::TurnInitiators initiators, HoldStream hold,
                                                         TurnStarted started) {
  auto deps = std::make_shared<const create_job::Deps>(
      create_job::Deps{std::move(create), std::move(leftovers), std::move(allowances), std::move(initiators),
                       std::move(hold), std::move(started)});
  return method_kit::job_method(rpc::MethodSpec{"session.create", 1, true, true, true}, std::move(deps),
                                create_job::asked_of, create_job::create_job);
}

}  // namespace mirbex::tunnel::remote
