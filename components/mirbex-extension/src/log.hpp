/*
 * Defines one constant logger for each area of the extension code, each with its own
 * "mirbex_extension::" name, so that log lines show which area wrote them. Being `inline`, each is
 * a single object shared by the sources that include it.
 */
#pragma once
// The loggers of the extension component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::extension {
inline const common::ComponentLogger registry_logger{"mirbex_extension::registry"};
inline const common::ComponentLogger state_logger{"mirbex_extension::state"};
inline const common::ComponentLogger loader_logger{"mirbex_extension::loader"};
inline const common::ComponentLogger lifecycle_logger{"mirbex_extension::lifecycle"};
inline const common::ComponentLogger helpers_logger{"mirbex_extension::registry_helpers"};
inline const common::ComponentLogger resolver_logger{"mirbex_extension::resolvers"};
inline const common::ComponentLogger routes_logger{"mirbex_extension::routes"};
inline const common::ComponentLogger hub_logger{"mirbex_extension::hub"};
}  // namespace mirbex::extension
