#include "plugins/dingtalk/types.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::channel::plugins::dingtalk {

MIRBEX_RECORD(StreamSubscription, MIRBEX_FIELD(type), MIRBEX_FIELD(topic));
MIRBEX_RECORD(RegisterStreamRequest, field("clientId", &Self::client_id),
              field("clientSecret", &Self::client_secret), MIRBEX_FIELD(subscriptions),
              MIRBEX_FIELD(ua).omit_when_none());
MIRBEX_RECORD(RegisterStreamResponse, MIRBEX_FIELD(endpoint).required(), MIRBEX_FIELD(ticket).required());
MIRBEX_RECORD(StreamHeaders, field("contentType", &Self::content_type).optional(),
              field("messageId", &Self::message_id).optional(), MIRBEX_FIELD(topic).optional());
MIRBEX_RECORD(StreamFrame, MIRBEX_FIELD(type).required(), MIRBEX_FIELD(headers).optional(),
              MIRBEX_FIELD(data).optional());
MIRBEX_RECORD(SystemEvent, MIRBEX_FIELD(code).optional(), MIRBEX_FIELD(message).optional());
MIRBEX_RECORD(AckHeaders, field("contentType", &Self::content_type), field("messageId", &Self::message_id));
MIRBEX_RECORD(StreamAck, MIRBEX_FIELD(code), MIRBEX_FIELD(headers), MIRBEX_FIELD(message),
              MIRBEX_FIELD(data));
MIRBEX_RECORD(AccessTokenRequest, field("appKey", &Self::app_key), field("appSecret", &Self::app_secret));
MIRBEX_RECORD(AccessTokenResponse, field("accessToken", &Self::access_token).optional(),
              field("expireIn", &Self::expire_in).optional(), MIRBEX_FIELD(errcode).optional(),
              MIRBEX_FIELD(errmsg).optional());
MIRBEX_RECORD(RobotInfoResponse, MIRBEX_FIELD(nick).optional(),
              field("robotUserId", &Self::robot_user_id).optional());
MIRBEX_RECORD(SuccessResponse, MIRBEX_FIELD(success).optional());
MIRBEX_RECORD(SendRobotMessageResponse, field("processQueryKey", &Self::process_query_key).optional());
MIRBEX_RECORD(SpaceModel, field("supportForward", &Self::support_forward));
MIRBEX_RECORD(CardData, field("cardParamMap", &Self::card_param_map));
MIRBEX_RECORD(CreateCardInstanceRequest, field("cardTemplateId", &Self::card_template_id),
              field("outTrackId", &Self::out_track_id), field("callbackType", &Self::callback_type),
              field("cardData", &Self::card_data),
              field("imGroupOpenSpaceModel", &Self::im_group_open_space_model).omit_when_none(),
              field("imRobotOpenSpaceModel", &Self::im_robot_open_space_model).omit_when_none());
MIRBEX_RECORD(ImGroupDeliverModel, field("robotCode", &Self::robot_code));
MIRBEX_RECORD(ImRobotDeliverModel, field("spaceType", &Self::space_type));
MIRBEX_RECORD(DeliverCardRequest, field("outTrackId", &Self::out_track_id),
              field("openSpaceId", &Self::open_space_id), field("userIdType", &Self::user_id_type),
              field("imGroupOpenDeliverModel", &Self::im_group_open_deliver_model).omit_when_none(),
              field("imRobotOpenDeliverModel", &Self::im_robot_open_deliver_model).omit_when_none());
MIRBEX_RECORD(UpdateCardRequest, field("outTrackId", &Self::out_track_id),
              field("cardData", &Self::card_data));
MIRBEX_RECORD(StreamingWriteRequest, field("outTrackId", &Self::out_track_id), MIRBEX_FIELD(key),
              MIRBEX_FIELD(content), field("isFull", &Self::is_full), field("isFinalize", &Self::is_finalize),
              field("isError", &Self::is_error), MIRBEX_FIELD(guid));
MIRBEX_RECORD(SendRobotMessageRequest, field("msgKey", &Self::msg_key), field("msgParam", &Self::msg_param),
              field("robotCode", &Self::robot_code),
              field("openConversationId", &Self::open_conversation_id).omit_when_none(),
              field("userIds", &Self::user_ids).omit_when_none());

StreamAck build_ack(std::string message_id) {
  StreamAck ack;
  ack.headers.message_id = std::move(message_id);
  ack.data = R"({"response":"SUCCESS"})";
  return ack;
}

}  // namespace mirbex::channel::plugins::dingtalk
