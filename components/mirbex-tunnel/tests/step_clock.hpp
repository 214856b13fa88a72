#pragma once
// The tunnel's tests name the common test clock as their own.

#include "mirbex/common/testing/step_clock.hpp"

namespace mirbex::tunnel::testing {

using StepClock = common::testing::StepClock;

}  // namespace mirbex::tunnel::testing
