#pragma once
// Method plus path-template routing with typed handlers, route groups bound
// to their state, route layers per group and global layers around everything.
//
// A module's routes (their file includes "mirbex/http/typed_route.hpp"): its
// handlers, and one function that adds them to a group already bound to the
// module's state and carrying the group's layers:
//
//   using State = std::shared_ptr<TeamRouterState>;
//
//   asio::awaitable<Result<std::vector<TeamResponse>>> list_teams(State state, RouteContext& ctx);
//   asio::awaitable<Result<Created<TeamResponse>>> create_team(State state, RouteContext& ctx,
//                                                               CreateTeamRequest body);
//   asio::awaitable<Result<TeamResponse>> get_team(State state, RouteContext& ctx);
//   asio::awaitable<Result<>> rename_team(State state, RouteContext& ctx, RenameTeamRequest body);
//
//   void team_routes(StateGroup<State> group) {
//     group.get("/api/teams", list_teams)
//         .post("/api/teams", create_team)
//         .get("/api/teams/{id}", get_team)
//         .patch("/api/teams/{id}/name", rename_team);
//   }
//
// Whoever mounts the module makes the group and hands it over:
//
//   team_routes(router.group(std::move(state)).layer(std::move(auth)));
//   ...
//   router.layer(error_envelope_layer());
//
// (The server mounts every module's routes this way, from one table.)
//
// Handlers. A handler is a plain function (or static member function); the
// group's state is bound once, by `Router::group(state)`, and every handler
// of the group takes it first: by value (a copy of the shared handle, which
// the handler may keep) or by const reference (the router keeps the state
// alive while requests run). Handlers never capture: a lambda with captures
// is refused at compile time (only the untyped `Handler` below, for tests and
// adapters, may carry its own state). The forms, with `S` the group's state
// (left out on groups without state, `Router::group()` and the router's own
// routes):
//
//   awaitable<Result<P>> f(S state, RouteContext& ctx)          no body
//   awaitable<Result<P>> f(S state, RouteContext& ctx, B body)  JSON body record B
//   awaitable<Response>  f(S state, Request& req, RouteContext& ctx)   raw body
//
// The request itself (headers, query, extensions such as the current user)
// is `ctx.request()`.
//
// Replies. A handler's result becomes the reply as follows:
//   Result<T>, T a record (or a list, map, ... of them): 200 {"success":true,"data":<T>}
//   Result<> (no data):                200 {"success":true}
//   Result<Created<T>>:                201 {"success":true,"data":<T>} (a new resource)
//   Result<Bare<T>>:                   200, T's JSON alone, without the envelope (e.g. /health)
//   Result<Response>:                  the Response as it is: other statuses, files,
//                                      redirects, upgrades
//   an ApiError:                       its status and JSON error body (`error_reply`)
// Internal error texts never reach the client: ApiError shows its public
// message only.
//
// Request bodies. A route's body use follows from its handler:
//   - no body parameter: BodyUse::None, the server neither reads nor keeps
//     the body, and the route never refuses for its size;
//   - a body record B: BodyUse::Json. Before the handler runs the request is
//     refused, in this order, with 415 "Unsupported media type." (no JSON
//     content type: application/json or application/...+json), 413 "Request
//     body is too large." (Request::body_too_large), 400 "Invalid JSON request
//     body." (anything the record reader refuses; its own text is logged at
//     debug level with the route template, never sent);
//   - the raw form (and the untyped Handler): BodyUse::Raw, the server reads
//     the body (up to the limit) and the handler reads `req.body` itself;
//     `raw_body()`, `json_body()` and `extract_json<T>()` (body.hpp) give it
//     the same refusals, which it answers with `error_reply`.
// Every refusal of a body comes after the router's own: no route for the path
// is 404 (empty body), the path without the method is 405 with an Allow header,
// both before anything reads the body; and after the route layers (a request
// that an authentication layer refuses never has its body read). The body
// limit is what a route reads at most: the router's default
// (kDefaultBodyLimit, 10 MiB; `default_body_limit`) or the group's own
// (`body_limit`, e.g. 2 MiB, 30 MiB).
//
// Templates are absolute paths made of literal segments, "{name}" segments
// (one non-empty segment) and a final "{*name}" (the non-empty rest of the
// path). A literal segment wins over a parameter at the same place. Matching
// works on the percent-encoded path; parameter values are percent-decoded, and
// a value that does not decode to UTF-8 gives 400 before any layer of the
// route. `ctx.param("id")` reads a parameter of the matched template; a name
// that the template does not have is a programming error: it throws
// std::logic_error, which the route's own tests see as a logged 500.
//
// Failures. An exception that leaves a handler is logged with the route
// template and answered 500 "Internal server error."; nothing else of it
// reaches the client. Registering the same method and template twice, or a
// malformed template, throws std::logic_error while the router is built.
//
// Layers: a layer wraps the rest of the chain: `co_return co_await next(req);`
// runs it. In a group and at the top, the last layer added is the outermost.
// Route layers run only for requests whose path the group holds (405 replies
// included); global layers run for every request, and they see the bare 404,
// 405 and 400 replies of the router (the error envelope layer turns them into
// JSON). GET routes also answer HEAD. A built router is shared read-only by
// all connections.
//
// The server's side: it matches the request line first (`match`), then reads
// the body only when `body_use()` says the route reads it (answering "100
// Continue" then), at most `body_limit()` bytes; a longer body is left unread
// with Request::body_too_large set. Then it runs `handle`.
//
// Cost per request: the chain of layers that pass the request on creates no
// coroutine frame; a typed route costs one frame for its adapter (body
// reading, reply writing, exception guard) besides the handler's own.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/websocket.hpp"

