#include "mirbex/tunnel/rpc/sightings.hpp"

#include <algorithm>

#include "mirbex/common/text.hpp"

namespace mirbex::tunnel::rpc {

namespace {

// A non-empty string of at most 120 characters.
const std::string* session_id_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return nullptr;
  return common::text::utf8_length(s) <= 120 ? &s : nullptr;
}

}  // namespace

void Sightings::read(std::string_view method, const Params& params, std::int64_t now_ms) {
  asked_ = true;
  if (method == "approval.list") {
    const Json* sid = params.peek("session_id");
    if (sid != nullptr) {
      if (const auto* s = session_id_of(sid)) saw_session(*s, now_ms);
    } else {
      all_at_ = std::max(all_at_.value_or(now_ms), now_ms);
    }
  } else if (method == "sub.open") {
    const Json* topic = params.peek("topic");
    if (topic != nullptr && topic->is_string() && topic->get_ref<const std::string&>() == "session") {
      if (const auto* s = session_id_of(params.peek("session_id"))) saw_session(*s, now_ms);
    }
  }
}

void Sightings::saw_session(const std::string& session, std::int64_t at_ms) {
  auto it = sessions_.find(session);
  if (it != sessions_.end()) {
    it->second = std::max(it->second, at_ms);
    return;
  }
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto i = sessions_.begin(); i != sessions_.end(); ++i) {
      if (i->second < oldest->second) oldest = i;
    }
    sessions_.erase(oldest);
  }
  sessions_.emplace(session, at_ms);
}

void Sightings::merge(Sightings other) {
  asked_ = asked_ || other.asked_;
  if (other.all_at_) all_at_ = std::max(all_at_.value_or(*other.all_at_), *other.all_at_);
  for (const auto& [session, at] : other.sessions_) saw_session(session, at);
}

std::optional<std::int64_t> Sightings::seen_at(const std::string& session) const {
  std::optional<std::int64_t> out = all_at_;
  if (auto it = sessions_.find(session); it != sessions_.end())
    out = std::max(out.value_or(it->second), it->second);
  return out;
}

std::optional<std::string> Sightings::newest_unseen(
    const std::vector<std::pair<std::string, std::int64_t>>& appeared) const {
  const std::pair<std::string, std::int64_t>* best = nullptr;
  for (const auto& a : appeared) {
    const auto seen = seen_at(a.first);
    if (seen && *seen >= a.second) continue;
    if (best == nullptr || a.second > best->second || (a.second == best->second && a.first >= best->first)) {
      best = &a;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->first;
}

}  // namespace mirbex::tunnel::rpc
