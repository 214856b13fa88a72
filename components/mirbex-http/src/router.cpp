/*
 * Matches request paths against a tree of path segments and runs the matched handler inside its
 * layers. Registration goes through a RouteGroup into Impl::insert, which adds nodes and throws
 * std::logic_error on a bad or conflicting route. For a request, match fills a RouteContext with
 * the node, route, limits and decoded parameters, and handle then walks the Next chain over it.
 * The two are separate so that the server can plan the body between them. Contexts point into the
 * tree, so the router must outlive them.
 */
#include "mirbex/http/router.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::http {

namespace {

// A Route lives behind a unique_ptr in its node, so its address stays fixed: contexts point to it,
// and for an untyped route `target.state` points to its own `handler`.
struct Route {
  Method method;
  detail::RouteTarget target;
  Handler handler;  // the untyped form's callable, which `target` calls
  const RouteGroup* group;
  std::string tmpl;
};

// One path segment per level. A node has many literal children but at most one parameter child and
// one catch-all child, whose names are kept here in the parent. A node without routes is only a
// step towards deeper ones and never matches by itself.
struct Node {
  std::string literal;
  std::vector<std::unique_ptr<Node>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  std::vector<std::unique_ptr<Route>> routes;
  // It supplies the layers and the body limit when the path exists but the method does not.
  const RouteGroup* group = nullptr;  // the group that first put a route here
  std::string tmpl;
  std::string allow;  // value of the Allow header of a 405

  const Route* find(Method method) const {
    for (const auto& r : routes) {
      if (r->method == method) return r.get();
    }
    return nullptr;
  }
};

// Both members point elsewhere: `name` into the tree, `value` into the request path, still
// percent-encoded.
struct RawParam {
  const std::string* name;
  std::string_view value;
};

// The next segment of `rest` (which does not start with '/') and what follows
// after its '/'; `has_more` tells whether a '/' was found.
std::string_view take_segment(std::string_view& rest, bool& has_more) {
  // A trailing slash counts as one more, empty segment: "a/" gives "a" with `has_more` true, then
  // "" with it false. So "/a" and "/a/" are different paths.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    const auto seg = rest;
    rest = {};
    has_more = false;
    return seg;
  }
  const auto seg = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  has_more = true;
  return seg;
}

// Tries literals, then the parameter, then the catch-all, and backs up when a branch fails: with
// /users/me and /users/{id}/posts, the path /users/me/posts fails under "me" and then matches with
// id "me". The method plays no part here, so a path whose literal node lacks the method gives a
// 405 even if a parameter route has it. On nullptr, `params` is as it was on entry.
const Node* match_node(const Node& node, std::string_view rest, std::vector<RawParam>& params) {
  bool has_more = false;
  std::string_view after = rest;
  const std::string_view seg = take_segment(after, has_more);
  auto descend = [&](const Node& child) -> const Node* {
    // At the last segment the child itself must hold a route; otherwise the search goes on inside
    // it.
    if (!has_more) return child.routes.empty() ? nullptr : &child;
    return match_node(child, after, params);
  };
  for (const auto& child : node.literals) {
    if (child->literal == seg) {
      if (const Node* found = descend(*child)) return found;
    }
  }
  // A parameter never takes an empty segment, so /users/ does not match /users/{id}.
  if (node.param && !seg.empty()) {
    params.push_back({&node.param_name, seg});
    if (const Node* found = descend(*node.param)) return found;
    // Drops the value of the failed branch, or it would show up among the parameters of a later
    // match.
    params.pop_back();
  }
  if (node.catch_all && !rest.empty() && !node.catch_all->routes.empty()) {
    // The catch-all takes all that is left, slashes included: under /files/{*p}, the path
    // /files/a/b gives p "a/b".
    params.push_back({&node.catch_all_name, rest});
    return node.catch_all.get();
  }
  return nullptr;
}

void rebuild_allow(Node& node) {
  std::string allow;
  auto append = [&](std::string_view m) {
    if (!allow.empty()) allow += ',';
    allow += m;
  };
  for (const auto& r : node.routes) {
    append(r->method == Method::Other ? std::string_view("OTHER") : to_string(r->method));
    // match answers HEAD with the GET route when there is no HEAD route, so HEAD is listed too.
    // GET and POST give "GET,HEAD,POST".
    if (r->method == Method::Get && !node.find(Method::Head)) append("HEAD");
  }
  node.allow = std::move(allow);
}

