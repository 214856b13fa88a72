/*
 * Gives each Telegram record its list of JSON keys, which the record layer uses to read the Bot
 * API's answers and to write request bodies. The records nest: an update holds a message or a
 * button press, and a message holds its sender, chat and media. A message can also hold the
 * message it answers, so the codec at the end calls the message codec, which comes back to it for
 * the next level down. That recursion stops at a null or absent reply.
 */
#include "plugins/telegram/types.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::channel::plugins::telegram {

MIRBEX_RECORD(TgUser, MIRBEX_FIELD(id), MIRBEX_FIELD(is_bot).default_value(), MIRBEX_FIELD(first_name),
              MIRBEX_FIELD(last_name), MIRBEX_FIELD(username));
MIRBEX_RECORD(TgChat, MIRBEX_FIELD(id), MIRBEX_FIELD(type), MIRBEX_FIELD(title));
MIRBEX_RECORD(TgPhotoSize, MIRBEX_FIELD(file_id), MIRBEX_FIELD(file_unique_id), MIRBEX_FIELD(width),
              MIRBEX_FIELD(height), MIRBEX_FIELD(file_size));
MIRBEX_RECORD(TgDocument, MIRBEX_FIELD(file_id), MIRBEX_FIELD(file_name), MIRBEX_FIELD(mime_type),
              MIRBEX_FIELD(file_size));
MIRBEX_RECORD(TgAudio, MIRBEX_FIELD(file_id), MIRBEX_FIELD(duration), MIRBEX_FIELD(file_name),
              MIRBEX_FIELD(mime_type), MIRBEX_FIELD(file_size));
MIRBEX_RECORD(TgVideo, MIRBEX_FIELD(file_id), MIRBEX_FIELD(duration), MIRBEX_FIELD(file_name),
              MIRBEX_FIELD(mime_type), MIRBEX_FIELD(file_size));
MIRBEX_RECORD(TgVoice, MIRBEX_FIELD(file_id), MIRBEX_FIELD(duration), MIRBEX_FIELD(mime_type),
              MIRBEX_FIELD(file_size));
MIRBEX_RECORD(TgSticker, MIRBEX_FIELD(file_id), MIRBEX_FIELD(emoji));
// reply_to_message is a shared pointer and not a std::optional, so it is marked optional by hand;
// most messages answer no other and arrive without the key.
MIRBEX_RECORD(TgMessage, MIRBEX_FIELD(message_id), MIRBEX_FIELD(from), MIRBEX_FIELD(chat), MIRBEX_FIELD(date),
              MIRBEX_FIELD(text), MIRBEX_FIELD(caption), MIRBEX_FIELD(photo), MIRBEX_FIELD(document),
              MIRBEX_FIELD(audio), MIRBEX_FIELD(voice), MIRBEX_FIELD(video), MIRBEX_FIELD(sticker),
              MIRBEX_FIELD(reply_to_message).optional().omit_when_none());
MIRBEX_RECORD(TgCallbackQuery, MIRBEX_FIELD(id), MIRBEX_FIELD(from), MIRBEX_FIELD(message),
              MIRBEX_FIELD(data));
MIRBEX_RECORD(TgUpdate, MIRBEX_FIELD(update_id), MIRBEX_FIELD(message), MIRBEX_FIELD(callback_query));
MIRBEX_RECORD(TgUpdatesResponse, MIRBEX_FIELD(ok), MIRBEX_FIELD(result), MIRBEX_FIELD(description));
MIRBEX_RECORD(TgUpdatesEnvelope, MIRBEX_FIELD(ok), MIRBEX_FIELD(result), MIRBEX_FIELD(description));
MIRBEX_RECORD(TgUserResponse, MIRBEX_FIELD(ok), MIRBEX_FIELD(result), MIRBEX_FIELD(description));
MIRBEX_RECORD(TgMessageResponse, MIRBEX_FIELD(ok), MIRBEX_FIELD(result), MIRBEX_FIELD(description));
MIRBEX_RECORD(TgBoolResponse, MIRBEX_FIELD(ok), MIRBEX_FIELD(result), MIRBEX_FIELD(description));

// A none field leaves its key out and is not written as null: a button with text "Yes" and
// callback data "a:b" becomes {"text":"Yes","callback_data":"a:b"}, with no url key.
MIRBEX_RECORD(InlineKeyboardButton, MIRBEX_FIELD(text), MIRBEX_FIELD(callback_data).omit_when_none(),
              MIRBEX_FIELD(url).omit_when_none());
MIRBEX_RECORD(KeyboardButton, MIRBEX_FIELD(text));
// Leaving out the none fields keeps the two keyboard shapes apart: an inline keyboard goes out
// without any of the reply keyboard's keys.
MIRBEX_RECORD(ReplyMarkup, MIRBEX_FIELD(inline_keyboard).omit_when_none(),
              MIRBEX_FIELD(keyboard).omit_when_none(), MIRBEX_FIELD(resize_keyboard).omit_when_none(),
              MIRBEX_FIELD(one_time_keyboard).omit_when_none());
MIRBEX_RECORD(SendMessageRequest, MIRBEX_FIELD(chat_id), MIRBEX_FIELD(text),
              MIRBEX_FIELD(parse_mode).omit_when_none(), MIRBEX_FIELD(reply_to_message_id).omit_when_none(),
              MIRBEX_FIELD(reply_markup).omit_when_none(),
              MIRBEX_FIELD(disable_notification).omit_when_none());
MIRBEX_RECORD(EditMessageTextRequest, MIRBEX_FIELD(chat_id), MIRBEX_FIELD(message_id), MIRBEX_FIELD(text),
              MIRBEX_FIELD(parse_mode).omit_when_none(), MIRBEX_FIELD(reply_markup).omit_when_none());
MIRBEX_RECORD(AnswerCallbackQueryRequest, MIRBEX_FIELD(callback_query_id),
              MIRBEX_FIELD(text).omit_when_none(), MIRBEX_FIELD(show_alert).omit_when_none());

}  // namespace mirbex::channel::plugins::telegram

namespace mirbex::common::record {

using channel::plugins::telegram::TgMessage;
using channel::plugins::telegram::TgMessageRef;

// False from the inner read is passed up, so an unreadable replied-to message makes the message
// around it unreadable too.
bool FieldCodec<TgMessageRef>::read(const detail::Value& v, TgMessageRef& out, detail::Reader& r) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // Read into a fresh message first, so a failed read leaves out as it was.
  auto message = std::make_shared<TgMessage>();
  if (!FieldCodec<TgMessage>::read(v, *message, r)) return false;
  out = std::move(message);
  return true;
}

// Null is written for a reference encoded on its own; inside a TgMessage, omit_when_none drops the
// key instead.
void FieldCodec<TgMessageRef>::write_text(std::string& out, const TgMessageRef& value) {
  if (value) {
    FieldCodec<TgMessage>::write_text(out, *value);
  } else {
    out.append("null");
  }
}

Json FieldCodec<TgMessageRef>::write_json(const TgMessageRef& value) {
  return value ? FieldCodec<TgMessage>::write_json(*value) : Json(nullptr);
}

}  // namespace mirbex::common::record
