// What the outbox sends from what a turn stored: the final of a reply
// left undelivered, the interrupted notice, a kept file's message and the
// placeholder's note.
#include "bridge/outbox_messages.hpp"

#include <utility>

#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/bridge/media.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"

namespace mirbex::channel::bridge {

namespace {

// What the conversation stored of a reply, as the chat shows it (empty when
// nothing was stored).
std::string stored_for_chat(const std::optional<std::string>& stored, PluginType platform) {
  std::optional<std::string> shown = stored;
  // A whole reply is sent without the file blocks and job commands in it.
  if (shown && reply_style_of(platform) == ReplyStyle::Whole)
    shown = std::string(
        common::trim_white_space(conversation::strip_cron_commands(parse_channel_sends(*shown).text)));
  if (!shown || common::is_blank(*shown)) return {};
  return format_text_for_platform(*shown, platform);
}

UnifiedOutgoingMessage final_of(std::string text, PluginType platform) {
  UnifiedOutgoingMessage message = build_final_message(std::move(text));
  if (auto mode = parse_mode_of(platform)) message.parse_mode = *mode;
  return message;
}

}  // namespace

UnifiedOutgoingMessage interrupted_reply(const std::optional<std::string>& stored, PluginType platform) {
  std::string text = stored_for_chat(stored, platform);
  if (!text.empty()) text += "\n\n";
  text += kInterruptedText;
  return final_of(std::move(text), platform);
}

UnifiedOutgoingMessage undelivered_reply(const std::string& stored, PluginType platform) {
  return final_of(stored_for_chat(stored, platform), platform);
}

UnifiedOutgoingMessage kept_file_message(const OpenReply& reply) {
  MediaSend send{.path = reply.file,
                 .file_name = reply.file_name.empty() ? std::nullopt : std::optional(reply.file_name),
                 .caption = reply.caption.empty() ? std::nullopt : std::optional(reply.caption),
                 .is_image = reply.image};
  return std::move(send).into_outgoing_message();
}

UnifiedOutgoingMessage moved_reply_note() {
  UnifiedOutgoingMessage note;
  note.text = std::string(kMovedReplyText);
  note.buttons = ButtonRows{};
  return note;
}

}  // namespace mirbex::channel::bridge
