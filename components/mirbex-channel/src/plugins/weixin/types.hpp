#pragma once
// The JSON records of the Weixin (iLink) bot API: request bodies written
// compact in the order below (keys marked "omitted" left out when absent),
// replies read with every key optional, null as absent and unknown keys
// skipped; and the events of a QR login.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/channel/plugins/weixin_login.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::weixin {

// ---- written ----

struct SendTextItem {
  std::string text;
};
MIRBEX_RECORD_DECL(SendTextItem);

struct SendCdnMedia {
  std::string encrypt_query_param;
  std::string aes_key;
  std::int32_t encrypt_type = 1;
};
MIRBEX_RECORD_DECL(SendCdnMedia);

struct SendImageItem {
  SendCdnMedia media;
  std::uint64_t mid_size = 0;
};
MIRBEX_RECORD_DECL(SendImageItem);

struct SendFileItem {
  SendCdnMedia media;
  std::string file_name;
  std::string len;  // decimal byte count, as a string
};
MIRBEX_RECORD_DECL(SendFileItem);

struct SendMessageItem {
  std::int32_t type = 1;  // 1 text, 2 image, 4 file
  std::optional<SendTextItem> text_item;
  std::optional<SendImageItem> image_item;
  std::optional<SendFileItem> file_item;
};
MIRBEX_RECORD_DECL(SendMessageItem);

struct SendMessageMsg {
  std::string to_user_id;
  std::string client_id;
  std::int32_t message_type = 2;
  std::int32_t message_state = 2;
  std::vector<SendMessageItem> item_list;
  std::optional<std::string> context_token;  // omitted when absent
};
MIRBEX_RECORD_DECL(SendMessageMsg);

struct SendMessageRequest {
  SendMessageMsg msg;
  Json base_info = Json::object();
};
MIRBEX_RECORD_DECL(SendMessageRequest);

struct GetUploadUrlRequest {
  std::string filekey;
  std::int32_t media_type = 1;  // 1 image, 3 file
  std::string to_user_id;
  std::uint64_t rawsize = 0;
  std::string rawfilemd5;
  std::uint64_t filesize = 0;
  bool no_need_thumb = true;
  std::string aeskey;
  Json base_info = Json::object();
};
MIRBEX_RECORD_DECL(GetUploadUrlRequest);

struct GetUpdatesRequest {
  std::string get_updates_buf;
  Json base_info = Json::object();
};
MIRBEX_RECORD_DECL(GetUpdatesRequest);

// {"channel_version":"1.0.2"}
Json media_base_info();

// ---- read ----

struct TextItem {
  std::optional<std::string> text;
};
MIRBEX_RECORD_DECL(TextItem);

struct MediaEncryptInfo {
  std::optional<std::string> encrypt_query_param;
  std::optional<std::string> aes_key;
};
MIRBEX_RECORD_DECL(MediaEncryptInfo);

struct MediaItemData {
  std::optional<std::string> file_name;
  std::optional<MediaEncryptInfo> media;
  std::optional<std::string> aeskey;
};
MIRBEX_RECORD_DECL(MediaItemData);

struct WeixinRawItem {
  std::optional<std::int32_t> type;
  std::optional<TextItem> text_item;
  std::optional<TextItem> voice_item;
  std::optional<MediaItemData> image_item;
  std::optional<MediaItemData> file_item;
};
MIRBEX_RECORD_DECL(WeixinRawItem);

struct WeixinRawMessage {
  std::optional<std::string> from_user_id;
  std::optional<std::string> context_token;
  std::optional<std::string> msg_id;
  std::optional<std::vector<WeixinRawItem>> item_list;
};
MIRBEX_RECORD_DECL(WeixinRawMessage);

struct GetUpdatesResponse {
  std::optional<std::int32_t> ret;
  std::optional<std::int32_t> errcode;
  std::optional<std::string> errmsg;
  // Read message by message (read_message_batch): one that cannot be read
  // spoils none of the others.
  std::optional<Json> msgs;
  std::optional<std::string> get_updates_buf;
};
MIRBEX_RECORD_DECL(GetUpdatesResponse);

struct QrCodeData {
  std::optional<std::string> qrcode;
  std::optional<std::string> qrcode_img_content;
};
MIRBEX_RECORD_DECL(QrCodeData);

struct QrCodeStatusData {
  std::optional<std::string> status;
  std::optional<std::string> bot_token;
  std::optional<std::string> ilink_bot_id;
  std::optional<std::string> baseurl;
};
MIRBEX_RECORD_DECL(QrCodeStatusData);

struct ILinkQrResponse {
  std::optional<std::int32_t> code;
  std::optional<QrCodeData> data;
  std::optional<std::string> msg;
};
MIRBEX_RECORD_DECL(ILinkQrResponse);

struct ILinkStatusResponse {
  std::optional<std::int32_t> code;
  std::optional<QrCodeStatusData> data;
  std::optional<std::string> msg;
};
MIRBEX_RECORD_DECL(ILinkStatusResponse);

}  // namespace mirbex::channel::plugins::weixin
