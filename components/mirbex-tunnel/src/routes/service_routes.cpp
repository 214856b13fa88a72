// The routes of the remote-control state, enable, disable and reset, the
// device list, the audit trail and a device's new name.

#include <charconv>
#include <limits>
#include <string>
#include <variant>

#include "log.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/routes/service.hpp"
#include "mirbex/tunnel/service.hpp"
#include "routes/handlers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

MIRBEX_RECORD(TunnelEnableRequest, MIRBEX_FIELD(desktop_name));
MIRBEX_RECORD(TunnelDeviceRenameRequest, MIRBEX_FIELD(name));
MIRBEX_RECORD(TunnelResetSummary, MIRBEX_FIELD(revoked), MIRBEX_FIELD(unconfirmed),
              MIRBEX_FIELD(relay_cleared), MIRBEX_FIELD(new_key), MIRBEX_FIELD(old_link_released),
              MIRBEX_FIELD(state_included));
MIRBEX_RECORD(TunnelAuditItem, MIRBEX_FIELD(id), MIRBEX_FIELD(at_ms), MIRBEX_FIELD(device_ref),
              MIRBEX_FIELD(device_name), MIRBEX_FIELD(method), MIRBEX_FIELD(access), MIRBEX_FIELD(outcome),
              MIRBEX_FIELD(session_id), MIRBEX_FIELD(object_id), MIRBEX_FIELD(flag),
              MIRBEX_FIELD(path).omit_when_none(), MIRBEX_FIELD(create_assistant_id).omit_when_none(),
              MIRBEX_FIELD(create_workspace_id).omit_when_none(),
              MIRBEX_FIELD(create_model_id).omit_when_none(), MIRBEX_FIELD(always_scope).omit_when_none());
MIRBEX_RECORD(TunnelAuditListResponse, MIRBEX_FIELD(items), MIRBEX_FIELD(has_more));