// The adapter of untyped handlers: they may read the body themselves.
asio::awaitable<Response> call_untyped(const detail::RouteTarget& target, Request& request,
                                       RouteContext& context) {
  std::exception_ptr failure;
  try {
    // `state` must point to a Handler; insert sets it to the one its route keeps. An exception
    // ends here as an error reply, so the layers outside see an ordinary Response.
    co_return co_await (*static_cast<const Handler*>(target.state))(request, context);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return detail::handler_failed(context, failure);
}

// Wraps a finished reply as an awaitable, which lets Next::operator() stay a plain function.
asio::awaitable<Response> ready(Response response) { co_return response; }

// Every parameter of the query within the route's bounds (the reader's
// default unless the route's group declares its own): its refusal, or none.
std::optional<common::ApiError> query_refusal(std::string_view query, const Route& route) {
  common::record::Bounds bounds = common::record::kDefaultBounds;
  // Only the text size changes; the other default bounds still hold for the group.
  if (const auto own = route.group->own_query_limit()) bounds.text_bytes = *own;
  const auto error = common::record::query_within(query, bounds);
  if (!error) return std::nullopt;
  logger()->debug("query refused route={} error={}", route.tmpl, error->message);
  return common::ApiError::InvalidField(error->field, error->message);
}

Response method_not_allowed(const std::string& allow) {
  Response response = Response::empty(405);
  response.headers.add("allow", allow);
  return response;
}

using SharedWebSocketHandler = std::shared_ptr<const WebSocketHandler>;

asio::awaitable<Result<Response>> websocket_route(SharedWebSocketHandler handler, RouteContext& context) {
  // The empty handler makes this call only check the request and build the reply. The shared
  // handler is attached afterwards, so an upgrade takes a reference to it instead of a new handler
  // object.
  Response response = accept_websocket(context.request(), WebSocketHandler());
  if (response.status == 101) response.upgrade = std::move(handler);
  co_return response;
}

}  // namespace

struct Router::Impl {
  Node root;
  // A deque, because routes, nodes and callers keep pointers or references to groups, and
  // push_back on a deque leaves those valid. A vector would move the groups as it grew.
  std::deque<RouteGroup> groups;
  std::vector<Layer> global_layers;
  std::size_t default_body_limit = kDefaultBodyLimit;

  void insert(const RouteGroup* group, Method method, std::string_view path, detail::RouteTarget target,
              Handler handler);
};

// The chain of a request: the global layers, then (for a path that exists)
// the route layers of its group around the handler or the 405 reply. Calls
// return the next awaitable directly, so layers that pass the request on and
// an empty chain cost no coroutine frame.
asio::awaitable<Response> Next::operator()(Request& request) const {
  RouteContext& context = *context_;
  if (stage_ == Stage::Global) {
    const auto* router = static_cast<const Router::Impl*>(context.router_);
    // `index_` counts the layers still to run, from the size down to 0. With three layers the
    // first call is to element 2, so the layer added last is the outermost.
    if (index_ > 0) return router->global_layers[index_ - 1](request, Next(context_, stage_, index_ - 1));
    // All global layers have passed the request on. A 404 or a bad path is answered here, without
    // any group's layers.
    switch (context.outcome()) {
      case RouteContext::Outcome::NotFound:
        return ready(Response::empty(404));
      case RouteContext::Outcome::BadPath:
        return ready(Response::text(400, "Invalid URL"));
      case RouteContext::Outcome::MethodNotAllowed:
        return Next(context_, Stage::Route,
                    static_cast<const Node*>(context.node_)->group->layers().size())(request);
      case RouteContext::Outcome::Matched:
        break;
    }
    return Next(context_, Stage::Route,
                static_cast<const Route*>(context.route_)->group->layers().size())(request);
  }
  if (context.outcome() == RouteContext::Outcome::Matched) {
    const auto* route = static_cast<const Route*>(context.route_);
    const auto& layers = route->group->layers();
    if (index_ > 0) return layers[index_ - 1](request, Next(context_, stage_, index_ - 1));
    // A layer may pass on a different Request from the one handle was given; the context must
    // point to the one that arrived here.
    context.request_ = &request;
    // This runs after the route layers, so a layer that answers by itself does so before the query
    // is judged.
    if (!request.query.empty()) {
      if (auto refused = query_refusal(request.query, *route)) return ready(error_reply(*refused));
    }
    return route->target.invoke(route->target, request, context);
  }
  const auto* node = static_cast<const Node*>(context.node_);
  const auto& layers = node->group->layers();
  if (index_ > 0) return layers[index_ - 1](request, Next(context_, stage_, index_ - 1));
  return ready(method_not_allowed(node->allow));
}

