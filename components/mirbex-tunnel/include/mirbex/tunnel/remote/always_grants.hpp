#pragma once
// The always rules that paired phones granted ("allow_always" or
// "deny_always" answers to approvals), with the device that granted each, so
// that the desktop user can see and withdraw them, also after the device was
// removed. Kept in memory only: a restart starts empty.
//
// One record per tunnel service, shared by reference count. A newer grant
// for the same session and category replaces the older one, whoever granted
// it; at most 1024 grants are kept (the oldest goes first).
//
// Two mutexes, never held together: one around the list, one around the
// change callback. The callback runs after both are released, so it may call
// back into the record.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/remote/model.hpp"

namespace mirbex::tunnel::remote {

inline constexpr std::size_t kMaxAlwaysGrants = 1024;

// One granted rule.
struct AlwaysGrant {
  std::string session;      // the session the rule was granted for
  DeviceId device;          // the device whose decision granted it
  std::int64_t set_at = 0;  // when it was recorded, ms since the Unix epoch
  std::uint64_t grant = 0;  // the application's grant value, handed back when the rule is withdrawn
  bool deny = false;        // "deny_always" (else "allow_always")
  AlwaysScope scope = AlwaysScope::Exec;

  bool operator==(const AlwaysGrant&) const = default;
};

class AlwaysGrants {
 public:
  using OnChange = std::function<void()>;

  // Replaces any grant of the same session and scope, appends `grant`
  // (dropping the oldest past 1024), then runs `changed`.
  void record(AlwaysGrant grant);

  // Copies, in the order recorded (oldest first).
  std::vector<AlwaysGrant> of_session(std::string_view session) const;
  std::vector<AlwaysGrant> of_device(const DeviceId& device) const;
  std::vector<AlwaysGrant> all() const;

  // Removes every grant equal to `grant` in all its fields; runs `changed`
  // only when one was removed.
  void forget_grant(const AlwaysGrant& grant);

  // Calls the change callback, if one is set, outside every lock.
  void changed() const;
  // Replaces the change callback (an empty one removes it).
  void set_on_change(OnChange callback);

 private:
  mutable std::mutex callback_mutex_;
  std::shared_ptr<const OnChange> on_change_;
  mutable std::mutex records_mutex_;
  std::vector<AlwaysGrant> records_;
};

}  // namespace mirbex::tunnel::remote
