/*
 * Sends notices for a device through the relay and reports what became of each. notify checks the
 * device's registration, then the link, then the local sending pace, and only then makes the
 * request; the first step that fails decides the outcome. Concurrent calls share the pace state,
 * which pace_mutex_ guards.
 */
#include "mirbex/tunnel/push.hpp"

#include <limits>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {
namespace {

// Tests only the shape, 1 to 35 ASCII letters, digits or hyphens: "en-US" passes, "en_US" does
// not.
bool is_lang_tag(std::string_view text) {
  if (text.empty() || text.size() > 35) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

PushOutcome outcome(PushOutcome::Kind kind) { return PushOutcome{kind, ErrCode::Unknown, std::nullopt}; }

}  // namespace

Notice& Notice::lang(std::string_view text) {
  // An unsuitable tag also clears one set earlier, and the notice then goes out without a
  // language.
  lang_ = is_lang_tag(text) ? std::optional<std::string>(text) : std::nullopt;
  return *this;
}

Notice& Notice::collapse(std::string_view text) {
  // Taking the first 32 characters must leave the byte size unchanged, so the limit counts
  // characters and not bytes. The text is refused, never cut.
  const bool ok = !text.empty() && common::text::is_valid_utf8(text) &&
                  common::text::utf8_first_chars(text, 32).size() == text.size();
  collapse_ = ok ? std::optional<std::string>(text) : std::nullopt;
  return *this;
}

// pace_ reads clock_->now(), and members are initialised in declaration order, so clock_ has to be
// declared before pace_. Without a given clock the steady one is used.
RelayPush::RelayPush(std::shared_ptr<DeviceRegistry> devices, std::shared_ptr<const OnlineLink> link,
                     std::shared_ptr<common::async::Clock> clock)
    : devices_(std::move(devices)),
      link_(std::move(link)),
      clock_(clock ? std::move(clock) : common::async::steady_clock_source()),
      pace_{std::nullopt, TokenBucket(kPaceRate, kPaceBurst, clock_->now()), 0} {}

// Takes a token or counts a drop, warning at most once per kWarnEvery. The first drop warns with
// 1; if five more follow within the interval and another after it, that one warns with 6.
bool RelayPush::take_pace() {
  const auto now = clock_->now();
  // Carries the count out of the locked block, so that logging does not hold up other callers.
  std::optional<std::uint32_t> warn;
  {
    std::lock_guard lock(pace_mutex_);
    if (pace_.bucket.try_take(now)) return true;
    // The counter stops at its maximum instead of wrapping to 0.
    const std::uint32_t more =
        pace_.dropped == std::numeric_limits<std::uint32_t>::max() ? pace_.dropped : pace_.dropped + 1;
    if (!pace_.last_warned || now - *pace_.last_warned >= kWarnEvery) {
      pace_.last_warned = now;
      pace_.dropped = 0;
      warn = more;
    } else {
      pace_.dropped = more;
    }
  }
  if (warn) {
    common::log_event(*logger(), spdlog::level::warn,
                      "notices were dropped: this desktop has sent as many as it may for now",
                      {{"dropped", *warn}});
  } else {
    logger()->debug("a notice was dropped: this desktop has sent as many as it may for now");
  }
  return false;
}

boost::asio::awaitable<PushOutcome> RelayPush::notify(Notice notice) {
  using Kind = PushOutcome::Kind;
  const DeviceId device = notice.device();
  PushOutcome out = outcome(Kind::NoToken);

  auto registration = co_await devices_->push_of(device);
  if (!registration) {
    // An unknown device is an ordinary NoToken; other lookup errors are logged and become
    // Unavailable.
    if (registration.error().kind() != TunnelError::Kind::DeviceNotFound) {
      const std::string error = registration.error().display();
      common::log_event(*logger(), spdlog::level::err, "a device could not be looked up for a notice",
                        {{"device", device.log()}, {"error", error}});
      out = outcome(Kind::Unavailable);
    }
    co_return out;
  }
  if (!registration->has_value()) co_return out;
  // Only its presence matters here.
  wipe_text((*registration)->token);
  registration->reset();

  // Checked before the pace, so a notice that cannot leave anyway uses up no token.
  auto handle = link_->online_now();
  if (!handle) {
    out = outcome(Kind::Unavailable);
    co_return out;
  }
  if (!take_pace()) {
    out = outcome(Kind::Paced);
    co_return out;
  }

  // The rid is known only when the builder is called, so the text is made then. Captures are by
  // value, which keeps the builder independent of notice.
  std::function<std::string(std::uint32_t)> build = [device, kind = notice.kind(), lang = notice.lang(),
                                                     collapse = notice.collapse()](std::uint32_t rid) {
    return ctl::push_send(rid, device, kind, lang, collapse);
  };
  const auto answer = co_await handle->request(std::move(build), kRequestLimit);
  if (answer) {
    out = outcome(Kind::Sent);
    co_return out;
  }
  const RequestError& error = answer.error();
  switch (error.kind) {
    // After a timeout it is unknown whether the relay acted on the notice, hence NoAnswer and not
    // Unavailable.
    case RequestError::Kind::Offline:
    case RequestError::Kind::Timeout:
      out = outcome(Kind::NoAnswer);
      break;
    case RequestError::Kind::Busy:
    case RequestError::Kind::TooLarge:
      out = outcome(Kind::Unavailable);
      break;
    case RequestError::Kind::Refused:
      // The relay holding no token gives the same outcome as no registration here, without a
      // warning.
      if (error.code == ErrCode::NoToken) {
        out = outcome(Kind::NoToken);
        break;
      }
      common::log_event(*logger(), spdlog::level::warn, "the relay refused a notice",
                        {{"device", device.log()}, {"code", err_code_text(error.code)}});
      out = PushOutcome{Kind::Refused, error.code, error.retry_ms};
      break;
  }
  // With the registration cleared, a later notice ends at the lookup instead of being refused
  // again. The outcome stays Refused even if clearing fails.
  if (out.kind == Kind::Refused && error.code == ErrCode::TokenInvalid) {
    const auto cleared = co_await devices_->set_push(device, std::nullopt);
    if (!cleared) {
      const std::string why = cleared.error().display();
      common::log_event(*logger(), spdlog::level::err, "a rejected push token could not be cleared",
                        {{"device", device.log()}, {"error", why}});
    }
  }
  co_return out;
}

}  // namespace mirbex::tunnel