void Router::Impl::insert(const RouteGroup* group, Method method, std::string_view path,
                          detail::RouteTarget target, Handler handler) {
  auto fail = [&](std::string_view why) {
    throw std::logic_error(fmt::format("route {} {}: {}", to_string(method), path, why));
  };
  if (path.empty() || path.front() != '/') fail("a route path must start with '/'");
  // An untyped route must bring a callable, since call_untyped would otherwise have nothing to
  // call. Typed routes pass an empty Handler and their own `invoke`.
  if (target.invoke == nullptr || (target.invoke == &call_untyped && !handler)) fail("no handler");
  Node* node = &root;
  std::string_view rest = path.substr(1);
  // Starting true makes the loop run at least once, so "/" becomes an empty literal child of the
  // root, the same child that match_node looks for.
  bool has_more = true;
  while (has_more) {
    const std::string_view seg = take_segment(rest, has_more);
    const bool braced = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    if (braced && seg[1] == '*') {
      // For "{*rest}", 7 characters long, this takes 4 from position 2: "rest".
      const std::string_view name = seg.substr(2, seg.size() - 3);
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos)
        fail("malformed catch-all segment");
      if (has_more) fail("a catch-all segment must be the last");
      if (!node->catch_all) {
        node->catch_all = std::make_unique<Node>();
        node->catch_all_name = std::string(name);
      } else if (node->catch_all_name != name) {
        fail("conflicting catch-all names");
      }
      node = node->catch_all.get();
    } else if (braced) {
      const std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.empty() || name.find_first_of("{}*") != std::string_view::npos)
        fail("malformed parameter segment");
      // The single parameter child is shared by every route through this node, so the names must
      // agree: /a/{id} and /a/{key}/x cannot both be registered.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        fail("conflicting parameter names");
      }
      node = node->param.get();
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) fail("braces inside a literal segment");
      Node* next = nullptr;
      for (auto& child : node->literals) {
        if (child->literal == seg) next = child.get();
      }
      if (!next) {
        node->literals.push_back(std::make_unique<Node>());
        next = node->literals.back().get();
        next->literal = std::string(seg);
      }
      node = next;
    }
  }
  if (node->find(method)) fail("registered twice");
  if (!node->tmpl.empty() && node->tmpl != path) fail(fmt::format("clashes with {}", node->tmpl));
  node->tmpl = std::string(path);
  // Routes of one path may come from different groups; the first keeps the node.
  if (!node->group) node->group = group;
  auto& route = node->routes.emplace_back(
      std::make_unique<Route>(Route{method, target, std::move(handler), group, std::string(path)}));
  // The untyped form's adapter calls the callable that the route keeps.
  if (route->target.invoke == &call_untyped) route->target.state = &route->handler;
  // `allow` is derived from `routes`, so it is rebuilt after each addition.
  rebuild_allow(*node);
}

// Asking for a name the template lacks is a programming error and throws. The reference points
// into this context and lasts no longer than it.
const std::string& RouteContext::param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  throw std::logic_error(fmt::format("route {} has no parameter {}", template_, name));
}

RouteGroup& RouteGroup::add(Method method, std::string_view path, detail::RouteTarget target) {
  router_->impl_->insert(this, method, path, target, Handler());
  return *this;
}

RouteGroup& RouteGroup::route(Method method, std::string_view path, Handler handler) {
  detail::RouteTarget target;
  target.invoke = &call_untyped;
  // Raw makes the server read the body whatever its content type, within the route's limit.
  target.body_use = BodyUse::Raw;
  router_->impl_->insert(this, method, path, target, std::move(handler));
  return *this;
}

RouteGroup& RouteGroup::layer(Layer layer) {
  // Groups are read when a request runs, so a layer also covers routes the group registered before
  // it.
  layers_.push_back(std::move(layer));
  return *this;
}

RouteGroup& RouteGroup::query_limit(std::size_t bytes) {
  query_limit_ = bytes;
  return *this;
}

RouteGroup& RouteGroup::body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

// The root group is created first, and root() relies on finding it at the front.
Router::Router() : impl_(std::make_unique<Impl>()) { impl_->groups.push_back(RouteGroup(this)); }

Router::~Router() = default;

RouteGroup& Router::root() { return impl_->groups.front(); }

Router& Router::websocket(std::string_view path, WebSocketHandler handler) {
  group(std::make_shared<const WebSocketHandler>(std::move(handler))).get(path, websocket_route);
  return *this;
}

RouteGroup& Router::group() {
  impl_->groups.push_back(RouteGroup(this));
  return impl_->groups.back();
}

Router& Router::layer(Layer layer) {
  impl_->global_layers.push_back(std::move(layer));
  return *this;
}

