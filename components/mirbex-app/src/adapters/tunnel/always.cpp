/*
 * Decides whether a phone is offered a lasting allow on a pending tool: each check can only turn
 * the offer down, and what passes them all gets the tool's own category as its scope.
 */
#include "adapters/tunnel/always.hpp"

#include <algorithm>

#include "mirbex/conversation/approvals.hpp"

namespace mirbex::app::tunnel_adapters::mapping::always {

mirbex::tunnel::remote::AlwaysOffer always_offer(const conversation::PendingTool& tool, bool oversize,
                                                 bool unreadable, bool content_not_shown) {
  mirbex::tunnel::remote::AlwaysOffer none;
  if (tool.from_acp || !tool.category) return none;
  const auto scope = mirbex::tunnel::remote::parse_always_scope(*tool.category);
  if (!scope) return none;
  const auto allow_always = std::ranges::count_if(tool.options, [](const conversation::ToolOption& option) {
    return option.kind == conversation::ToolOption::Kind::AllowAlways;
  });
  // Two allow-always options refuse just as none does.
  if (allow_always != 1 || oversize || unreadable || content_not_shown) return none;
  return {true, false, scope};
}

}  // namespace mirbex::app::tunnel_adapters::mapping::always
