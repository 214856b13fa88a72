#pragma once
// The extension layer's name for the shared semantic versions.

#include "mirbex/common/semver.hpp"

namespace mirbex::extension {

namespace semver = common::semver;

}  // namespace mirbex::extension
