#pragma once
// How code outside the assistants reads, writes and deletes an assistant's
// rule text and skill text without knowing where those files lie or who
// owns them. The application implements it over the assistant service and
// hands it to its users as a shared handle.
//
// A locale that is absent or empty names the assistant's default file. The
// deletes take no locale: they remove every file of the assistant in their
// folder and answer true when at least one was removed.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/extension/error.hpp"

namespace mirbex::extension {

template <typename T>
using ExtensionAwaitable = boost::asio::awaitable<std::expected<T, ExtensionError>>;

class AssistantRuleDispatcher {
 public:
  virtual ~AssistantRuleDispatcher() = default;

  virtual ExtensionAwaitable<std::string> read_rule(std::string assistant_id,
                                                    std::optional<std::string> locale) = 0;
  virtual ExtensionAwaitable<void> write_rule(std::string assistant_id, std::optional<std::string> locale,
                                              std::string content) = 0;
  virtual ExtensionAwaitable<bool> delete_rule(std::string assistant_id) = 0;
  virtual ExtensionAwaitable<std::string> read_skill(std::string assistant_id,
                                                     std::optional<std::string> locale) = 0;
  virtual ExtensionAwaitable<void> write_skill(std::string assistant_id, std::optional<std::string> locale,
                                               std::string content) = 0;
  virtual ExtensionAwaitable<bool> delete_skill(std::string assistant_id) = 0;
};

}  // namespace mirbex::extension
