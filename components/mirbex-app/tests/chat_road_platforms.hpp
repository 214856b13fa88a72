#pragma once
// The platform table of the chat roads: one row per platform, its stand-in
// and driver in chat_road_<platform>.hpp. The table itself is compiled once
// (chat_road_platforms.cpp): a test or benchmark that runs over the rows
// needs no platform's header, one that uses a platform's own driver
// includes that platform's.

#include <memory>
#include <type_traits>
#include <vector>

#include "chat_road.hpp"

namespace mirbex::app::testing::e2e::road {

class LinePlatform;

template <class Platform>
ChatRow chat_row(const char* name) {
  return {name,
          [](const fs::path& ca_dir) -> std::unique_ptr<ChatPlatform> {
            return std::make_unique<Platform>(ca_dir);
          },
          std::is_base_of_v<LinePlatform, Platform>};
}

// Every platform's row, in a fixed order.
const std::vector<ChatRow>& chat_platforms();

}  // namespace mirbex::app::testing::e2e::road
