// The routes of what a device left behind: the listing and the stop. The
// device need not be stored any more; what it left is listed as long as
// something is left.

#include "mirbex/tunnel/leftovers.hpp"

#include <limits>

#include "log.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/tunnel/routes/leftovers.hpp"
#include "mirbex/tunnel/service.hpp"
#include "routes/leftover_handlers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

MIRBEX_RECORD(TunnelLeftTurnItem, MIRBEX_FIELD(session_id), MIRBEX_FIELD(turn_id), MIRBEX_FIELD(title),
              MIRBEX_FIELD(auto_approve));
MIRBEX_RECORD(TunnelLeftJobItem, MIRBEX_FIELD(job_id), MIRBEX_FIELD(name), MIRBEX_FIELD(enabled),
              MIRBEX_FIELD(next_run_at));
MIRBEX_RECORD(TunnelLeftRuleItem, MIRBEX_FIELD(session_id), MIRBEX_FIELD(title), MIRBEX_FIELD(scope),
              MIRBEX_FIELD(decision), MIRBEX_FIELD(set_at));
MIRBEX_RECORD(TunnelLeftoversResponse, MIRBEX_FIELD(turns), MIRBEX_FIELD(jobs), MIRBEX_FIELD(rules),
              MIRBEX_FIELD(failed));
MIRBEX_RECORD(TunnelLeftoversStopResponse, MIRBEX_FIELD(turns), MIRBEX_FIELD(jobs), MIRBEX_FIELD(rules),
              MIRBEX_FIELD(failed));

std::optional<TunnelLeftoversStopRequest> read_stop_request(std::string_view body) {
  using common::record::detail::Kind;
  auto tree = common::record::parse_tree(body);
  if (!tree) return std::nullopt;
  TunnelLeftoversStopRequest out;
  if (tree->kind == Kind::Array) {
    const auto& items = tree->items;
    if (items.size() < 2 || items.size() > 3) return std::nullopt;
    for (const auto& item : items) {
      if (item.kind != Kind::Bool) return std::nullopt;
    }
    out.turns = items[0].boolean;
    out.jobs = items[1].boolean;
    out.rules = items.size() == 3 && items[2].boolean;
    return out;
  }
  if (tree->kind != Kind::Object) return std::nullopt;
  bool turns = false;
  bool jobs = false;
  bool rules = false;
  for (const auto& member : tree->members) {
    if (member.value.kind != Kind::Bool) return std::nullopt;
    bool* seen = nullptr;
    bool* value = nullptr;
    if (member.key == "turns") {
      seen = &turns;
      value = &out.turns;
    } else if (member.key == "jobs") {
      seen = &jobs;
      value = &out.jobs;
    } else if (member.key == "rules") {
      seen = &rules;
      value = &out.rules;
    } else {
      return std::nullopt;
    }
    if (*seen) return std::nullopt;
    *seen = true;
    *value = member.value.boolean;
  }
  if (!turns || !jobs) return std::nullopt;
  return out;
}

namespace {

std::uint32_t leftover_count(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

http::Response leftovers_need_service() { return refusal_reply(refusal("tunnel_admin_required", 401)); }

std::shared_ptr<const RemoteLeftovers> leftovers_of_state(const TunnelRouterState& state) {
  if (state.leftovers) return state.leftovers;
  return std::make_shared<const RemoteLeftovers>();
}

TunnelLeftoversResponse response_of(const leftovers::Leftovers& listed) {
  TunnelLeftoversResponse r;
  for (const auto& turn : listed.turns)
    r.turns.push_back({turn.session_id, turn.turn_id, turn.title, turn.auto_approve});
  for (const auto& job : listed.jobs) r.jobs.push_back({job.job_id, job.name, job.enabled, job.next_run_at});
  for (const auto& rule : listed.rules) {
    r.rules.push_back({rule.session_id, rule.title, std::string(remote::word(rule.scope)),
                       std::string(always_admin::decision_word(rule.deny)), rule.set_at});
  }
  r.failed = leftover_count(listed.failed);
  return r;
}

// The listing at this moment; the device's look-up tells whether it is
// stored.
asio::awaitable<std::expected<leftovers::Leftovers, TunnelError>> listing_of(const TunnelRouterState& state,
                                                                             DeviceId id) {
  std::expected<DeviceView, TunnelError> found = std::unexpected(TunnelError::no_answer());
  found = co_await state.service->device(id);
  if (!found && found.error().kind() != TunnelError::Kind::DeviceNotFound)
    co_return std::unexpected(std::move(found.error()));
  std::expected<leftovers::Leftovers, TunnelError> listed = std::unexpected(TunnelError::no_answer());
  listed = co_await leftovers::device_leftovers(leftovers_of_state(state), id, found.has_value());
  co_return listed;
}

}  // namespace

namespace routes {

asio::awaitable<http::Result<http::Response>> device_leftovers(TunnelRouterState state,
                                                               http::RouteContext& context) {
  if (!state.service) co_return leftovers_need_service();
  const auto id = DeviceId::parse(context.param("id"));
  if (!id) co_return refusal_reply(refusal("invalid_request", 400));
  std::expected<leftovers::Leftovers, TunnelError> listed = std::unexpected(TunnelError::no_answer());
  listed = co_await listing_of(state, *id);
  if (!listed) co_return refusal_reply(refusal_of(std::move(listed.error())));
  common::log_event(*logger(), spdlog::level::info, "what a device left running was listed",
                    {{"device", id->log()},
                     {"turns", listed->turns.size()},
                     {"jobs", listed->jobs.size()},
                     {"rules", listed->rules.size()},
                     {"failed", listed->failed}});
  co_return success_reply(response_of(*listed));
}

asio::awaitable<http::Response> stop_device_leftovers(TunnelRouterState state, http::Request& request,
                                                      http::RouteContext& context) {
  const auto bytes = http::raw_body(request);
  if (!bytes) co_return http::error_reply(bytes.error());
  if (!state.service) co_return leftovers_need_service();
  const auto id = DeviceId::parse(context.param("id"));
  if (!id) co_return refusal_reply(refusal("invalid_request", 400));
  const auto asked = read_stop_request(*bytes);
  if (!asked) co_return refusal_reply(refusal("invalid_request", 400));

  std::expected<leftovers::Leftovers, TunnelError> listed = std::unexpected(TunnelError::no_answer());
  listed = co_await listing_of(state, *id);
  if (!listed) co_return refusal_reply(refusal_of(std::move(listed.error())));
  const auto remote = leftovers_of_state(state);
  const auto port = remote->port();
  if (!port) co_return success_reply(TunnelLeftoversStopResponse{0, 0, 0, leftover_count(listed->failed)});

  auto grants = always_admin::grants_behind(*remote->grants(), *id, listed->rules, asked->rules);
  std::expected<leftovers::Stopped, TunnelError> stopped = std::unexpected(TunnelError::no_answer());
  auto stop = leftovers::stop_device_leftovers(port, remote->grants(), std::move(*listed), std::move(grants),
                                               *id, asked->turns, asked->jobs);
  stopped = co_await common::async::to_the_end(state.executor, state.writes, std::move(stop));
  if (!stopped) co_return refusal_reply(refusal_of(std::move(stopped.error())));
  co_return success_reply(
      TunnelLeftoversStopResponse{leftover_count(stopped->turns), leftover_count(stopped->jobs),
                                  leftover_count(stopped->rules), leftover_count(stopped->failed)});
}

}  // namespace routes

}  // namespace mirbex::tunnel
