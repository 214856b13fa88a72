#pragma once
// The platform table of the chat roads: one row per platform, its stand-in
// and driver in chat_road_<platform>.hpp.

#include <memory>
#include <type_traits>
#include <vector>

#include "chat_road.hpp"
#include "chat_road_dingtalk.hpp"
#include "chat_road_discord.hpp"
#include "chat_road_lark.hpp"
#include "chat_road_slack.hpp"
#include "chat_road_telegram.hpp"
#include "chat_road_wecom.hpp"
#include "chat_road_weixin.hpp"

namespace mirbex::app::testing::e2e::road {

template <class Platform>
ChatRow chat_row(const char* name) {
  return {name,
          [](const fs::path& ca_dir) -> std::unique_ptr<ChatPlatform> {
            return std::make_unique<Platform>(ca_dir);
          },
          std::is_base_of_v<LinePlatform, Platform>};
}

inline const std::vector<ChatRow>& chat_platforms() {
  static const std::vector<ChatRow> rows{
      chat_row<TelegramPlatform>("telegram"), chat_row<DiscordPlatform>("discord"),
      chat_row<SlackPlatform>("slack"),       chat_row<LarkPlatform>("lark"),
      chat_row<DingtalkPlatform>("dingtalk"), chat_row<WecomPlatform>("wecom"),
      chat_row<WeixinPlatform>("weixin")};
  return rows;
}

}  // namespace mirbex::app::testing::e2e::road