namespace mirbex::common {
class ApiError;
}
namespace mirbex::common::record::detail {
struct Sampler;
}

namespace mirbex::http {

inline constexpr std::size_t kDefaultBodyLimit = 10 * 1024 * 1024;

// What a typed handler returns: its payload, or the error to answer.
template <class T = void>
using Result = std::expected<T, common::ApiError>;

// A payload written as its own JSON, without the success envelope.
template <class T>
struct Bare {
  T value;
};

// A payload of a resource the request created: 201 with the success envelope.
template <class T>
struct Created {
  T value;
};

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
  // The parameter `name` of the matched template, percent-decoded. Throws
  // std::logic_error when the template has no such parameter.
  const std::string& param(std::string_view name) const;
  const std::vector<std::pair<std::string_view, std::string>>& params() const { return params_; }
  // The matched template, e.g. "/api/conversations/{id}"; empty when none.
  std::string_view route_template() const { return template_; }
  // Largest body the matched route accepts.
  std::size_t body_limit() const { return body_limit_; }
  // What the matched route does with the body (None when nothing matched).
  BodyUse body_use() const { return body_use_; }
  // The request being handled (set by Router::handle).
  Request& request() const { return *request_; }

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
  Request* request_ = nullptr;
};

// An untyped handler: a callable that carries what it needs itself. Route
// modules use functions bound to their group's state instead (above); this
// form serves tests and adapters. It may read the body (BodyUse::Raw).
using Handler = std::function<boost::asio::awaitable<Response>(Request&, RouteContext&)>;

class Next;
using Layer = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

// The rest of a layer chain. Valid only during the layer call it was given to.
// Calling it creates no coroutine frame of its own: it returns the next
// layer's (or the handler's) awaitable.
class Next {
 public:
  boost::asio::awaitable<Response> operator()(Request& request) const;
  // What the router matched for this request (a global layer may act on the
  // matched route template, e.g. to leave some routes out of a check).
  const RouteContext& context() const { return *context_; }

 private:
  friend class Router;
  enum class Stage : unsigned char { Global, Route };
  Next(RouteContext* context, Stage stage, std::size_t index)
      : context_(context), index_(index), stage_(stage) {}
  RouteContext* context_;
  std::size_t index_;
  Stage stage_;
};

