#pragma once
// Which paired device started which agent turn of which session, so that
// only that device is told about the turn's end; and how many turns one
// device may have started or be starting through session creation.
//
//   TurnInitiators turns;                                     // shared handle
//   auto slot = TurnSlot::reserve(turns, device, 3);          // or none: at the limit
//   auto reg = std::move(*slot).register_turn("s1", "t1");    // recorded
//   std::move(reg).keep();                                    // the commit went through
//   // a Registered dropped without keep() ends the record again
//
// Every operation takes one lock for its whole duration and never waits.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/tunnel/proto/ident.hpp"

namespace mirbex::tunnel::rpc {

class TurnInitiators {
 public:
  TurnInitiators() : turns_(std::make_shared<Turns>()) {}

  // A later record of the same turn replaces the earlier.
  void started(const std::string& session, const std::string& turn, const DeviceId& device) const;
  std::optional<DeviceId> ended(const std::string& session, const std::string& turn) const;
  bool has_session(const std::string& session) const;
  void forget_session(const std::string& session) const;
  // (session, turn) of every turn the device started, in map order.
  std::vector<std::pair<std::string, std::string>> of(const DeviceId& device) const;

 private:
  friend class TurnSlot;
  struct Turns {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, DeviceId>> sessions;
    std::map<DeviceId, std::uint64_t> reserved;
  };
  std::shared_ptr<Turns> turns_;
};

// A recorded initiator that is withdrawn when dropped, unless kept.
class Registered {
 public:
  Registered(TurnInitiators initiators, std::string session, std::string turn)
      : initiators_(std::move(initiators)), session_(std::move(session)), turn_(std::move(turn)) {}
  Registered(Registered&& other) noexcept;
  Registered& operator=(Registered&&) = delete;
  Registered(const Registered&) = delete;
  ~Registered();

  void keep() &&;

 private:
  TurnInitiators initiators_;
  std::string session_;
  std::string turn_;
  bool kept_ = false;
};

// One reserved place among a device's turns; given back when dropped unless
// registered.
class TurnSlot {
 public:
  static std::optional<TurnSlot> reserve(const TurnInitiators& initiators, const DeviceId& device,
                                         std::uint64_t limit);
  TurnSlot(TurnSlot&& other) noexcept;
  TurnSlot& operator=(TurnSlot&&) = delete;
  TurnSlot(const TurnSlot&) = delete;
  ~TurnSlot();

  Registered register_turn(std::string session, std::string turn) &&;

 private:
  TurnSlot(TurnInitiators initiators, DeviceId device)
      : initiators_(std::move(initiators)), device_(device) {}
  void give_back();

  TurnInitiators initiators_;
  DeviceId device_;
  bool done_ = false;
};

}  // namespace mirbex::tunnel::rpc
