#include "mirbex/common/testing/process.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "mirbex/common/testing/wait.hpp"

namespace mirbex::common::testing {

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_process_gone(pid_t pid, int limit_ms) {
  return wait_until([pid] { return process_gone(pid); }, std::chrono::milliseconds(limit_ms));
}

}  // namespace mirbex::common::testing