namespace detail {

// A registered handler with its call adapter, as the router keeps it.
struct RouteTarget {
  using Invoke = boost::asio::awaitable<Response> (*)(const RouteTarget&, Request&, RouteContext&);
  Invoke invoke = nullptr;
  void (*function)() = nullptr;  // the handler, cast back by `invoke`
  const void* state = nullptr;   // the group's state, or the untyped Handler
  BodyUse body_use = BodyUse::None;
  // BodyUse::Json: the sample of the body record (record.hpp: Sampler).
  void (*body_sample)(common::record::detail::Sampler&) = nullptr;
};

// The state type of groups without state.
struct NoState {};

enum class Form : unsigned char { Invalid, NoBody, JsonBody, RawBody };

template <class R>
inline constexpr bool kReturnsResult = false;
template <class P>
inline constexpr bool kReturnsResult<boost::asio::awaitable<std::expected<P, common::ApiError>>> = true;

// The form of a handler without its state parameter.
template <class Fn>
struct PlainShape {
  static constexpr Form form = Form::Invalid;
};
template <class R>
struct PlainShape<R (*)(RouteContext&)> {
  static constexpr Form form = kReturnsResult<R> ? Form::NoBody : Form::Invalid;
};
template <class R, class B>
struct PlainShape<R (*)(RouteContext&, B)> {
  using Body = B;
  static constexpr Form form =
      kReturnsResult<R> && std::is_object_v<B> && !std::is_const_v<B> ? Form::JsonBody : Form::Invalid;
};
template <>
struct PlainShape<boost::asio::awaitable<Response> (*)(Request&, RouteContext&)> {
  static constexpr Form form = Form::RawBody;
};

// The form of a handler that takes the state `S` first.
template <class S, class Fn>
struct StateShape {
  static constexpr Form form = Form::Invalid;
};
template <class S, class R, class P, class... A>
struct StateShape<S, R (*)(P, A...)> : PlainShape<R (*)(A...)> {
  static constexpr Form form =
      std::is_constructible_v<P, const S&> ? PlainShape<R (*)(A...)>::form : Form::Invalid;
};

// The form of handler `Fn` on a group whose state is `S`.
template <class S, class Fn>
struct Shape : StateShape<S, Fn> {};
template <class Fn>
struct Shape<NoState, Fn> : PlainShape<Fn> {};

// A plain function, a static member function or a lambda without captures
// as a function pointer.
template <class F>
using FunctionPointer = decltype(+std::declval<F>());

template <class F, class S>
constexpr bool is_route_function() {
  if constexpr (requires { +std::declval<F>(); }) {
    return Shape<S, FunctionPointer<F>>::form != Form::Invalid;
  } else {
    return false;  // not a function, or a lambda with captures
  }
}

// A handler of one of the forms above for a group whose state is `S`.
template <class F, class S>
concept RouteFunction = is_route_function<F, S>();

// get, post, put, patch and del: `route` with the method.
template <class Self>
class MethodShorthands {
 public:
  template <class F>
  Self& get(std::string_view path, F&& handler) {
    return self().route(Method::Get, path, std::forward<F>(handler));
  }
  template <class F>
  Self& post(std::string_view path, F&& handler) {
    return self().route(Method::Post, path, std::forward<F>(handler));
  }
  template <class F>
  Self& put(std::string_view path, F&& handler) {
    return self().route(Method::Put, path, std::forward<F>(handler));
  }
  template <class F>
  Self& patch(std::string_view path, F&& handler) {
    return self().route(Method::Patch, path, std::forward<F>(handler));
  }
  template <class F>
  Self& del(std::string_view path, F&& handler) {
    return self().route(Method::Delete, path, std::forward<F>(handler));
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// The call adapter of a typed handler; defined in "mirbex/http/typed_route.hpp",
// which every file that registers typed routes includes.
template <class S, class Fn>
struct Typed;

}  // namespace detail

class Router;
template <class S>
class StateGroup;

class RouteGroup : public detail::MethodShorthands<RouteGroup> {
 public:
  // Typed handlers without state (see the header comment for the forms).
  template <detail::RouteFunction<detail::NoState> F>
  RouteGroup& route(Method method, std::string_view path, F handler) {
    return add(method, path,
               detail::Typed<detail::NoState, detail::FunctionPointer<F>>::target(+handler, nullptr));
  }
  RouteGroup& route(Method method, std::string_view path, Handler handler);

