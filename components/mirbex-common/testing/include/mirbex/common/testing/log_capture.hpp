#pragma once
// Captures what one logger writes while the capture lives. Other threads may
// log through the logger at any time, also while a capture comes or goes.
//
//   LogCapture log("mirbex_db::database");
//   ... code under test ...
//   EXPECT_EQ(log.count("Database opened"), 1);

#include <spdlog/common.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
  // The same for several loggers at once, their lines interleaved as written;
  // the lines carry the message only unless `pattern` says otherwise.
  explicit LogCapture(std::initializer_list<const char*> logger_names,
                      spdlog::level::level_enum level = spdlog::level::info,
                      const std::string& pattern = "%v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without line ends.
  std::vector<std::string> lines() const;
  // The lines so far, each ended by "\n".
  std::string text() const;
  // How often `needle` occurs in the text.
  int count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Forgets the lines so far.
  void clear();

 private:
  class Sink;
  void attach(const std::string& logger_name, spdlog::level::level_enum level);

  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> saved_;
};

}  // namespace mirbex::common::testing
