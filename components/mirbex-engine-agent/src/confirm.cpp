#include "mirbex/engine_agent/confirm.hpp"

namespace mirbex::engine_agent {

// Interim: nobody is asked yet.
ConfirmAnswer ToolConfirmer::check_labeled(std::string_view, std::string_view, std::string_view) {
  return ConfirmAnswer::Deny;
}

}  // namespace mirbex::engine_agent
