#pragma once
// The finals of held replies as Telegram's stand-in got them, each known by
// its chat and the round its text is of: a final edits its turn's
// placeholder, or is sent as a message of its own where the turn ended
// before its placeholder was placed, so neither a placeholder's id nor an
// edit tells which turn a final answers. A test of held finals gives each
// round's turns that round's reply (round_reply) and counts what arrived
// by chat and round.

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "chat_road_telegram.hpp"

namespace mirbex::app::testing::e2e::road {

// The reply the model gives every turn of round `round` (from 1).
inline std::string round_reply(int round) { return fmt::format("the reply of round {}", round); }

// A final the chat got: its chat, the round its text is of (0: none) and
// that text.
struct HeldFinal {
  std::string chat;
  int round = 0;
  std::string text;
};

// The round of at most `rounds` that `text` is the reply of (0: none).
inline int round_of(const std::string& text, int rounds) {
  for (int round = 1; round <= rounds; ++round)
    if (text == round_reply(round)) return round;
  return 0;
}

// The finals (sends or edits with the reply's buttons) from call `from` on,
// in the order the platform got them: those it took or, with `sent`, also
// those it refused as changing nothing (the same final sent again).
inline std::vector<HeldFinal> held_finals_from(const telegram::BotApiStandIn& api, std::size_t from, int rounds,
                                               bool sent = false) {
  std::vector<HeldFinal> out;
  for (const auto& c : api.calls_from(from)) {
    const bool taken = c.refused.empty() || (sent && c.refused.find("not modified") != std::string::npos);
    if ((c.method != "editMessageText" && c.method != "sendMessage") || !taken || !c.body.contains("reply_markup"))
      continue;
    const std::string text = c.body.value("text", "");
    out.push_back({c.body.value("chat_id", Json()).dump(), round_of(text, rounds), text});
  }
  return out;
}

// How often each final of a round was shown, by chat and round.
inline std::map<std::pair<std::string, int>, int> shown_by_chat_and_round(const std::vector<HeldFinal>& finals) {
  std::map<std::pair<std::string, int>, int> out;
  for (const auto& f : finals)
    if (f.round > 0) ++out[{f.chat, f.round}];
  return out;
}

}  // namespace mirbex::app::testing::e2e::road
