/*
 * Ties the structs of types.hpp to their JSON keys, one binding per record, with the fields named
 * in the order in which the keys are written. The bindings before media_base_info serve request
 * bodies, those after it serve replies. A request field is written whatever its value unless it is
 * marked omit_when_none, while a reply field is marked default_none, so code that reads a reply
 * has to test each optional before using it.
 */
#include "plugins/weixin/types.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::channel::plugins::weixin {

MIRBEX_RECORD(SendTextItem, MIRBEX_FIELD(text));
MIRBEX_RECORD(SendCdnMedia, MIRBEX_FIELD(encrypt_query_param), MIRBEX_FIELD(aes_key),
              MIRBEX_FIELD(encrypt_type));
MIRBEX_RECORD(SendImageItem, MIRBEX_FIELD(media), MIRBEX_FIELD(mid_size));
// len is a string in the struct and so is quoted in the body: 1024 bytes go out as "len":"1024",
// whereas mid_size of an image goes out as a number.
MIRBEX_RECORD(SendFileItem, MIRBEX_FIELD(media), MIRBEX_FIELD(file_name), MIRBEX_FIELD(len));
// The caller sets type and the one matching item; the other two stay none and leave no key. A text
// "hi" becomes {"type":1,"text_item":{"text":"hi"}}.
MIRBEX_RECORD(SendMessageItem, MIRBEX_FIELD(type), MIRBEX_FIELD(text_item).omit_when_none(),
              MIRBEX_FIELD(image_item).omit_when_none(), MIRBEX_FIELD(file_item).omit_when_none());
MIRBEX_RECORD(SendMessageMsg, MIRBEX_FIELD(to_user_id), MIRBEX_FIELD(client_id), MIRBEX_FIELD(message_type),
              MIRBEX_FIELD(message_state), MIRBEX_FIELD(item_list),
              MIRBEX_FIELD(context_token).omit_when_none());
MIRBEX_RECORD(SendMessageRequest, MIRBEX_FIELD(msg), MIRBEX_FIELD(base_info));
MIRBEX_RECORD(GetUploadUrlRequest, MIRBEX_FIELD(filekey), MIRBEX_FIELD(media_type), MIRBEX_FIELD(to_user_id),
              MIRBEX_FIELD(rawsize), MIRBEX_FIELD(rawfilemd5), MIRBEX_FIELD(filesize),
              MIRBEX_FIELD(no_need_thumb), MIRBEX_FIELD(aeskey), MIRBEX_FIELD(base_info));
MIRBEX_RECORD(GetUpdatesRequest, MIRBEX_FIELD(get_updates_buf), MIRBEX_FIELD(base_info));

// The base_info members of the requests start as an empty object, so a request carries the version
// only when its builder assigns this value.
Json media_base_info() {
  Json info = Json::object();
  info["channel_version"] = "1.0.2";
  return info;
}

MIRBEX_RECORD(TextItem, MIRBEX_FIELD(text).default_none());
MIRBEX_RECORD(MediaEncryptInfo, MIRBEX_FIELD(encrypt_query_param).default_none(),
              MIRBEX_FIELD(aes_key).default_none());
MIRBEX_RECORD(MediaItemData, MIRBEX_FIELD(file_name).default_none(), MIRBEX_FIELD(media).default_none(),
              MIRBEX_FIELD(aeskey).default_none());
MIRBEX_RECORD(WeixinRawItem, MIRBEX_FIELD(type).default_none(), MIRBEX_FIELD(text_item).default_none(),
              MIRBEX_FIELD(voice_item).default_none(), MIRBEX_FIELD(image_item).default_none(),
              MIRBEX_FIELD(file_item).default_none());
MIRBEX_RECORD(WeixinRawMessage, MIRBEX_FIELD(from_user_id).default_none(),
              MIRBEX_FIELD(context_token).default_none(), MIRBEX_FIELD(msg_id).default_none(),
              MIRBEX_FIELD(item_list).default_none());
// An absent ret or errcode stays none and is not turned into 0, so a reader must decide what a
// missing code means.
MIRBEX_RECORD(GetUpdatesResponse, MIRBEX_FIELD(ret).default_none(), MIRBEX_FIELD(errcode).default_none(),
              MIRBEX_FIELD(errmsg).default_none(), MIRBEX_FIELD(msgs).default_none(),
              MIRBEX_FIELD(get_updates_buf).default_none());
MIRBEX_RECORD(QrCodeData, MIRBEX_FIELD(qrcode).default_none(),
              MIRBEX_FIELD(qrcode_img_content).default_none());
MIRBEX_RECORD(QrCodeStatusData, MIRBEX_FIELD(status).default_none(), MIRBEX_FIELD(bot_token).default_none(),
              MIRBEX_FIELD(ilink_bot_id).default_none(), MIRBEX_FIELD(baseurl).default_none());
MIRBEX_RECORD(ILinkQrResponse, MIRBEX_FIELD(code).default_none(), MIRBEX_FIELD(data).default_none(),
              MIRBEX_FIELD(msg).default_none());
MIRBEX_RECORD(ILinkStatusResponse, MIRBEX_FIELD(code).default_none(), MIRBEX_FIELD(data).default_none(),
              MIRBEX_FIELD(msg).default_none());

}  // namespace mirbex::channel::plugins::weixin