namespace {

TunnelLinkState link_state_of(const LinkStatus& status) {
  using K = LinkStatus::Kind;
  switch (status.kind) {
    case K::Off:
      return LinkOff{};
    case K::Idle:
      return LinkIdle{};
    case K::KeyUnreadable:
      return LinkKeyUnreadable{};
    case K::Connecting:
      return LinkConnecting{};
    case K::Online:
      return LinkOnline{status.since_ms, status.roster_accepted};
    case K::Waiting:
      break;
  }
  LinkWaiting waiting;
  waiting.retry_at_ms = status.retry_at_ms;
  std::optional<std::uint8_t> min;
  std::optional<std::uint8_t> max;
  if (status.version) {
    min = status.version->first;
    max = status.version->second;
  }
  switch (status.health) {
    case LinkHealth::Conflict:
      waiting.reason = "conflict";
      break;
    case LinkHealth::VersionUnsupported:
      waiting.reason = "version_unsupported";
      if (min && *min > 0) waiting.upgrade = "desktop";
      break;
    case LinkHealth::Normal: {
      const bool too_many = status.failure && status.failure->kind == AttemptFailure::Kind::UpgradeRefused &&
                            status.failure->status == UpgradeStatus::TooManyRequests;
      waiting.reason = status.rate_limited || too_many ? "rate_limited" : "retrying";
      break;
    }
  }
  if (status.failure) waiting.failure = std::string(link_failure_text(*status.failure));
  waiting.relay_min_version = min;
  waiting.relay_max_version = max;
  return waiting;
}

TunnelRosterState roster_state_of(const RosterState& roster) {
  switch (roster.kind) {
    case RosterState::Kind::Accepted:
      return RosterAccepted{roster.at};
    case RosterState::Kind::Failed:
      return RosterFailed{std::string(roster.code), roster.at};
    case RosterState::Kind::Pending:
      break;
  }
  return RosterPending{};
}

std::string_view finished_reason(PairingOutcome::Kind kind) {
  using K = PairingOutcome::Kind;
  switch (kind) {
    case K::Denied:
      return "denied";
    case K::CodeMismatch:
      return "code_mismatch";
    case K::TooManyDevices:
      return "too_many_devices";
    case K::RelayError:
      return "relay_error";
    default:
      break;
  }
  return "";
}

PairingFinished finished_of(const PairingPhase& phase) {
  using K = PairingOutcome::Kind;
  PairingFinished f;
  f.finished_at_ms = phase.at;
  switch (phase.outcome.kind) {
    case K::Accepted:
      f.outcome = "accepted";
      if (phase.outcome.device) f.device_id = phase.outcome.device->text();
      break;
    case K::Denied:
    case K::CodeMismatch:
    case K::TooManyDevices:
    case K::RelayError:
      f.outcome = "rejected";
      f.reason = std::string(finished_reason(phase.outcome.kind));
      break;
    case K::TimedOut:
      f.outcome = "timed_out";
      break;
    case K::Expired:
      f.outcome = "expired";
      break;
    case K::Cancelled:
      f.outcome = "cancelled";
      break;
    case K::Interrupted:
    case K::None:
      f.outcome = "interrupted";
      break;
  }
  return f;
}

TunnelPairingState pairing_state_of(const PairingPhase& phase) {
  using K = PairingPhase::Kind;
  switch (phase.kind) {
    case K::Closed:
      return PairingIdle{};
    case K::Open:
      return PairingWaitingForScan{phase.expires_at};
    case K::AwaitingCode:
      return PairingAwaitingCode{phase.platform, phase.attempts_left, phase.confirm_deadline};
    case K::Committing:
      return PairingCommitting{};
    case K::Finished:
      break;
  }
  return finished_of(phase);
}

std::string_view reason_text(Unconfigured reason) {
  switch (reason) {
    case Unconfigured::NoRelayHost:
      return "no_relay_host";
    case Unconfigured::BadRelayHost:
      return "bad_relay_host";
    case Unconfigured::NoAdminToken:
      break;
  }
  return "no_admin_token";
}

std::string with_envelope(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

std::string reset_data(const std::optional<TunnelStateResponse>& state, const TunnelResetSummary& summary) {
  const std::string reset = common::record::write_text(summary);
  if (!state) return R"({"reset":)" + reset + "}";
  std::string text = common::record::write_text(*state);
  text.pop_back();  // the closing brace; the state object is never empty
  return text + R"(,"reset":)" + reset + "}";
}

std::uint32_t count_u32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

template <class T>
std::optional<T> number_of(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

struct AuditQuery {
  std::optional<std::int64_t> before;
  std::optional<std::uint32_t> limit;
};

// "before" and "limit", each at most once, nothing else.
std::optional<AuditQuery> audit_query_of(std::string_view query) {
  AuditQuery out;
  bool seen_before = false;
  bool seen_limit = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "before") {
      if (seen_before) return std::nullopt;
      seen_before = true;
      out.before = number_of<std::int64_t>(value);
      if (!out.before) return std::nullopt;
    } else if (key == "limit") {
      if (seen_limit) return std::nullopt;
      seen_limit = true;
      out.limit = number_of<std::uint32_t>(value);
      if (!out.limit) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

TunnelAuditItem audit_item(AuditEntry entry) {
  db::TunnelAuditRow& row = entry.row;
  TunnelAuditItem item;
  item.id = row.id;
  item.at_ms = row.at_ms;
  item.device_ref = std::move(row.device_ref);
  item.device_name = std::move(entry.device_name);
  item.method = std::move(row.method);
  item.access = std::move(row.access);
  item.outcome = std::move(row.outcome);
  item.session_id = std::move(row.session_id);
  item.object_id = std::move(row.object_id);
  item.flag = std::move(row.flag);
  item.path = std::move(row.path);
  item.create_assistant_id = std::move(row.create_assistant_id);
  item.create_workspace_id = std::move(row.create_workspace_id);
  item.create_model_id = std::move(row.create_model_id);
  item.always_scope = std::move(row.always_scope);
  return item;
}

asio::awaitable<std::expected<void, TunnelError>> disable_of(std::shared_ptr<TunnelService> service) {
  std::expected<void, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await service->disable();
  co_return done;
}

asio::awaitable<std::expected<std::expected<ResetDone, ResetFailed>, TunnelError>> reset_of(
    std::shared_ptr<TunnelService> service) {
  std::expected<ResetDone, ResetFailed> done = std::unexpected(ResetFailed(TunnelError::no_answer()));
  done = co_await service->reset();
  co_return std::expected<std::expected<ResetDone, ResetFailed>, TunnelError>(std::move(done));
}

}  // namespace

namespace routes {

http::Response no_service() { return refusal_reply(refusal("tunnel_admin_required", 401)); }

asio::awaitable<http::Response> state_reply(std::shared_ptr<TunnelService> service) {
  std::expected<TunnelStateResponse, Refusal> state = std::unexpected(refusal("internal", 500));
  state = co_await routes::state_of(service);
  if (!state) co_return refusal_reply(state.error());
  co_return success_reply(std::move(*state));
}

TunnelStateResponse state_response(const TunnelSnapshot& s) {
  TunnelStateResponse r;
  r.available = !s.unavailable.has_value();
  if (s.unavailable) r.unavailable_reason = std::string(reason_text(*s.unavailable));
  r.enabled = s.enabled;
  r.desktop_name = s.desktop_name;
  if (s.desktop_id) r.desktop_id_short = s.desktop_id->text().substr(0, 8);
  r.key_unreadable = s.key_unreadable;
  r.link = link_state_of(s.link);
  if (s.link.kind == LinkStatus::Kind::Online) r.max_devices = s.link.limits.max_devices;
  r.pairing = pairing_state_of(s.pairing);
  r.device_count = s.device_count;
  r.roster_count = s.roster_count;
  r.roster = roster_state_of(s.roster);
  r.revision = s.revision;
  r.instance = s.instance;
  return r;
}

asio::awaitable<std::expected<TunnelStateResponse, Refusal>> state_of(
    std::shared_ptr<TunnelService> service) {
  std::expected<TunnelSnapshot, TunnelError> snap = std::unexpected(TunnelError::no_answer());
  snap = co_await service->snapshot();
  if (!snap) co_return std::unexpected(refusal_of(std::move(snap.error())));
  co_return state_response(*snap);
}

Refusal reset_refusal(ResetFailed failed) {
  if (auto* error = std::get_if<TunnelError>(&failed)) return refusal_of(std::move(*error));
  const auto& half = std::get<ResetHalfWay>(failed);
  const std::string_view step = reset_step_text(half.step);
  common::log_event(*logger(), spdlog::level::err, "resetting remote control stopped half way",
                    {{"step", std::string(step)}, {"error", half.error.display()}});
  Json details = Json::object();
  details["step"] = std::string(step);
  details["revoked"] = half.revoked;
  details["unconfirmed"] = half.unconfirmed;
  details["not_revoked"] = half.not_revoked;
  details["retryable"] = true;
  return Refusal{std::move(details), "reset_failed", 500};
}

asio::awaitable<http::Result<http::Response>> get_state(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  http::Response reply = co_await state_reply(state.service);
  co_return reply;
}

asio::awaitable<http::Response> enable(TunnelRouterState state, http::Request& request, http::RouteContext&) {
  const auto bytes = http::raw_body(request);
  if (!bytes) co_return http::error_reply(bytes.error());
  if (!state.service) co_return no_service();
  std::optional<std::string> name;
  if (!bytes->empty()) {
    auto parsed = body<TunnelEnableRequest>(*bytes, {"desktop_name"});
    if (!parsed) co_return refusal_reply(parsed.error());
    name = std::move(parsed->desktop_name);
  }
  std::expected<void, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await state.service->enable(std::move(name));
  if (!done) co_return refusal_reply(refusal_of(std::move(done.error())));
  http::Response reply = co_await state_reply(state.service);
  co_return reply;
}

asio::awaitable<http::Result<http::Response>> disable(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  std::expected<void, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await common::async::to_the_end(state.executor, state.writes, disable_of(state.service));
  if (!done) co_return refusal_reply(refusal_of(std::move(done.error())));
  http::Response reply = co_await state_reply(state.service);
  co_return reply;
}

asio::awaitable<http::Result<http::Response>> reset(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  using Outcome = std::expected<ResetDone, ResetFailed>;
  std::expected<Outcome, TunnelError> ran = std::unexpected(TunnelError::no_answer());
  ran = co_await common::async::to_the_end(state.executor, state.writes, reset_of(state.service));
  if (!ran) co_return refusal_reply(reset_refusal(ResetFailed(std::move(ran.error()))));
  if (!*ran) co_return refusal_reply(reset_refusal(std::move(ran->error())));
  const ResetDone& done = **ran;
  std::expected<TunnelSnapshot, TunnelError> snap = std::unexpected(TunnelError::no_answer());
  snap = co_await state.service->snapshot();
  std::optional<TunnelStateResponse> shown;
  if (snap) {
    shown = state_response(*snap);
  } else {
    common::log_event(*logger(), spdlog::level::err,
                      "remote control was reset; its state could not be read for the answer",
                      {{"error", snap.error().display()}});
  }
  TunnelResetSummary summary{count_u32(done.revoked), count_u32(done.unconfirmed),
                             done.relay_cleared,      done.new_key,
                             done.old_link_released,  shown.has_value()};
  co_return http::ok_json(with_envelope(reset_data(shown, summary)));
}

asio::awaitable<http::Result<http::Response>> list_devices(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  std::expected<std::vector<DeviceView>, TunnelError> views = std::unexpected(TunnelError::no_answer());
  views = co_await state.service->devices();
  if (!views) co_return refusal_reply(refusal_of(std::move(views.error())));
  TunnelDeviceListResponse response;
  response.items.reserve(views->size());
  for (const DeviceView& view : *views) response.items.push_back(device_item(view));
  co_return success_reply(std::move(response));
}

asio::awaitable<http::Response> list_audit(TunnelRouterState state, http::Request& request,
                                           http::RouteContext&) {
  if (!state.service) co_return no_service();
  const auto query = audit_query_of(request.query);
  if (!query) co_return refusal_reply(refusal("invalid_request", 400));
  const std::uint32_t limit = query->limit.value_or(50);
  if (limit < 1 || limit > 200 || (query->before && *query->before < 1))
    co_return refusal_reply(refusal("invalid_request", 400));
  std::expected<AuditPage, TunnelError> page = std::unexpected(TunnelError::no_answer());
  page = co_await state.service->audit(query->before, limit);
  if (!page) co_return refusal_reply(refusal_of(std::move(page.error())));
  TunnelAuditListResponse response;
  response.items.reserve(page->entries.size());
  for (auto& entry : page->entries) response.items.push_back(audit_item(std::move(entry)));
  response.has_more = page->has_more;
  co_return success_reply(std::move(response));
}

asio::awaitable<http::Response> rename_device(TunnelRouterState state, http::Request& request,
                                              http::RouteContext& context) {
  const auto bytes = http::raw_body(request);
  if (!bytes) co_return http::error_reply(bytes.error());
  if (!state.service) co_return no_service();
  const auto id = DeviceId::parse(context.param("id"));
  if (!id) co_return refusal_reply(refusal("invalid_request", 400));
  auto parsed = body<TunnelDeviceRenameRequest>(*bytes, {"name"});
  if (!parsed) co_return refusal_reply(parsed.error());
  std::expected<void, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await state.service->rename_device(*id, std::move(parsed->name));
  if (!done) co_return refusal_reply(refusal_of(std::move(done.error())));
  std::expected<DeviceView, TunnelError> view = std::unexpected(TunnelError::no_answer());
  view = co_await state.service->device(*id);
  if (!view) co_return refusal_reply(refusal_of(std::move(view.error())));
  co_return success_reply(device_item(*view));
}

}  // namespace routes

}  // namespace mirbex::tunnel
