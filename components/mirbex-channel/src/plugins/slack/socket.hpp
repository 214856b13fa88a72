#pragma once
// The Socket Mode loop of a running Slack app: asks for a socket address
// with the app-level token, acknowledges every envelope that carries an id,
// turns messages of people into incoming messages (the bot's own mention
// removed; a repeat, such as a message that comes both as a message and as
// a mention, or one delivered again on a new connection, carries the same
// chat and id, by which intake's journal takes it in once and acknowledges
// it only once its first copy is kept), connects again at once when Slack asks for a
// new connection and backs off after failures, for as long as they last
// (the plugin shown failing meanwhile); a connection that got its hello
// shows it running again and starts the waits over. Only a refused app
// token ends it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "plugins/slack/api.hpp"

namespace mirbex::channel::plugins::slack {

// Before Slack's reason when it refuses the app token.
inline constexpr std::string_view kTokenRefused = "Slack app token refused: ";

struct SocketLoop {
  std::string bot_user_id;
  std::shared_ptr<const SlackApi> api;
  IncomingSender incoming;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<common::async::Clock> clock;  // back-off waits
  common::async::Backoff::Random jitter;        // of the waits; empty: random
  std::function<void(std::string)> connection_lost;
};

boost::asio::awaitable<void> socket_loop(SocketLoop loop);

// What one text frame asks of the session.
struct EnvelopeStep {
  enum Kind { Continue, Acknowledge, Reconnect } kind = Continue;
  std::string envelope_id;                        // Acknowledge
  std::optional<UnifiedIncomingMessage> message;  // queued before the acknowledgement
  bool hello = false;
};
EnvelopeStep handle_envelope(std::string_view text, std::string_view bot_user_id);
// The incoming message of an event, when it is a message of a person.
std::optional<UnifiedIncomingMessage> accept_event(const SlackEvent& event, std::string_view bot_user_id);

}  // namespace mirbex::channel::plugins::slack
