#pragma once
// For tests: one plan of the faults a test asks of a chat platform's
// stand-in, judged for each call by its verb (the platform's own name of the
// call: "sendMessage", "chat.update", "POST /open-apis/im/v1/messages",
// "aibot_respond_msg") and by whether it carries a reply's final. The
// stand-in answers a fault in its platform's own words (its status, error
// codes and texts, its retry time); the plan holds no platform's texts.
//
//   FaultPlan faults;
//   faults.rate_limit("sendMessage", 2, 1);        // the next two: rate limited, retry after 1 s
//   faults.refuse_finals(true);                    // finals refused as for a revoked token
//   faults.fail_finals(true);                      // finals answered with a server error
//   faults.storm({"chat.update"}, 5s);             // server errors from the first such call on, for 5 s
//   faults.go_down({"sendMessage", "editMessageText"}, true);  // out until taken back
//   if (auto fault = faults.judge(verb, is_final)) answer_with(*fault);
//
// A verb a key names: the key itself, or, for a key that ends in "/", any
// verb it begins (every message of "PATCH /open-apis/im/v1/messages/").
// What is judged first: a verb down, a storm, a refused final, a failed
// final, a rate limit (the only one a judgement counts off). Thread-safe.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirbex::channel::testing {

struct Fault {
  enum class Kind : std::uint8_t { Down, Storm, RefusedFinal, FailedFinal, RateLimited };
  Kind kind = Kind::Down;
  // RateLimited: the retry time the platform names, in seconds.
  double retry_after_s = 0;
  // Storm: by turns the platform's own error (false) and a gateway's HTML
  // page (true).
  bool html = false;
};

class FaultPlan {
 public:
  // The next `times` calls of `verb` are rate limited, retry after `seconds`.
  void rate_limit(const std::string& verb, int times, double seconds) {
    std::lock_guard hold(mutex_);
    limits_[verb] = {times, seconds};
  }
  void refuse_finals(bool refuse) {
    std::lock_guard hold(mutex_);
    refuse_finals_ = refuse;
  }
  void fail_finals(bool fail) {
    std::lock_guard hold(mutex_);
    fail_finals_ = fail;
  }
  // Calls of `verbs` are answered with server errors from the first such
  // call on for `length` of real time (zero: the storm of those verbs ends),
  // and past it until the storm has given `at_least` answers: a test that
  // needs both kinds of answer asks two, so that a server slowed by a busy
  // machine, whose next try comes after `length`, still meets the second.
  void storm(std::vector<std::string> verbs, std::chrono::milliseconds length, int at_least = 0) {
    std::lock_guard hold(mutex_);
    std::erase_if(storms_, [&](const Storm& s) { return s.verbs == verbs; });
    if (length.count() > 0) storms_.push_back({std::move(verbs), length, std::nullopt, at_least});
  }
  // Calls of `verbs` are answered with server errors while `down`.
  void go_down(const std::vector<std::string>& verbs, bool down) {
    std::lock_guard hold(mutex_);
    for (const auto& verb : verbs) {
      if (down) {
        down_.insert(verb);
      } else {
        down_.erase(verb);
      }
    }
  }

  // The fault a call of `verb` meets now (none: it is answered as usual).
  std::optional<Fault> judge(const std::string& verb, bool is_final) {
    std::lock_guard hold(mutex_);
    if (std::ranges::any_of(down_, [&](const std::string& key) { return matches(key, verb); }))
      return Fault{Fault::Kind::Down};
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : storms_) {
      if (std::ranges::none_of(s.verbs, [&](const std::string& key) { return matches(key, verb); })) continue;
      if (!s.until) s.until = now + s.length;
      if (now >= *s.until && s.answered >= s.at_least) continue;
      ++s.answered;
      return Fault{Fault::Kind::Storm, 0.0, storm_answered_++ % 2 == 1};
    }
    if (is_final && refuse_finals_) return Fault{Fault::Kind::RefusedFinal};
    if (is_final && fail_finals_) return Fault{Fault::Kind::FailedFinal};
    for (auto& [key, limit] : limits_) {
      if (!matches(key, verb) || limit.first <= 0) continue;
      --limit.first;
      return Fault{Fault::Kind::RateLimited, limit.second};
    }
    return std::nullopt;
  }
  // Whether finals are refused now.
  bool refusing_finals() const {
    std::lock_guard hold(mutex_);
    return refuse_finals_;
  }
  // The storms' answers so far.
  int storm_answered() const {
    std::lock_guard hold(mutex_);
    return storm_answered_;
  }

 private:
  struct Storm {
    std::vector<std::string> verbs;
    std::chrono::milliseconds length;
    std::optional<std::chrono::steady_clock::time_point> until;  // from its first call on
    int at_least = 0;                                            // answers it gives, however long they take
    int answered = 0;
  };
  static bool matches(const std::string& key, const std::string& verb) {
    return key == verb || (key.ends_with('/') && verb.starts_with(key));
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, double>> limits_;  // verb: times left, retry seconds
  bool refuse_finals_ = false;
  bool fail_finals_ = false;
  std::vector<Storm> storms_;
  std::set<std::string> down_;
  int storm_answered_ = 0;
};

}  // namespace mirbex::channel::testing
