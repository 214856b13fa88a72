#include "plugins/slack/types.hpp"

#include <charconv>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::plugins::slack {

MIRBEX_RECORD(AuthTestResponse, MIRBEX_FIELD(ok), MIRBEX_FIELD(error), MIRBEX_FIELD(user_id),
              MIRBEX_FIELD(user), MIRBEX_FIELD(bot_id));
MIRBEX_RECORD(ConnectionsOpenResponse, MIRBEX_FIELD(ok), MIRBEX_FIELD(error), MIRBEX_FIELD(url));
MIRBEX_RECORD(MessageResponse, MIRBEX_FIELD(ok), MIRBEX_FIELD(error), MIRBEX_FIELD(ts));
MIRBEX_RECORD(SocketEnvelope, MIRBEX_FIELD(type), MIRBEX_FIELD(envelope_id), MIRBEX_FIELD(payload),
              MIRBEX_FIELD(reason));
MIRBEX_RECORD(SlackEvent, MIRBEX_FIELD(type), MIRBEX_FIELD(channel), MIRBEX_FIELD(user), MIRBEX_FIELD(text),
              MIRBEX_FIELD(ts), MIRBEX_FIELD(bot_id), MIRBEX_FIELD(subtype), MIRBEX_FIELD(files));
MIRBEX_RECORD(Acknowledgement, MIRBEX_FIELD(envelope_id));
MIRBEX_RECORD(PostMessageBody, MIRBEX_FIELD(channel), MIRBEX_FIELD(text));
MIRBEX_RECORD(UpdateMessageBody, MIRBEX_FIELD(channel), MIRBEX_FIELD(text), MIRBEX_FIELD(ts));

std::optional<SlackEvent> extract_event(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("event");
  if (it == payload.end()) return std::nullopt;
  auto event = common::record::read_json<SlackEvent>(*it);
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::string strip_self_mention(std::string_view text, std::string_view bot_user_id) {
  std::string out(text);
  if (!bot_user_id.empty()) {
    const std::string mention = "<@" + std::string(bot_user_id) + ">";
    for (auto at = out.find(mention); at != std::string::npos; at = out.find(mention, at))
      out.erase(at, mention.size());
  }
  return std::string(common::trim_white_space(out));
}

std::optional<std::int64_t> ts_seconds(std::string_view ts) {
  const std::string_view head = ts.substr(0, ts.find('.'));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), value);
  if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return std::nullopt;
  return value;
}

}  // namespace mirbex::channel::plugins::slack
