#pragma once
// The assistant service's write gate is the common one
// (mirbex/common/async/write_gate.hpp): writes that must finish even when
// their request goes away hold it shared; shutdown drains it.

#include "mirbex/common/async/write_gate.hpp"

namespace mirbex::assistant {

using WriteGate = common::async::WriteGate;

}  // namespace mirbex::assistant
