/*
 * Runs a whole Noise IK handshake in memory, with no relay or manager in between. One call makes
 * fresh keys, passes the phone's first message to the desktop's responder and the answer back, and
 * returns two transports that open each other's records. A refused or unreadable message throws,
 * so no caller gets half a pair.
 */
#pragma once
// Both ends of an established session channel: the desktop's Transport from
// its own responder, the phone's keys from the reference initiator.

#include <stdexcept>

#include "mirbex/tunnel/noise.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "reference_noise.hpp"

namespace mirbex::tunnel::testing {

struct ChannelPair {
  Transport desktop;
  reference::RefTransport phone;
};

inline ChannelPair make_channel_pair() {
  const auto desktop_key = *StaticKey::generate();
  const auto phone_key = *StaticKey::generate();
  const auto phone_ephemeral = *StaticKey::generate();
  const auto pub = desktop_key.public_key();
  reference::Buf prologue = reference::bytes_of(labels::kChannelPrologue);
  // Kind 1, a session channel. Both ends mix the prologue into the handshake, so another byte here
  // would make the first message fail to verify.
  prologue.push_back(1);
  reference::IkInitiator phone(false, prologue,
                               reference::Buf(phone_key.bytes().begin(), phone_key.bytes().end()),
                               reference::Buf(phone_ephemeral.bytes().begin(), phone_ephemeral.bytes().end()),
                               reference::Buf(pub.begin(), pub.end()));
  // The payload offers versions 1 to 1, as two big-endian 16-bit numbers.
  auto responder = E2eResponder::read_hs1(desktop_key, false, phone.write1(reference::hex("00010001")));
  if (!responder) throw std::runtime_error("the channel pair's first handshake message was refused");
  auto written = std::move(*responder).write_hs2(nullptr, 1, 1, HandshakeDecision::Accept(1));
  if (!written || !written->established) throw std::runtime_error("the channel pair was not accepted");
  auto read = phone.read2(reference::Buf(written->message.begin(), written->message.end()));
  if (!read) throw std::runtime_error("the channel pair's answer did not open");
  return ChannelPair{std::move(written->established->transport), read->second};
}

}  // namespace mirbex::tunnel::testing
