#include "chat_road_platforms.hpp"

#include "chat_road_dingtalk.hpp"
#include "chat_road_discord.hpp"
#include "chat_road_lark.hpp"
#include "chat_road_slack.hpp"
#include "chat_road_telegram.hpp"
#include "chat_road_wecom.hpp"
#include "chat_road_weixin.hpp"

namespace mirbex::app::testing::e2e::road {

const std::vector<ChatRow>& chat_platforms() {
  static const std::vector<ChatRow> rows{
      chat_row<TelegramPlatform>("telegram"), chat_row<DiscordPlatform>("discord"),
      chat_row<SlackPlatform>("slack"),       chat_row<LarkPlatform>("lark"),
      chat_row<DingtalkPlatform>("dingtalk"), chat_row<WecomPlatform>("wecom"),
      chat_row<WeixinPlatform>("weixin")};
  return rows;
}

}  // namespace mirbex::app::testing::e2e::road
