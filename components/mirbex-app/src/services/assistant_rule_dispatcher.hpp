#pragma once
// The extensions' way to an assistant's rule and skill texts: each operation
// awaits the assistant service's operation of the same name and turns its
// error into the extension error:
//
//   assistant error          extension error     text
//   NotFound                 NotFound            the error's message
//   BadRequest               InvalidRequest      the error's message
//   Forbidden                Forbidden           the error's message
//   Internal                 Internal            the error's message
//   any other (Conflict...)  Internal            its display text ("Conflict: x")
//
// It lives here, where both are known, so that neither component depends on
// the other.

#include <memory>

#include "mirbex/assistant/error.hpp"
#include "mirbex/extension/assistant_rule_dispatcher.hpp"

namespace mirbex::assistant {
class AssistantService;
}

namespace mirbex::app {

extension::ExtensionError to_extension_error(const assistant::AssistantError& error);

class AssistantRuleFiles final : public extension::AssistantRuleDispatcher {
 public:
  explicit AssistantRuleFiles(std::shared_ptr<assistant::AssistantService> service)
      : service_(std::move(service)) {}

  extension::ExtensionAwaitable<std::string> read_rule(std::string assistant_id,
                                                       std::optional<std::string> locale) override;
  extension::ExtensionAwaitable<void> write_rule(std::string assistant_id, std::optional<std::string> locale,
                                                 std::string content) override;
  extension::ExtensionAwaitable<bool> delete_rule(std::string assistant_id) override;
  extension::ExtensionAwaitable<std::string> read_skill(std::string assistant_id,
                                                        std::optional<std::string> locale) override;
  extension::ExtensionAwaitable<void> write_skill(std::string assistant_id, std::optional<std::string> locale,
                                                  std::string content) override;
  extension::ExtensionAwaitable<bool> delete_skill(std::string assistant_id) override;

 private:
  std::shared_ptr<assistant::AssistantService> service_;
};

}  // namespace mirbex::app
