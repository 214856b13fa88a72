#pragma once
// Method plus path-template routing with route layers per group and global
// layers around everything.
//
//   Router router;
//   router.get("/health", health);
//   auto& api = router.group();
//   api.layer(auth_layer).get("/api/conversations/{id}/messages", list_messages);
//   router.layer(body_limit_layer()).layer(error_envelope_layer());
//
// Templates are absolute paths made of literal segments, "{name}" segments
// (one non-empty segment) and a final "{*name}" (the non-empty rest of the
// path). A literal segment wins over a parameter at the same place. Matching
// works on the percent-encoded path; parameter values are percent-decoded
// (a value that is not UTF-8 after decoding gives 400).
//
// No route for the path: 404 (empty body); the path exists but not for the
// method: 405 with an Allow header. GET routes also answer HEAD. These bare
// replies pass the global layers like any other (the error envelope layer
// turns them into JSON).
//
// Layers: a layer wraps the rest of the chain: `co_return co_await next(req);`
// runs it. In a group and at the top, the last layer added is the outermost.
// Route layers run only for requests whose path the group holds (405 replies
// included); global layers run for every request. Registering the same method
// and template twice, or a malformed template, throws std::logic_error while
// the router is built. A built router is shared read-only by all connections.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/websocket.hpp"

namespace mirbex::http {

inline constexpr std::size_t kDefaultBodyLimit = 10 * 1024 * 1024;

// What a route does with the request body. The server reads (and answers
// "100 Continue" for) only a body that the matched route will read.
enum class BodyUse : unsigned char {
  None,  // the route ignores the body; it is not kept
  Json,  // the route reads one JSON record (content type checked first)
  Raw,   // the route reads the body bytes itself
};

class RouteContext {
 public:
  enum class Outcome { Matched, MethodNotAllowed, NotFound, BadPath };

  Outcome outcome() const { return outcome_; }
  // A captured parameter, percent-decoded.
  std::optional<std::string_view> param(std::string_view name) const;
  const std::vector<std::pair<std::string_view, std::string>>& params() const { return params_; }
  // The matched template, e.g. "/api/conversations/{id}"; empty when none.
  std::string_view route_template() const { return template_; }
  // Largest body the matched route accepts.
  std::size_t body_limit() const { return body_limit_; }
  // What the matched route does with the body (None when nothing matched).
  BodyUse body_use() const { return body_use_; }

 private:
  friend class Router;
  friend class Next;
  Outcome outcome_ = Outcome::NotFound;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::string_view template_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  BodyUse body_use_ = BodyUse::None;
  const void* node_ = nullptr;
  const void* route_ = nullptr;
  const void* router_ = nullptr;  // set by Router::handle
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&, RouteContext&)>;

class Next;
using Layer = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

// The rest of a layer chain. Valid only during the layer call it was given to.
// Calling it creates no coroutine frame of its own: it returns the next
// layer's (or the handler's) awaitable.
class Next {
 public:
  boost::asio::awaitable<Response> operator()(Request& request) const;

 private:
  friend class Router;
  enum class Stage : unsigned char { Global, Route };
  Next(RouteContext* context, Stage stage, std::size_t index)
      : context_(context), index_(index), stage_(stage) {}
  RouteContext* context_;
  std::size_t index_;
  Stage stage_;
};

class Router;

class RouteGroup {
 public:
  RouteGroup& route(Method method, std::string_view path, Handler handler, BodyUse body_use = BodyUse::Raw);
  RouteGroup& get(std::string_view path, Handler handler) {
    return route(Method::Get, path, std::move(handler));
  }
  RouteGroup& post(std::string_view path, Handler handler) {
    return route(Method::Post, path, std::move(handler));
  }
  RouteGroup& put(std::string_view path, Handler handler) {
    return route(Method::Put, path, std::move(handler));
  }
  RouteGroup& patch(std::string_view path, Handler handler) {
    return route(Method::Patch, path, std::move(handler));
  }
  RouteGroup& del(std::string_view path, Handler handler) {
    return route(Method::Delete, path, std::move(handler));
  }
  // A route layer; the last added is the outermost.
  RouteGroup& layer(Layer layer);
  // Body limit of this group's routes instead of the router's default.
  RouteGroup& body_limit(std::size_t bytes);

  const std::vector<Layer>& layers() const { return layers_; }
  std::optional<std::size_t> own_body_limit() const { return body_limit_; }

 private:
  friend class Router;
  explicit RouteGroup(Router* router) : router_(router) {}
  Router* router_;
  std::vector<Layer> layers_;
  std::optional<std::size_t> body_limit_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes of the root group (no route layers).
  Router& route(Method method, std::string_view path, Handler handler);
  Router& get(std::string_view path, Handler handler) { return route(Method::Get, path, std::move(handler)); }
  Router& post(std::string_view path, Handler handler) {
    return route(Method::Post, path, std::move(handler));
  }
  Router& put(std::string_view path, Handler handler) { return route(Method::Put, path, std::move(handler)); }
  Router& patch(std::string_view path, Handler handler) {
    return route(Method::Patch, path, std::move(handler));
  }
  Router& del(std::string_view path, Handler handler) {
    return route(Method::Delete, path, std::move(handler));
  }
  // GET `path` upgrading to a WebSocket run by `handler`; a plain GET gets 400.
  Router& websocket(std::string_view path, WebSocketHandler handler);

  // A new group; the reference stays valid as long as the router.
  RouteGroup& group();
  // A global layer around everything added before; the last added is outermost.
  Router& layer(Layer layer);
  Router& default_body_limit(std::size_t bytes);
  std::size_t default_body_limit() const;

  // Finds the route of a request line (done by the server before the body is
  // read, so that the route's body limit applies).
  RouteContext match(Method method, std::string_view path) const;
  // Runs the global layers and the matched route for `request`; `context`
  // (from match) must stay alive until the returned awaitable completes.
  boost::asio::awaitable<Response> handle(Request& request, RouteContext& context) const;
  // match + handle.
  boost::asio::awaitable<Response> handle(Request& request) const;

  struct Impl;

 private:
  friend class RouteGroup;
  std::unique_ptr<Impl> impl_;
};

// Reply that accepts a WebSocket upgrade; 400 when `request` asks for none.
Response accept_websocket(const Request& request, WebSocketHandler handler);

}  // namespace mirbex::http
