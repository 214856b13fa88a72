#pragma once
// The local-mode guard: in local embedded mode every request must be
// addressed to this server on the loopback interface (Host), come from no
// browser origin, the server's own origin or a listed interface origin
// (Origin), and carry the per-launch token ("x-mirbex-local-token"); a few
// read-only paths pass without the token unless the request comes from an
// interface origin.
//
// The route tree places the layer around the whole router in local mode:
//
//   router->layer(local_guard_layer(services->local_guard()));
//
// A refusal is 403 {"success":false,"error":"Forbidden.","code":<reason>}; a
// request admitted without the token gets "cross-origin-resource-policy:
// same-origin" on its answer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::app {

enum class AdmitDecision {
  AdmittedWithToken,
  AdmittedWithoutToken,
  RefusedHost,    // LOCAL_HOST_REJECTED
  RefusedOrigin,  // LOCAL_ORIGIN_REJECTED
  RefusedAuth,    // LOCAL_AUTH_REQUIRED
};
std::string_view refusal_code(AdmitDecision decision);

// "/api/extensions/<name>/assets/<rest>" with a non-empty name and rest.
bool is_extension_asset(std::string_view path);

class LocalGuard {
 public:
  LocalGuard(LocalToken token, std::uint16_t port, std::vector<std::string> ui_origins);

  // Pure: no logging, no state. `path` has no query; `authority` is the
  // request target's authority when the request line carried one.
  AdmitDecision admit(std::string_view method, std::string_view path, const http::Headers& headers,
                      std::optional<std::string_view> authority) const;

  const std::array<std::string, 3>& allowed_hosts() const { return allowed_hosts_; }
  const std::vector<std::string>& ui_origins() const { return ui_origins_; }

 private:
  // The SHA-256 of the per-launch token: a presented token is hashed and
  // compared with it whole, in constant time.
  std::string token_digest_;
  std::array<std::string, 3> allowed_hosts_;
  std::vector<std::string> ui_origins_;
};

// The layer that applies the guard; without a guard every request is refused
// with LOCAL_AUTH_REQUIRED.
http::Layer local_guard_layer(std::optional<LocalGuard> guard);

}  // namespace mirbex::app
