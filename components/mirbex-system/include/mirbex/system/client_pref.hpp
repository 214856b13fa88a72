#pragma once
// The desktop client's preferences: free key/value pairs (any key of 1 to 255
// characters, any JSON value) stored as compact JSON text.
//
// A few keys hold secrets inside their values (the speech-to-text keys, the
// image-generation model's keys, MCP server environment values and headers,
// agents' auth tokens). The repository seals them and turns a mask handed
// back into the stored secret; callers of the client kind read masks. A
// stored secret stays bound to the address beside it: a value that hands a
// mask back while it moves that address (a speech-to-text provider's base
// URL, the image-generation model's platform or base URL, an agent's base
// URL, an MCP server's launch target) is refused with a bilingual text whose
// English half asks for the key again, whoever sends it, and nothing of the
// request is written.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/models/client_preference.hpp"
#include "mirbex/db/repository/client_preference.hpp"
#include "mirbex/system/error.hpp"

namespace mirbex::system {

using auth::CallerKind;

namespace client_pref {

inline constexpr std::size_t kMaxKeyLength = 255;

inline constexpr std::string_view kMovedSpeechAddressText =
    "更换地址后需重新输入密钥 (enter the key again after changing the base URL of the speech-to-text "
    "service)";

// The keys of a GET query: split at ",", each trimmed, empty ones dropped.
std::vector<std::string> keys_of(std::string_view keys);
// A provider entry's `base_url`: a text trimmed, another value as compact
// JSON, "" when the entry or the member is missing or null.
std::string base_url_of(const Json* entry);

}  // namespace client_pref

class ClientPrefService {
 public:
  explicit ClientPrefService(std::shared_ptr<const db::IClientPreferenceRepository> repository)
      : repository_(std::move(repository)) {}

  // The rows of `keys` (every row when empty), secrets opened; Internal
  // "Failed to get preferences: {}" on a database failure.
  boost::asio::awaitable<SystemResult<std::vector<db::ClientPreference>>> get_preferences(
      std::vector<std::string> keys) const;
  // The preferences as one object of key to value (a stored text that is not
  // JSON as a JSON string), secrets masked for the client kind.
  boost::asio::awaitable<SystemResult<Json>> preferences_as(CallerKind caller,
                                                            std::vector<std::string> keys) const;
  // Refuses a moved address with a mask, an empty key or one of more than
  // 255 characters before anything is written; then stores every non-null
  // value in one transaction and deletes the keys given null.
  boost::asio::awaitable<SystemResult<>> update_preferences(std::map<std::string, Json> entries) const;
  // The address rule for one secret-bearing key and its new value, against
  // the value stored now (nothing stored, or stored text that is not JSON,
  // passes); a key without secrets passes.
  boost::asio::awaitable<SystemResult<>> refuse_moved_secret_address(const std::string& key,
                                                                     const Json& value) const;

 private:
  std::shared_ptr<const db::IClientPreferenceRepository> repository_;
};

}  // namespace mirbex::system
