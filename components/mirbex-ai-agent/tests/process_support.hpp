#pragma once
// What the tests of agent children look at: the living members of a process
// group, read from /proc, and a pipe read to its end.

#include <sys/types.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mirbex/common/testing/wait.hpp"

namespace mirbex::ai_agent::testing {

// The processes of group `pgid` that still run (zombies left out).
inline std::vector<pid_t> living_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, pgrp.
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline bool wait_group_empty(pid_t pgid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return common::testing::wait_until([pgid] { return living_group_members(pgid).empty(); }, limit);
}

inline boost::asio::awaitable<std::string> read_to_end(boost::asio::posix::stream_descriptor& pipe) {
  std::string out;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(chunk),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    out.append(chunk.data(), n);
    if (ec) co_return out;
  }
}

}  // namespace mirbex::ai_agent::testing