Router& Router::default_body_limit(std::size_t bytes) {
  impl_->default_body_limit = bytes;
  return *this;
}

std::size_t Router::default_body_limit() const { return impl_->default_body_limit; }

namespace {
// Lists a node's own routes before its children, in the order match_node prefers them. The HEAD
// that a GET route also answers is not listed.
void collect_routes(const Node& node, std::size_t default_limit, std::vector<Router::RouteEntry>& out) {
  for (const auto& route : node.routes) {
    const std::size_t limit = route->group->own_body_limit().value_or(default_limit);
    out.push_back(Router::RouteEntry{route->method, route->tmpl, route->target.body_use, limit,
                                     route->target.body_sample});
  }
  for (const auto& child : node.literals) collect_routes(*child, default_limit, out);
  if (node.param) collect_routes(*node.param, default_limit, out);
  if (node.catch_all) collect_routes(*node.catch_all, default_limit, out);
}
}  // namespace

std::vector<Router::RouteEntry> Router::routes() const {
  std::vector<RouteEntry> out;
  collect_routes(impl_->root, impl_->default_body_limit, out);
  return out;
}

RouteContext Router::match(Method method, std::string_view path) const {
  RouteContext context;
  // The limit narrows in steps: the router's default, then the node's group, then the group of the
  // matched route. The middle one is what a 405 keeps.
  context.body_limit_ = impl_->default_body_limit;
  if (path.empty() || path.front() != '/') return context;
  std::vector<RawParam> raw;
  const Node* node = match_node(impl_->root, path.substr(1), raw);
  if (!node) return context;
  context.node_ = node;
  context.template_ = node->tmpl;
  if (node->group && node->group->own_body_limit()) context.body_limit_ = *node->group->own_body_limit();
  const Route* route = node->find(method);
  if (!route && method == Method::Head) route = node->find(Method::Get);
  if (!route) {
    context.outcome_ = RouteContext::Outcome::MethodNotAllowed;
    return context;
  }
  context.route_ = route;
  context.body_use_ = route->target.body_use;
  if (route->group->own_body_limit()) context.body_limit_ = *route->group->own_body_limit();
  context.params_.reserve(raw.size());
  for (const auto& p : raw) {
    // Decoding comes after splitting, so "a%2Fb" is one segment and its parameter reads "a/b".
    // Literal segments are compared undecoded. A bad escape or invalid UTF-8 gives BadPath with no
    // parameters.
    auto decoded = common::text::percent_decode_strict(p.value);
    if (!decoded || !common::text::is_valid_utf8(*decoded)) {
      context.outcome_ = RouteContext::Outcome::BadPath;
      context.params_.clear();
      return context;
    }
    context.params_.emplace_back(*p.name, std::move(*decoded));
  }
  context.outcome_ = RouteContext::Outcome::Matched;
  return context;
}

// `context` must come from this router's match, since Next casts its pointers back to Node and
// Route. It and `request` must live until the awaitable has finished.
asio::awaitable<Response> Router::handle(Request& request, RouteContext& context) const {
  context.router_ = impl_.get();
  context.request_ = &request;
  return Next(&context, Next::Stage::Global, impl_->global_layers.size())(request);
}

asio::awaitable<Response> Router::handle(Request& request) const {
  RouteContext context = match(request.method, request.path);
  // Awaited here rather than returned, because `context` is a local that the chain points to until
  // the reply is ready.
  co_return co_await handle(request, context);
}

namespace detail {

common::ApiError invalid_body(const RouteContext& context, const common::record::ReadError& error) {
  logger()->debug("request body refused route={} error={}", context.route_template(), error.message);
  return invalid_body_error(error);
}

// `error` must not be null. Rethrowing is how its type and message are reached; they go to the
// log, while the client gets a fixed text.
Response handler_failed(const RouteContext& context, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger()->error("request handler failed route={} error={}", context.route_template(), e.what());
  } catch (...) {
    logger()->error("request handler failed route={} error=unknown exception", context.route_template());
  }
  return error_reply(common::ApiError::Internal("request handler failed"));
}

Response success_reply() { return json_reply(200, R"({"success":true})"); }

}  // namespace detail

Response accept_websocket(const Request& request, WebSocketHandler handler) {
  if (!request.websocket_upgrade) return Response::text(400, "Expected a WebSocket upgrade request");
  Response response = Response::empty(101);
  // Without a handler the 101 has no `upgrade`, and the caller must attach one: the server turns a
  // 101 that lacks it into an error reply.
  if (handler) response.upgrade = std::make_shared<const WebSocketHandler>(std::move(handler));
  return response;
}

}  // namespace mirbex::http
