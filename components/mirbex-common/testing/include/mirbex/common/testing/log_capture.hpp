#pragma once
// Captures what one logger writes while the capture lives.
//
//   LogCapture log("mirbex_db::database");
//   ... code under test ...
//   EXPECT_EQ(log.count("Database opened"), 1);

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace mirbex::common::testing {

class LogCapture {
 public:
  // The component logger of that name (made as the code under test would
  // make it when it does not exist yet); lines at `level` and above are kept,
  // formatted by the spdlog `pattern`. The logger's level is `level` while
  // the capture lives.
  explicit LogCapture(const std::string& logger_name, spdlog::level::level_enum level = spdlog::level::info,
                      const std::string& pattern = "%l %v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without line ends.
  std::vector<std::string> lines() const;
  // The lines so far, each ended by "\n".
  std::string text() const;
  // How often `needle` occurs in the text.
  int count(std::string_view needle) const;
  // Forgets the lines so far.
  void clear();

 private:
  class Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace mirbex::common::testing