  // A route layer; the last added is the outermost.
  RouteGroup& layer(Layer layer);
  // Body limit of this group's routes instead of the router's default.
  RouteGroup& body_limit(std::size_t bytes);
  // Bytes each query parameter of this group's routes may hold instead of
  // the record reader's default (every route's query is held to it before
  // the route runs: 400 naming the parameter and the limit).
  RouteGroup& query_limit(std::size_t bytes);

  const std::vector<Layer>& layers() const { return layers_; }
  std::optional<std::size_t> own_body_limit() const { return body_limit_; }
  std::optional<std::size_t> own_query_limit() const { return query_limit_; }

 private:
  friend class Router;
  template <class S>
  friend class StateGroup;
  explicit RouteGroup(Router* router) : router_(router) {}
  RouteGroup& add(Method method, std::string_view path, detail::RouteTarget target);

  Router* router_;
  std::vector<Layer> layers_;
  std::optional<std::size_t> body_limit_;
  std::optional<std::size_t> query_limit_;
  std::shared_ptr<const void> state_;  // what the group's handlers are bound to
};

// A route group bound to its state `S` (from Router::group(state)): a small
// handle, valid as long as the router.
template <class S>
class StateGroup : public detail::MethodShorthands<StateGroup<S>> {
 public:
  template <detail::RouteFunction<S> F>
  StateGroup& route(Method method, std::string_view path, F handler) {
    group_->add(method, path, detail::Typed<S, detail::FunctionPointer<F>>::target(+handler, state_));
    return *this;
  }
  StateGroup& layer(Layer layer) {
    group_->layer(std::move(layer));
    return *this;
  }
  StateGroup& body_limit(std::size_t bytes) {
    group_->body_limit(bytes);
    return *this;
  }
  StateGroup& query_limit(std::size_t bytes) {
    group_->query_limit(bytes);
    return *this;
  }

 private:
  friend class Router;
  StateGroup(RouteGroup* group, const S* state) : group_(group), state_(state) {}
  RouteGroup* group_;
  const S* state_;
};

class Router : public detail::MethodShorthands<Router> {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes of the root group (no state, no route layers).
  template <class F>
  Router& route(Method method, std::string_view path, F&& handler) {
    root().route(method, path, std::forward<F>(handler));
    return *this;
  }
  // GET `path` upgrading to a WebSocket run by `handler`; a plain GET gets 400.
  Router& websocket(std::string_view path, WebSocketHandler handler);

  // A new group without state; the reference stays valid as long as the router.
  RouteGroup& group();
  // A new group whose handlers all take `state` first (typically a shared
  // handle to the module's router state). The router keeps the state.
  template <class S>
  StateGroup<S> group(S state) {
    auto owned = std::make_shared<const S>(std::move(state));
    const S* raw = owned.get();
    RouteGroup& added = group();
    added.state_ = std::move(owned);
    return StateGroup<S>(&added, raw);
  }
  // A global layer around everything added before; the last added is outermost.
  Router& layer(Layer layer);
  Router& default_body_limit(std::size_t bytes);
  std::size_t default_body_limit() const;

  // One route of the table, for checks over every route (a sweep of every
  // body's fields): its method and template, what it does with the body, its
  // body limit and, for a JSON body, the sample of the body record (null
  // otherwise).
  struct RouteEntry {
    Method method;
    std::string path;
    BodyUse body_use;
    std::size_t body_limit;
    void (*body_sample)(common::record::detail::Sampler&);
  };
  std::vector<RouteEntry> routes() const;

  // Finds the route of a request line (done by the server before the body is
  // read, so that the route's body use and limit apply).
  RouteContext match(Method method, std::string_view path) const;
  // Runs the global layers and the matched route for `request`; `context`
  // (from match) must stay alive until the returned awaitable completes.
  boost::asio::awaitable<Response> handle(Request& request, RouteContext& context) const;
  // match + handle.
  boost::asio::awaitable<Response> handle(Request& request) const;

  struct Impl;

 private:
  friend class RouteGroup;
  RouteGroup& root();
  std::unique_ptr<Impl> impl_;
};

// Reply that accepts a WebSocket upgrade; 400 when `request` asks for none.
Response accept_websocket(const Request& request, WebSocketHandler handler);

}  // namespace mirbex::http
