/*
 * Forwards each rule and skill operation to the assistant service and converts the outcome for the
 * extension side. An operation co_awaits the service call on service_, passes the finished result
 * to converted, and co_returns what that yields. Failures go through to_extension_error, so the
 * choice of extension error is made in one place.
 */
#include "services/assistant_rule_dispatcher.hpp"

#include "mirbex/assistant/service.hpp"

namespace mirbex::app {

namespace {

using assistant::AssistantError;
using extension::ExtensionError;

// Takes the result by value so that a successful payload can be moved out rather than copied.
template <typename T>
std::expected<T, ExtensionError> converted(assistant::AssistantResult<T> result) {
  if (!result) return std::unexpected(to_extension_error(result.error()));
  // For void there is no value to move, so {} builds the successful result; if constexpr keeps the
  // other branch from being instantiated with void.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace

ExtensionError to_extension_error(const AssistantError& error) {
  switch (error.kind()) {
    case AssistantError::Kind::NotFound:
      return ExtensionError::extension_not_found(error.message());
    case AssistantError::Kind::BadRequest:
      // A field name survives the conversion: a BadRequest with field "locale" becomes
      // invalid_field("locale", message), and one without a field becomes
      // invalid_request(message).
      if (error.field()) return ExtensionError::invalid_field(*error.field(), error.message());
      return ExtensionError::invalid_request(error.message());
    case AssistantError::Kind::Forbidden:
      return ExtensionError::forbidden(error.message());
    case AssistantError::Kind::Internal:
      return ExtensionError::internal(error.message());
    // A kind without its own case lands here; using to_string() rather than message() keeps the
    // kind readable although the result is Internal.
    default:
      return ExtensionError::internal(error.to_string());
  }
}

extension::ExtensionAwaitable<std::string> AssistantRuleFiles::read_rule(std::string assistant_id,
                                                                         std::optional<std::string> locale) {
  co_return converted(co_await service_->read_rule(std::move(assistant_id), std::move(locale)));
}

extension::ExtensionAwaitable<void> AssistantRuleFiles::write_rule(std::string assistant_id,
                                                                   std::optional<std::string> locale,
                                                                   std::string content) {
  co_return converted(
      co_await service_->write_rule(std::move(assistant_id), std::move(locale), std::move(content)));
}

extension::ExtensionAwaitable<bool> AssistantRuleFiles::delete_rule(std::string assistant_id) {
  // A false from the service is a successful result and passes through unchanged; only an error
  // result is converted.
  co_return converted(co_await service_->delete_rule(std::move(assistant_id)));
}

extension::ExtensionAwaitable<std::string> AssistantRuleFiles::read_skill(std::string assistant_id,
                                                                          std::optional<std::string> locale) {
  co_return converted(co_await service_->read_skill(std::move(assistant_id), std::move(locale)));
}

extension::ExtensionAwaitable<void> AssistantRuleFiles::write_skill(std::string assistant_id,
                                                                    std::optional<std::string> locale,
                                                                    std::string content) {
  co_return converted(
      co_await service_->write_skill(std::move(assistant_id), std::move(locale), std::move(content)));
}

extension::ExtensionAwaitable<bool> AssistantRuleFiles::delete_skill(std::string assistant_id) {
  co_return converted(co_await service_->delete_skill(std::move(assistant_id)));
}

}  // namespace mirbex::app
