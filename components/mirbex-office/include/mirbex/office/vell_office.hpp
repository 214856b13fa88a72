#pragma once
// Finds a VellOffice page (an office agent's web dashboard) running on this
// machine: probes candidate URLs on localhost in batches of 6, recognises
// the page by its health endpoint, its status text and words on the page,
// and keeps the answer for 20 s (found) or 1.5 s (nothing found).
//
// A preferred URL from the client is tried first only when its host is a
// loopback name or address: the detector never probes another host.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::office {

inline constexpr std::chrono::milliseconds kDefaultProbeLimit{1000};
inline constexpr std::size_t kProbeBatch = 6;
inline constexpr std::chrono::milliseconds kFoundFreshFor{20000};
inline constexpr std::chrono::milliseconds kMissFreshFor{1500};

class VellOfficeDetector {
 public:
  explicit VellOfficeDetector(std::shared_ptr<http::HttpClient> client);

  boost::asio::awaitable<std::optional<std::string>> detect_inner(std::optional<std::string> preferred,
                                                                  bool force,
                                                                  std::chrono::milliseconds probe_limit);
  boost::asio::awaitable<std::optional<std::string>> scan_candidates(std::vector<std::string> candidates,
                                                                     std::chrono::milliseconds probe_limit);

 private:
  struct Cached {
    std::optional<std::string> url;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<http::HttpClient> client_;
  common::async::Mutex cache_lock_;
  std::optional<Cached> cache_;  // under cache_lock_
};

std::vector<std::string> build_candidate_urls(const std::optional<std::string>& preferred,
                                              bool include_local_ports);
void push_unique(std::vector<std::string>& list, std::string url);
boost::asio::awaitable<bool> check_health(std::shared_ptr<http::HttpClient> client, std::string url,
                                          std::chrono::milliseconds limit);

}  // namespace mirbex::office
