#pragma once
// Whether a built-in engine conversation runs its tools without asking from
// its first turn.

#include <string_view>

namespace mirbex::app::tunnel_adapters::engine_config {

// True for the mode "yolo" (exactly); otherwise true when the tool settings
// engine tasks start with approve by themselves or let a tool through that
// the default settings do not ("Read", "Grep", "Glob"). Both settings are
// built afresh on every call.
bool runs_unasked_from_start(std::string_view mode);

}  // namespace mirbex::app::tunnel_adapters::engine_config
