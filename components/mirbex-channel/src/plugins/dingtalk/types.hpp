#pragma once
// The JSON records of the DingTalk open platform: stream registration and
// frames, tokens, the bot record, AI cards and robot messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/plugins/button_value.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::dingtalk {

struct StreamSubscription {
  std::string type;
  std::string topic;
};
MIRBEX_RECORD_DECL(StreamSubscription);

struct RegisterStreamRequest {
  std::string client_id;      // "clientId"
  std::string client_secret;  // "clientSecret"
  std::vector<StreamSubscription> subscriptions;
  std::optional<std::string> ua;  // left out when none
};
MIRBEX_RECORD_DECL(RegisterStreamRequest);

struct RegisterStreamResponse {
  std::string endpoint;
  std::string ticket;
};
MIRBEX_RECORD_DECL(RegisterStreamResponse);

struct StreamHeaders {
  std::optional<std::string> content_type;  // "contentType"
  std::optional<std::string> message_id;    // "messageId"
  std::optional<std::string> topic;
};
MIRBEX_RECORD_DECL(StreamHeaders);

struct StreamFrame {
  std::string type;
  std::optional<StreamHeaders> headers;
  std::optional<std::string> data;
};
MIRBEX_RECORD_DECL(StreamFrame);

struct SystemEvent {
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};
MIRBEX_RECORD_DECL(SystemEvent);

struct AckHeaders {
  std::string content_type = "application/json";  // "contentType"
  std::string message_id;                         // "messageId"
};
MIRBEX_RECORD_DECL(AckHeaders);

struct StreamAck {
  std::int64_t code = 200;
  AckHeaders headers;
  std::string message = "OK";
  std::string data;
};
MIRBEX_RECORD_DECL(StreamAck);

// The acknowledgement of a handled frame: data {"response":"SUCCESS"}.
StreamAck build_ack(std::string message_id);

struct AccessTokenRequest {
  std::string app_key;     // "appKey"
  std::string app_secret;  // "appSecret"
};
MIRBEX_RECORD_DECL(AccessTokenRequest);

struct AccessTokenResponse {
  std::optional<std::string> access_token;  // "accessToken"
  std::optional<std::int64_t> expire_in;    // "expireIn"
  std::optional<std::int64_t> errcode;
  std::optional<std::string> errmsg;
};
MIRBEX_RECORD_DECL(AccessTokenResponse);

struct RobotInfoResponse {
  std::optional<std::string> nick;
  std::optional<std::string> robot_user_id;  // "robotUserId"
};
MIRBEX_RECORD_DECL(RobotInfoResponse);

struct SuccessResponse {
  std::optional<bool> success;
};
MIRBEX_RECORD_DECL(SuccessResponse);

struct SendRobotMessageResponse {
  std::optional<std::string> process_query_key;  // "processQueryKey"
};
MIRBEX_RECORD_DECL(SendRobotMessageResponse);

struct SpaceModel {
  bool support_forward = true;  // "supportForward"
};
MIRBEX_RECORD_DECL(SpaceModel);

struct CardData {
  Json card_param_map = Json::object();  // "cardParamMap"
};
MIRBEX_RECORD_DECL(CardData);

struct CreateCardInstanceRequest {
  std::string card_template_id;
  std::string out_track_id;
  std::string callback_type;
  CardData card_data;
  std::optional<SpaceModel> im_group_open_space_model;
  std::optional<SpaceModel> im_robot_open_space_model;
};
MIRBEX_RECORD_DECL(CreateCardInstanceRequest);

struct ImGroupDeliverModel {
  std::string robot_code;
};
MIRBEX_RECORD_DECL(ImGroupDeliverModel);

struct ImRobotDeliverModel {
  std::string space_type;
};
MIRBEX_RECORD_DECL(ImRobotDeliverModel);

struct DeliverCardRequest {
  std::string out_track_id;
  std::string open_space_id;
  std::uint8_t user_id_type = 1;
  std::optional<ImGroupDeliverModel> im_group_open_deliver_model;
  std::optional<ImRobotDeliverModel> im_robot_open_deliver_model;
};
MIRBEX_RECORD_DECL(DeliverCardRequest);

struct UpdateCardRequest {
  std::string out_track_id;
  CardData card_data;
};
MIRBEX_RECORD_DECL(UpdateCardRequest);

struct StreamingWriteRequest {
  std::string out_track_id;
  std::string key;
  std::string content;
  bool is_full = true;
  bool is_finalize = false;
  bool is_error = false;
  std::string guid;
};
MIRBEX_RECORD_DECL(StreamingWriteRequest);

struct SendRobotMessageRequest {
  std::string msg_key;
  std::string msg_param;
  std::string robot_code;
  std::optional<std::string> open_conversation_id;
  std::optional<std::vector<std::string>> user_ids;
};
MIRBEX_RECORD_DECL(SendRobotMessageRequest);

inline std::optional<ButtonValue> parse_dingtalk_callback(std::string_view value) {
  return parse_button_value(value);
}

}  // namespace mirbex::channel::plugins::dingtalk
