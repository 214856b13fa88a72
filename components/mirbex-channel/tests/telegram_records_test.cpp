// The Telegram records as the Bot API sends them, the keyboards and request
// bodies written, callback data both ways and message content.

#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"
#include "plugins/telegram/plugin.hpp"
#include "plugins/telegram/types.hpp"

namespace mirbex::channel::plugins::telegram {
namespace {

namespace record = common::record;

// The least a chat and a sender need for the reader to accept them, written as bare key-value
// pairs without braces or commas, so whoever splices them into a message has to supply the commas.
// The sender has no is_bot on purpose: its default is checked further down.
const std::string kChat = R"("chat":{"id":7,"type":"private"})";
const std::string kFrom = R"("from":{"id":5,"first_name":"Ann"})";

// The extra fields land straight after the date, so they must be empty or begin with a comma:
// `,"text":"hi"` ends the message as `"date":1700000000,"text":"hi"}`. The fixed message id 2,
// sender 5, chat 7 and this date are what the conversion tests expect back, so changing one here
// breaks them.
std::string update_with(const std::string& message_fields) {
  return R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":2,)" + kFrom + "," + kChat +
         R"(,"date":1700000000)" + message_fields + "}}]}";
}

// The name becomes the suffix of the generated test, so it has to be unique and hold only letters,
// digits and underscores. The text is an owning string because many rows are concatenated at run
// time.
struct UpdatesCase {
  const char* name;
  std::string text;
  bool readable;
};

class TelegramUpdates : public ::testing::TestWithParam<UpdatesCase> {};

// Checks only whether the text can be read, not the values that come out. The error is taken
// solely in the branch where the read failed, since a successful result holds none.
TEST_P(TelegramUpdates, ReadOrRefusedWhole) {
  const auto& c = GetParam();
  auto read = record::read_text<TgUpdatesResponse>(c.text);
  EXPECT_EQ(read.has_value(), c.readable) << c.text << (read ? "" : " -> " + read.error().message);
}

// Absent and null are separate cases: a sender without is_bot reads, one with is_bot null is
// refused, while a null text is accepted. An update kind the records don't know passes, whatever
// its body holds. The range rows sit one past the limit: 9223372036854775808 is 2^63, too big for
// a signed 64-bit id, and 2147483648 is 2^31, too big for a signed 32-bit width. One unreadable
// update refuses the whole response, the good updates beside it included.
INSTANTIATE_TEST_SUITE_P(
    Table, TelegramUpdates,
    ::testing::Values(
        UpdatesCase{"empty_result", R"({"ok":true,"result":[]})", true},
        UpdatesCase{"no_result", R"({"ok":true})", true},
        UpdatesCase{"not_ok", R"({"ok":false,"description":"Conflict"})", true},
        UpdatesCase{"no_ok", R"({"result":[]})", false},
        UpdatesCase{"other_update_kind", R"({"ok":true,"result":[{"update_id":3,"edited_message":{"x":1}}]})",
                    true},
        UpdatesCase{"plain_message", update_with(R"(,"text":"hi")"), true},
        UpdatesCase{"message_without_date",
                    R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":2,)" + kChat + "}}]}",
                    false},
        UpdatesCase{"photo_without_unique_id",
                    update_with(R"(,"photo":[{"file_id":"f","width":1,"height":1}])"), false},
        UpdatesCase{"voice_without_duration", update_with(R"(,"voice":{"file_id":"v"})"), false},
        UpdatesCase{"audio_without_duration", update_with(R"(,"audio":{"file_id":"a"})"), false},
        UpdatesCase{"video_without_duration", update_with(R"(,"video":{"file_id":"v"})"), false},
        UpdatesCase{
            "user_is_bot_null",
            R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":2,"from":{"id":5,"is_bot":null,"first_name":"A"},)" +
                kChat + R"(,"date":1}}]})",
            false},
        UpdatesCase{"user_without_first_name",
                    R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":2,"from":{"id":5},)" +
                        kChat + R"(,"date":1}}]})",
                    false},
        UpdatesCase{"text_null", update_with(R"(,"text":null)"), true},
        UpdatesCase{"message_id_as_string",
                    R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":"2",)" + kChat +
                        R"(,"date":1}}]})",
                    false},
        UpdatesCase{"reply_without_chat", update_with(R"(,"reply_to_message":{"message_id":1,"date":1})"),
                    false},
        UpdatesCase{"reply_whole",
                    update_with(R"(,"reply_to_message":{"message_id":1,"date":1,)" + kChat + "}"), true},
        UpdatesCase{
            "odd_chat_type",
            R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":2,"chat":{"id":7,"type":"ünusual"},"date":1}}]})",
            true},
        UpdatesCase{"key_twice", R"({"ok":true,"result":[{"update_id":1,"update_id":2}]})", false},
        UpdatesCase{"update_id_out_of_range", R"({"ok":true,"result":[{"update_id":9223372036854775808}]})",
                    false},
        UpdatesCase{
            "width_out_of_range",
            update_with(R"(,"photo":[{"file_id":"f","file_unique_id":"u","width":2147483648,"height":1}])"),
            false},
        UpdatesCase{"negative_file_size", update_with(R"(,"document":{"file_id":"d","file_size":-1})"),
                    false},
        UpdatesCase{"one_bad_update_spoils_the_batch",
                    R"({"ok":true,"result":[{"update_id":1},{"update_id":"2"}]})", false},
        UpdatesCase{"not_json", "<html>bad gateway</html>", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelegramRecords, UserDefaultsAndNestedReplies) {
  auto read = record::read_text<TgUpdatesResponse>(
      update_with(R"(,"text":"hi","reply_to_message":{"message_id":9,"date":1,)" + kChat + "}"));
  // Asserted rather than expected, because the next line dereferences the result, its first update
  // and that update's message.
  ASSERT_TRUE(read) << read.error().message;
  const auto& message = *(*read->result)[0].message;
  // The spliced sender carries no is_bot key, so the false comes from the record's default.
  EXPECT_FALSE(message.from->is_bot);
  ASSERT_TRUE(message.reply_to_message);
  EXPECT_EQ(message.reply_to_message->message_id, 9);
  // A refusal by the API is still a readable response: ok is false, there is no result, and the
  // reason is kept in the description.
  auto not_ok = record::read_text<TgUpdatesResponse>(R"({"ok":false,"description":"Conflict"})");
  EXPECT_EQ(not_ok->description, "Conflict");
}

// Compares exact text, so it pins three things at once: no whitespace, a fixed key order, and
// unset optional fields left out instead of being written as null.
TEST(TelegramRequests, BodiesAreCompactWithKeysInOrder) {
  SendMessageRequest send;
  send.chat_id = -42;
  send.text = "hi";
  send.parse_mode = "HTML";
  send.reply_to_message_id = 3;
  ReplyMarkup markup;
  // The outer vector holds rows and the inner one buttons, hence the double brackets in the
  // expected text. The button's unset url leaves no key behind.
  markup.inline_keyboard = std::vector<std::vector<InlineKeyboardButton>>{
      {{.text = "Go", .callback_data = "chat:chat.continue", .url = std::nullopt}}};
  send.reply_markup = markup;
  send.disable_notification = true;
  EXPECT_EQ(record::write_text(send),
            R"({"chat_id":-42,"text":"hi","parse_mode":"HTML","reply_to_message_id":3,)"
            R"("reply_markup":{"inline_keyboard":[[{"text":"Go","callback_data":"chat:chat.continue"}]]},)"
            R"("disable_notification":true})");
  // With both optional fields unset, just the three required keys remain.
  EditMessageTextRequest edit{
      .chat_id = 1, .message_id = 2, .text = "t", .parse_mode = std::nullopt, .reply_markup = std::nullopt};
  EXPECT_EQ(record::write_text(edit), R"({"chat_id":1,"message_id":2,"text":"t"})");
  AnswerCallbackQueryRequest answer{
      .callback_query_id = "q1", .text = std::nullopt, .show_alert = std::nullopt};
  EXPECT_EQ(record::write_text(answer), R"({"callback_query_id":"q1"})");
}

TEST(TelegramConvert, ChatIdsAreSignedDecimalsWithinSixtyFourBits) {
  EXPECT_EQ(parse_chat_id("-100123").value(), -100123);
  EXPECT_EQ(parse_chat_id("+42").value(), 42);
  // The lowest 64-bit value is a boundary of its own: its digits without the sign,
  // 9223372036854775808, exceed the positive maximum, so reading the digits first and negating
  // them afterwards in 64 bits would fail here.
  EXPECT_EQ(parse_chat_id("-9223372036854775808").value(), INT64_MIN);
  // The whole text must be a number: trailing letters, a sign alone, a leading space and a
  // fraction are each refused, as is 2^63, one past the maximum. The error repeats the offending
  // text unchanged.
  for (const char* bad : {"42a", "", "-", "+", " 1", "9223372036854775808", "1.5"}) {
    auto id = parse_chat_id(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().display(), std::string("Invalid plugin configuration: Invalid chat_id: ") + bad);
  }
}

// The limit is 4096 characters with the ellipsis counted in: 4096 letters pass untouched, while
// 4097 are cut to 4093 plus three dots, 4096 again.
TEST(TelegramConvert, LongTextIsCutToTheLimitInCharacters) {
  EXPECT_EQ(truncate_text(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(truncate_text(std::string(4097, 'a')), std::string(4093, 'a') + "...");
  std::string wide;
  // One character of three UTF-8 bytes, so the text is 6000 bytes long but 2000 characters.
  // Counting bytes against the limit would cut it.
  for (int i = 0; i < 2000; ++i) wide += "\xe4\xb8\xad";
  EXPECT_EQ(truncate_text(wide), wide);  // 2000 characters fit, however many bytes
  std::string longer;
  // 4100 such characters are over the limit by either count. The expected text keeps 4093 whole
  // characters, so the cut must never fall inside one character's bytes.
  for (int i = 0; i < 4100; ++i) longer += "\xe4\xb8\xad";
  std::string expected;
  for (int i = 0; i < 4093; ++i) expected += "\xe4\xb8\xad";
  EXPECT_EQ(truncate_text(longer), expected + "...");
}

// One row serves both directions: action and params are formatted into data, and data is parsed
// back into them and the category. Absent params are a nullopt, which does not compare equal to an
// empty map.
struct CallbackCase {
  std::string action;
  std::optional<std::map<std::string, std::string>> params;
  std::string data;
  ActionCategory category;
};

class TelegramCallbackData : public ::testing::TestWithParam<CallbackCase> {};

// Parsing starts from the expected text, not from what formatting returned, so a fault in one
// direction doesn't hide or cause a failure in the other.
TEST_P(TelegramCallbackData, FormatsAndReadsBack) {
  const auto& c = GetParam();
  ActionButton button{.label = "x", .action = c.action, .params = c.params};
  EXPECT_EQ(format_callback_data(button), c.data);
  auto parsed = parse_callback_data(c.data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->action, c.action);
  EXPECT_EQ(parsed->category, c.category);
  EXPECT_EQ(parsed->params, c.params);
}

// The layout is category, action, then optional params, joined by colons. The category is derived
// from the action, so the button never names it: "x" becomes "system:x", and "system.confirm" goes
// under chat despite its own prefix. Params come out in the map's sorted key order, callId before
// value.
INSTANTIATE_TEST_SUITE_P(
    Table, TelegramCallbackData,
    ::testing::Values(CallbackCase{"pairing.x", std::map<std::string, std::string>{{"k", "v"}},
                                   "platform:pairing.x:k=v", ActionCategory::Platform},
                      CallbackCase{"x", std::nullopt, "system:x", ActionCategory::System},
                      CallbackCase{"system.confirm",
                                   std::map<std::string, std::string>{{"callId", "c1"}, {"value", "allow"}},
                                   "chat:system.confirm:callId=c1,value=allow", ActionCategory::Chat},
                      CallbackCase{"action.x", std::nullopt, "chat:action.x", ActionCategory::Chat},
                      CallbackCase{"chat.x", std::nullopt, "chat:chat.x", ActionCategory::Chat}));

// Malformed params are tolerated and read as none, but a missing or unknown category refuses the
// whole text. Categories are matched with their case.
TEST(TelegramCallbackDataRead, OddTexts) {
  EXPECT_EQ(parse_callback_data("chat:x"), (ParsedCallback{"x", std::nullopt, ActionCategory::Chat}));
  EXPECT_FALSE(parse_callback_data("chat:x:")->params);
  EXPECT_FALSE(parse_callback_data("chat:x:k")->params);
  // A pair is split at its first equals sign, so "b=2=3" gives b the value "2=3".
  EXPECT_EQ(parse_callback_data("chat:x:a=1,b=2=3")->params,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2=3"}}));
  // A repeated key is not an error; the later value wins.
  EXPECT_EQ(parse_callback_data("chat:x:a=1,a=2")->params, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_FALSE(parse_callback_data("Chat:x"));
  EXPECT_FALSE(parse_callback_data("chat"));
  EXPECT_FALSE(parse_callback_data("other:x"));
  EXPECT_EQ(parse_callback_data("platform::")->action, "");
}

TEST(TelegramKeyboards, ButtonsInlineElseReplyKeyboardAndOverlongDataLeftOut) {
  UnifiedOutgoingMessage message;
  // With a reply keyboard alone, the label is all that is written: the action is dropped, and the
  // inline builder returns nothing for the same message.
  message.keyboard = ButtonRows{{{.label = "Yes", .action = "a", .params = std::nullopt}}};
  auto reply = build_send_markup(message);
  ASSERT_TRUE(reply);
  EXPECT_EQ(record::write_text(*reply), R"({"keyboard":[[{"text":"Yes"}]],"resize_keyboard":true})");
  EXPECT_FALSE(build_inline_markup(message));

  // The keyboard is still set here, so this also shows that inline buttons take precedence. The
  // long action is 70 characters before its category is added, over the 64 bytes the Bot API
  // allows for callback data, so that button is left out and its row keeps the other. The empty
  // second row is still written, as [].
  message.buttons = ButtonRows{{{.label = "Again", .action = "chat.regenerate", .params = std::nullopt},
                                {.label = "Long", .action = std::string(70, 'x'), .params = std::nullopt}},
                               {}};
  auto markup = build_send_markup(message);
  ASSERT_TRUE(markup);
  EXPECT_EQ(record::write_text(*markup),
            R"({"inline_keyboard":[[{"text":"Again","callback_data":"chat:chat.regenerate"}],[]]})");
}

// Returns its own copy of the message, which callers may alter. It uses EXPECT because ASSERT
// can't be used in a function that returns a value; the fields passed must therefore make a
// readable update, as the result is dereferenced either way.
TgMessage parse_message(const std::string& fields) {
  auto read = record::read_text<TgUpdatesResponse>(update_with(fields));
  EXPECT_TRUE(read) << read.error().message;
  return *(*read->result)[0].message;
}

TEST(TelegramContent, FirstMediaKeyDecides) {
  // Text, caption and photo are all present: the photo decides the type and the caption, not the
  // text, becomes the content. The last two sizes are equally large at 320 by 320, and the later
  // one, "l", is the one taken.
  auto photo = extract_content(parse_message(
      R"(,"text":"ignored","caption":"cap","photo":[{"file_id":"s","file_unique_id":"1","width":90,"height":90},)"
      R"({"file_id":"m","file_unique_id":"2","width":320,"height":320},)"
      R"({"file_id":"l","file_unique_id":"3","width":320,"height":320,"file_size":99}])"));
  EXPECT_EQ(photo.content_type, MessageContentType::Image);
  EXPECT_EQ(photo.text, "cap");
  ASSERT_TRUE(photo.attachments);
  // The MIME type is supplied by the conversion, as the photo sizes carry none.
  EXPECT_EQ((*photo.attachments)[0], (UnifiedAttachment{.size = 99,
                                                        .file_id = "l",
                                                        .file_name = std::nullopt,
                                                        .mime_type = "image/jpeg",
                                                        .local_path = std::nullopt}));

  // The presence of the key is enough to make this an image, even with no size to attach.
  auto empty_photo = extract_content(parse_message(R"(,"photo":[])"));
  EXPECT_EQ(empty_photo.content_type, MessageContentType::Image);
  EXPECT_FALSE(empty_photo.attachments);

  auto doc = extract_content(parse_message(
      R"(,"document":{"file_id":"d","file_name":"a.pdf","mime_type":"application/pdf","file_size":5})"));
  EXPECT_EQ(doc.content_type, MessageContentType::File);
  EXPECT_EQ((*doc.attachments)[0].file_name, "a.pdf");

  auto voice =
      extract_content(parse_message(R"(,"voice":{"file_id":"v","duration":3,"mime_type":"audio/ogg"})"));
  EXPECT_EQ(voice.content_type, MessageContentType::Voice);
  EXPECT_FALSE((*voice.attachments)[0].file_name);

  // A sticker has no text of its own, so its emoji stands in for it.
  auto sticker = extract_content(parse_message(R"(,"sticker":{"file_id":"st","emoji":"🙂"})"));
  EXPECT_EQ(sticker.content_type, MessageContentType::Sticker);
  EXPECT_EQ(sticker.text, "🙂");

  // A command needs the slash as the very first character; the leading space in the next case
  // makes it plain text.
  EXPECT_EQ(extract_content(parse_message(R"(,"text":"/start now")")).content_type,
            MessageContentType::Command);
  EXPECT_EQ(extract_content(parse_message(R"(,"text":" /start now")")).content_type,
            MessageContentType::Text);
}

TEST(TelegramIncoming, SenderNamesAndReplies) {
  // The numeric ids of the message, its chat and the message replied to all come out as decimal
  // strings.
  auto message = parse_message(R"(,"text":"hi","reply_to_message":{"message_id":9,"date":1,)" + kChat + "}");
  message.from->last_name = "Lee";
  auto in = message_to_incoming(message);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->id, "2");
  EXPECT_EQ(in->chat_id, "7");
  EXPECT_EQ(in->user.display_name, "Ann Lee");
  EXPECT_EQ(in->reply_to_message_id, "9");
  EXPECT_EQ(in->timestamp, 1700000000u);
  // An empty last name counts as none, so no trailing space is left after the first name.
  message.from->last_name = "";
  EXPECT_EQ(message_to_incoming(message)->user.display_name, "Ann");
  // Without a sender there is no user to attribute the message to, so nothing is produced. This
  // comes last because it strips the message the earlier checks use.
  message.from.reset();
  EXPECT_FALSE(message_to_incoming(message));
}

}  // namespace
}  // namespace mirbex::channel::plugins::telegram
