#pragma once
// The records of the Telegram Bot API: the answers the plugin reads (the
// envelope of every answer, updates, messages, users, chats, button presses
// and media) and the request bodies it writes.
//
// Reading is strict: a listed key given twice, a value of the wrong type or
// an integer out of its field's range makes the record unreadable, and with
// it the whole answer (one bad update spoils a getUpdates batch). Keys not
// listed are ignored; an optional field may be absent or null.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::telegram {

struct TgUser {
  std::int64_t id = 0;
  bool is_bot = false;  // absent: false; null is unreadable
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
};
MIRBEX_RECORD_DECL(TgUser);

struct TgChat {
  std::int64_t id = 0;
  std::string type;
  std::optional<std::string> title;
};
MIRBEX_RECORD_DECL(TgChat);

struct TgPhotoSize {
  std::string file_id;
  std::string file_unique_id;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<std::uint64_t> file_size;
};
MIRBEX_RECORD_DECL(TgPhotoSize);

struct TgDocument {
  std::string file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
MIRBEX_RECORD_DECL(TgDocument);

struct TgAudio {
  std::string file_id;
  std::int32_t duration = 0;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
MIRBEX_RECORD_DECL(TgAudio);

struct TgVideo {
  std::string file_id;
  std::int32_t duration = 0;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
MIRBEX_RECORD_DECL(TgVideo);

struct TgVoice {
  std::string file_id;
  std::int32_t duration = 0;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
MIRBEX_RECORD_DECL(TgVoice);

struct TgSticker {
  std::string file_id;
  std::optional<std::string> emoji;
};
MIRBEX_RECORD_DECL(TgSticker);

struct TgMessage;
// The message a message answers, held on the heap (a message record holds
// one of its own kind); null when absent.
using TgMessageRef = std::shared_ptr<TgMessage>;

struct TgMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::int64_t date = 0;
  std::optional<std::string> text;
  std::optional<std::string> caption;
  std::optional<std::vector<TgPhotoSize>> photo;
  std::optional<TgDocument> document;
  std::optional<TgAudio> audio;
  std::optional<TgVoice> voice;
  std::optional<TgVideo> video;
  std::optional<TgSticker> sticker;
  TgMessageRef reply_to_message;
};
MIRBEX_RECORD_DECL(TgMessage);

struct TgCallbackQuery {
  std::string id;
  TgUser from;
  std::optional<TgMessage> message;
  std::optional<std::string> data;
};
MIRBEX_RECORD_DECL(TgCallbackQuery);

struct TgUpdate {
  std::int64_t update_id = 0;
  std::optional<TgMessage> message;
  std::optional<TgCallbackQuery> callback_query;
};
MIRBEX_RECORD_DECL(TgUpdate);

// The envelope of every answer, one record per result type read.
struct TgUpdatesResponse {
  bool ok = false;
  std::optional<std::vector<TgUpdate>> result;
  std::optional<std::string> description;
};
MIRBEX_RECORD_DECL(TgUpdatesResponse);

// getUpdates' envelope with its updates unread: each is read on its own, so
// one that cannot be read spoils none of the others.
struct TgUpdatesEnvelope {
  bool ok = false;
  std::optional<Json> result;
  std::optional<std::string> description;
};
MIRBEX_RECORD_DECL(TgUpdatesEnvelope);

struct TgUserResponse {
  bool ok = false;
  std::optional<TgUser> result;
  std::optional<std::string> description;
};
MIRBEX_RECORD_DECL(TgUserResponse);

struct TgMessageResponse {
  bool ok = false;
  std::optional<TgMessage> result;
  std::optional<std::string> description;
};
MIRBEX_RECORD_DECL(TgMessageResponse);

struct TgBoolResponse {
  bool ok = false;
  std::optional<bool> result;
  std::optional<std::string> description;
};
MIRBEX_RECORD_DECL(TgBoolResponse);

// ---- written ----

struct InlineKeyboardButton {
  std::string text;
  std::optional<std::string> callback_data;
  std::optional<std::string> url;
};
MIRBEX_RECORD_DECL(InlineKeyboardButton);

struct KeyboardButton {
  std::string text;
};
MIRBEX_RECORD_DECL(KeyboardButton);

// An inline keyboard ({"inline_keyboard": rows}) or a reply keyboard
// ({"keyboard": rows, ...}); the fields of the other shape stay none.
struct ReplyMarkup {
  std::optional<std::vector<std::vector<InlineKeyboardButton>>> inline_keyboard;
  std::optional<std::vector<std::vector<KeyboardButton>>> keyboard;
  std::optional<bool> resize_keyboard;
  std::optional<bool> one_time_keyboard;

  bool is_inline() const { return inline_keyboard.has_value(); }
};
MIRBEX_RECORD_DECL(ReplyMarkup);

struct SendMessageRequest {
  std::int64_t chat_id = 0;
  std::string text;
  std::optional<std::string> parse_mode;
  std::optional<std::int64_t> reply_to_message_id;
  std::optional<ReplyMarkup> reply_markup;
  std::optional<bool> disable_notification;
};
MIRBEX_RECORD_DECL(SendMessageRequest);

struct EditMessageTextRequest {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string text;
  std::optional<std::string> parse_mode;
  std::optional<ReplyMarkup> reply_markup;
};
MIRBEX_RECORD_DECL(EditMessageTextRequest);

struct AnswerCallbackQueryRequest {
  std::string callback_query_id;
  std::optional<std::string> text;
  std::optional<bool> show_alert;
};
MIRBEX_RECORD_DECL(AnswerCallbackQueryRequest);

}  // namespace mirbex::channel::plugins::telegram

namespace mirbex::common::record {

// A nested message: null or absent reads as none, anything else as a whole
// message by the same rules.
template <>
struct FieldCodec<channel::plugins::telegram::TgMessageRef> {
  static bool read(const detail::Value& v, channel::plugins::telegram::TgMessageRef& out, detail::Reader& r);
  static void write_text(std::string& out, const channel::plugins::telegram::TgMessageRef& value);
  static Json write_json(const channel::plugins::telegram::TgMessageRef& value);
  static bool is_none(const channel::plugins::telegram::TgMessageRef& value) { return value == nullptr; }
  static bool is_empty(const channel::plugins::telegram::TgMessageRef& value) { return value == nullptr; }
};

}  // namespace mirbex::common::record
