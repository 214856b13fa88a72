#pragma once
// The state of the logo route: a shared handle to the (stateless) service.

#include <memory>

#include "mirbex/assets/service.hpp"

namespace mirbex::assets {

struct AssetRouterState {
  std::shared_ptr<const AssetService> service = std::make_shared<AssetService>();
};

}  // namespace mirbex::assets
