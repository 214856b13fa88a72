#pragma once
// The gateway loop of a running Discord bot: finds the gateway, identifies
// (or resumes the session it had), keeps the heartbeat, turns message
// events of people into incoming messages and reconnects with back-off.
// Close codes 4004, 4013 and 4014 end it with a fatal text. Failed
// connections are tried again for as long as they fail (the plugin shown
// failing meanwhile); a session that reached READY or RESUMED shows it
// running again and starts the waits over.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "plugins/discord/api.hpp"

namespace mirbex::channel::plugins::discord {

inline constexpr std::string_view kTokenRejected = "Discord gateway rejected the bot token (close 4004)";
inline constexpr std::string_view kIntentsRejected =
    "Discord rejected the gateway intents — enable MESSAGE CONTENT INTENT in the Developer Portal (Bot "
    "settings)";

// How long the loop waits for the gateway's HELLO after the handshake.
inline constexpr std::chrono::seconds kHelloLimit{30};

struct GatewayLoop {
  std::string bot_user_id;
  std::shared_ptr<const DiscordApi> api;
  IncomingSender incoming;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<common::async::Clock> clock;  // back-off waits, heartbeats
  common::async::Backoff::Random jitter;        // of the waits; empty: random
  std::function<void(std::string)> connection_lost;
};

boost::asio::awaitable<void> gateway_loop(GatewayLoop loop);

enum class SessionEndKind { Resume, Reidentify, Fatal, Shutdown };
struct DiscordSessionEnd {
  SessionEndKind kind = SessionEndKind::Resume;
  std::string text;
  // Fatal: the same text as one of the fixed texts above.
  std::string_view fatal;
};

// The end of a connection that the gateway closed with `code` (1005: none).
DiscordSessionEnd close_end(std::uint16_t code);

}  // namespace mirbex::channel::plugins::discord
