#pragma once
// The launch configuration of the server.

#include <cstdint>
#include <filesystem>
#include <string>

namespace mirbex::app {

struct AppConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 25808;  // 0: any free port; replaced by the bound port
  std::filesystem::path data_dir = "data";
};

}  // namespace mirbex::app
