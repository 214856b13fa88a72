#pragma once
// The application server run inside the test process, the way tests of
// routes and events use it: a fresh temporary data folder, 127.0.0.1 port 0
// and a runtime of its own. It serves from construction until stop() or its
// end, which stop it gracefully (requests in flight finish, the database is
// closed) and remove the data folder.
//
//   InProcessServer server;
//   auto reply = mirbex::http::testing::send_request(server.port(), "GET", "/health");

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace mirbex::app {
class AppServer;
struct AppConfig;
}  // namespace mirbex::app

namespace mirbex::app::testing {

class InProcessServer {
 public:
  // `configure` may change the configuration before the start; the data
  // folder (inside a temporary folder) and port 0 are set already. Throws
  // std::runtime_error with the start-up failure's line when the server does
  // not start.
  explicit InProcessServer(const std::function<void(AppConfig&)>& configure = {});
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // The bound port (also after stop()).
  std::uint16_t port() const;
  const std::filesystem::path& data_dir() const;
  AppServer& app();
  // Graceful stop; later calls do nothing.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirbex::app::testing
