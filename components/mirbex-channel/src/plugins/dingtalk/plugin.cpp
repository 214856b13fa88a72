/*
 * Implements the plugin's credential check, the start of its stream loop and its outgoing
 * messages. The check stores a DingtalkApi once the bot's record could be read with it, the loop
 * receives that client, and sending and editing obtain theirs through api_for_send. The out-track
 * id links the two halves of a streamed reply: send_message returns it as the message id, and
 * edit_message uses it to address the same card. Within a send the API calls run strictly in order
 * and a failure ends the sequence, except for a pushed-back progress update.
 */
#include "plugins/dingtalk/plugin.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "dingtalk_log.hpp"
#include "dingtalk_loop.hpp"

namespace mirbex::channel::plugins::dingtalk {

namespace {

// fetch_add hands each caller its own number, so ids made in the same millisecond, even on
// different threads, still differ: "mirbex_1700000000000_7" is followed by
// "mirbex_1700000000000_8". The count restarts at 0 with the process; the time part then keeps new
// ids apart from old ones.
std::atomic<std::uint64_t> dt_out_track_counter{0};
std::atomic<std::uint64_t> dt_guid_counter{0};

// Uses the system clock because a steady clock has no relation to Unix time. A clock set before
// 1970 gives 0, not a negative number inside an id.
std::int64_t dt_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// Names the same key that edit_message streams into, so renaming "msgContent" means changing it
// here, in both maps and in the edit.
constexpr const char* kDtFullJsonObj = R"({"order":["msgContent"]})";

// The state of a card still being filled: flowStatus "2" and no text, where dt_final_map sends "3"
// with the whole text.
Json dt_progress_map() {
  Json map = Json::object();
  map["flowStatus"] = "2";
  map["msgContent"] = "";
  map["staticMsgContent"] = "";
  map["sys_full_json_obj"] = kDtFullJsonObj;
  return map;
}

// Button rows are flattened in reading order: a row of two and a row of one become three actions,
// and the row breaks are lost.
Json dt_final_map(const std::string& text, const ButtonRows& buttons) {
  Json map = Json::object();
  map["flowStatus"] = "3";
  map["msgContent"] = text;
  map["staticMsgContent"] = "";
  map["sys_full_json_obj"] = kDtFullJsonObj;
  Json actions = Json::array();
  for (const auto& row : buttons)
    for (const auto& button : row) {
      Json item = Json::object();
      item["action"] = encode_button_value(button.action, button.params);
      item["label"] = button.label;
      actions.push_back(std::move(item));
    }
  // With no buttons in any row the key is left out altogether, so no empty list is sent.
  if (!actions.empty()) map["actions"] = std::move(actions);
  return map;
}

// An id without the prefix comes back unchanged: "group:cidA" gives "cidA", a bare "u1" stays
// "u1".
std::string dt_without_prefix(const std::string& chat_id, std::string_view prefix) {
  return chat_id.starts_with(prefix) ? chat_id.substr(prefix.size()) : chat_id;
}

}  // namespace

std::string generate_out_track_id() {
  return fmt::format("mirbex_{}_{}", dt_now_ms(), dt_out_track_counter.fetch_add(1));
}
std::string generate_guid() { return fmt::format("{}_{}", dt_now_ms(), dt_guid_counter.fetch_add(1)); }

DingtalkPlugin::DingtalkPlugin(DingtalkPluginDeps deps)
    : ApiPlugin({.tasks_name = "dingtalk",
                 .loop_name = "dingtalk-stream",
                 .display_name = "DingTalk",
                 .logger = &dingtalk_plugin_logger,
                 .not_initialized = ChannelError::connection_failed("Plugin not initialized"),
                 .not_initialized_is_error = true,
                 .fresh_state_after_fatal = true},
                std::move(deps)) {}

// bot_info_ and api_ are written only after get_bot_info has succeeded, so a refused check leaves
// both as they were.
boost::asio::awaitable<CheckResult> DingtalkPlugin::check(PluginConfig config) {
  const auto client_id = credential_field(config.credentials, "client_id");
  const auto client_secret = credential_field(config.credentials, "client_secret");
  auto refuse = [](ChannelError error, std::string last) {
    return std::unexpected(CheckRefusal{std::move(error), std::move(last)});
  };
  if (!client_id)
    co_return refuse(ChannelError::invalid_config("Missing DingTalk client_id"),
                     "Missing DingTalk client_id");
  if (!client_secret)
    co_return refuse(ChannelError::invalid_config("Missing DingTalk client_secret"),
                     "Missing DingTalk client_secret");
  if (!deps_.http_client)
    co_return refuse(ChannelError::connection_failed("HTTP client init failed: no HTTP client"),
                     "HTTP client init failed: no HTTP client");
  auto api =
      std::make_shared<DingtalkApi>(deps_.http_client, deps_.host, *client_id, *client_secret, deps_.clock);
  ChannelResult<RobotInfoResponse> bot;
  bot = co_await api->get_bot_info();
  if (!bot) {
    // Copied first because bot.error() is read again in the same call. Argument order is
    // unspecified, so moving from it directly could leave display() with an emptied error.
    auto error = bot.error();
    co_return refuse(std::move(error), "Credential validation failed: " + bot.error().display());
  }
  bot_info_ = BotInfo{bot->robot_user_id.value_or(""), bot->nick.value_or(""), std::nullopt};
  dingtalk_plugin_logger()->info("DingTalk bot initialized bot_name={} bot_id={}", bot->nick.value_or(""),
                                 bot->robot_user_id.value_or(""));
  // The very client that passed the check is kept, and its token cache with it.
  api_ = std::move(api);
  co_return CheckResult{};
}

// Not a coroutine itself: the settings and api_ are read when this is called, not when the
// returned awaitable first runs. ws_stream_loop takes the shared pointer by value, which keeps the
// bundle alive as long as the loop.
boost::asio::awaitable<void> DingtalkPlugin::loop(PluginCallbacks callbacks,
                                                  std::shared_ptr<common::async::Event> stop) {
  auto loop = std::make_shared<DingtalkLoop>();
  loop->api = api_;
  loop->callbacks = std::move(callbacks);
  loop->stop = std::move(stop);
  loop->clock = deps_.clock;
  loop->jitter = deps_.jitter;
  loop->state = shared();
  loop->connect_timeout = deps_.connect_timeout;
  loop->handshake_timeout = deps_.handshake_timeout;
  return ws_stream_loop(std::move(loop));
}

// Three calls under one out-track id: create the card, deliver it to the chat, then mark it as in
// progress. The returned id is what edit_message expects as its message id.
boost::asio::awaitable<ChannelResult<std::string>> DingtalkPlugin::send_via_ai_card(
    std::shared_ptr<DingtalkApi> api, std::string chat_id) {
  const bool group = chat_id.starts_with("group:");
  const std::string out_track_id = generate_out_track_id();
  CreateCardInstanceRequest create;
  create.card_template_id = kDingtalkCardTemplate;
  create.out_track_id = out_track_id;
  create.callback_type = "STREAM";
  // Both space models are set whatever the chat is; the actual target is chosen at delivery.
  create.im_group_open_space_model = SpaceModel{};
  create.im_robot_open_space_model = SpaceModel{};
  ChannelResult<void> step;
  step = co_await api->create_card(std::move(create));
  if (!step) co_return std::unexpected(step.error());
  DeliverCardRequest deliver;
  deliver.out_track_id = out_track_id;
  deliver.user_id_type = 1;
  // "group:cidA" becomes "dtv1.card//IM_GROUP.cidA" and "user:u1" becomes
  // "dtv1.card//IM_ROBOT.u1". An id without the group prefix takes the one-to-one branch.
  if (group) {
    deliver.open_space_id = "dtv1.card//IM_GROUP." + dt_without_prefix(chat_id, "group:");
    deliver.im_group_open_deliver_model = ImGroupDeliverModel{api->client_id()};
  } else {
    deliver.open_space_id = "dtv1.card//IM_ROBOT." + dt_without_prefix(chat_id, "user:");
    deliver.im_robot_open_deliver_model = ImRobotDeliverModel{"IM_ROBOT"};
  }
  step = co_await api->deliver_card(std::move(deliver));
  if (!step) co_return std::unexpected(step.error());
  std::string track = out_track_id;
  Json progress = dt_progress_map();
  step = co_await api->update_card(std::move(track), std::move(progress));
  // Pushed back: the card is in the chat already, and the edits fill it
  // (another card would leave this one empty there).
  if (!step && step.error().retry_after())
    dingtalk_plugin_logger()->warn("DingTalk AI Card progress not shown card_id={} error={}", out_track_id,
                                   step.error().display());
  else if (!step)
    co_return std::unexpected(step.error());
  dingtalk_plugin_logger()->debug("DingTalk AI Card delivered card_id={}", out_track_id);
  co_return out_track_id;
}

boost::asio::awaitable<ChannelResult<std::string>> DingtalkPlugin::send_via_open_api(
    std::shared_ptr<DingtalkApi> api, std::string chat_id, std::string text) {
  SendRobotMessageRequest request;
  // Exactly one of the two targets is set, because send_robot_message picks its path by whether
  // the conversation id is present.
  if (chat_id.starts_with("group:"))
    request.open_conversation_id = dt_without_prefix(chat_id, "group:");
  else
    request.user_ids = std::vector<std::string>{dt_without_prefix(chat_id, "user:")};
  Json param = Json::object();
  param["text"] = std::move(text);
  param["title"] = "Message";
  common::json::write(request.msg_param, param);
  request.msg_key = "sampleMarkdown";
  request.robot_code = api->client_id();
  ChannelResult<std::optional<std::string>> sent;
  sent = co_await api->send_robot_message(std::move(request));
  if (!sent) co_return std::unexpected(sent.error());
  // A successful reply may carry no id; a "dt_msg_" id made from the clock then stands in, so the
  // caller still gets one.
  if (*sent) co_return **sent;
  co_return fmt::format("dt_msg_{}", chrono_now());
}

boost::asio::awaitable<ChannelResult<std::string>> DingtalkPlugin::send_message(
    std::string chat_id, UnifiedOutgoingMessage message) {
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  auto api = std::move(*found);
  // On the card path this text is not sent, since the card starts empty; it is kept for the
  // fallback. The limit counts characters, not bytes.
  std::string text =
      truncate_message(message.text.value_or(""), kDingtalkMessageLimit, LengthUnit::Characters);
  // Only a reply's placeholder becomes a card that its edits fill in: a
  // message of one piece (a notice, a command's answer) goes whole as a
  // message, or its text would never be shown.
  if (message.buttons || !message.opens_stream)
    co_return co_await send_via_open_api(api, std::move(chat_id), std::move(text));
  ChannelResult<std::string> card;
  // chat_id is passed as a copy, because the fallback below still needs it.
  card = co_await send_via_ai_card(api, chat_id);
  if (card) co_return card;
  // Pushed back: the card is tried again after a wait, not replaced by a
  // message that cannot be edited.
  if (card.error().retry_after()) co_return card;
  dingtalk_plugin_logger()->warn("AI Card send failed, falling back to Open API error={}",
                                 card.error().display());
  co_return co_await send_via_open_api(api, std::move(chat_id), std::move(text));
}

// The chat id is left unnamed: the out-track id alone addresses the card.
boost::asio::awaitable<ChannelResult<void>> DingtalkPlugin::edit_message(std::string, std::string message_id,
                                                                         UnifiedOutgoingMessage message) {
  auto found = api_for_send();
  if (!found) co_return std::unexpected(found.error());
  auto api = std::move(*found);
  std::string text =
      truncate_message(message.text.value_or(""), kDingtalkMessageLimit, LengthUnit::Characters);
  // The presence of buttons marks the last edit, not their number: an empty set of rows still
  // finalises the card.
  const bool final_edit = message.buttons.has_value();
  StreamingWriteRequest write;
  write.out_track_id = message_id;
  write.key = "msgContent";
  write.content = text;
  write.is_full = true;
  write.is_finalize = final_edit;
  write.is_error = false;
  // A new id for each write, so no two edits share one.
  write.guid = generate_guid();
  ChannelResult<void> step;
  step = co_await api->streaming_write(std::move(write));
  // The text stream is finalised before the status and buttons change. If that write fails, the
  // card is not marked as finished and the caller gets the error.
  if (!step || !final_edit) co_return step;
  Json map = dt_final_map(text, *message.buttons);
  co_return co_await api->update_card(std::move(message_id), std::move(map));
}

}  // namespace mirbex::channel::plugins::dingtalk
