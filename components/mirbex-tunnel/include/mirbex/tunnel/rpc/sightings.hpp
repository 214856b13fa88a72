#pragma once
// What a device has looked at during its sessions: when it last listed the
// pending approvals of all sessions or of one session, or opened a
// subscription to one (at most 256 sessions, the oldest look evicted), and
// whether it sent any request at all. Owned by one RPC session; merged by the
// device streams when the session ends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/tunnel/rpc/envelope.hpp"

namespace mirbex::tunnel::rpc {

class Sightings {
 public:
  static constexpr std::size_t kMaxSessions = 256;

  // Notes what a request looked at (every parsed request but tunnel.ping).
  void read(std::string_view method, const Params& params, std::int64_t now_ms);
  void saw_session(const std::string& session, std::int64_t at_ms);
  void merge(Sightings other);
  std::optional<std::int64_t> seen_at(const std::string& session) const;
  // The session of the newest approval appearance not seen yet.
  std::optional<std::string> newest_unseen(
      const std::vector<std::pair<std::string, std::int64_t>>& appeared) const;

  void mark_asked() { asked_ = true; }
  bool asked() const { return asked_; }
  std::optional<std::int64_t> all_at() const { return all_at_; }
  const std::map<std::string, std::int64_t>& sessions() const { return sessions_; }

 private:
  std::optional<std::int64_t> all_at_;
  std::map<std::string, std::int64_t> sessions_;
  bool asked_ = false;
};

}  // namespace mirbex::tunnel::rpc
