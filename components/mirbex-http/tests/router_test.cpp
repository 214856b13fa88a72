/*
 * Drives the router in-process, with no socket: `run` builds a Request by hand, awaits
 * `Router::handle`, and each test compares the Response with a table of expected rows. Most
 * untyped routes use `describe`, which echoes the matched template and parameters, so a reply body
 * tells which route won. The typed handlers share one `Shelf` through a `shared_ptr` given to
 * `router.group(shelf)` and hold its mutex while they touch the items. Rows of the envelope test
 * run in order and build on each other's changes to that shelf. Which handler signatures are
 * accepted is checked with `static_assert`, so a regression there stops the build.
 */
#include "mirbex/http/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;
using mirbex::common::ApiError;
using mirbex::common::async::Runtime;

namespace shelf {
// The payload of the typed handlers. The replies are compared as exact text, so the field order
// matters: `id` comes first, as in `{"id":"pen","count":5}`.
struct Item {
  std::string id;
  std::uint32_t count = 0;
};
MIRBEX_RECORD_DECL(Item);
MIRBEX_RECORD(Item, MIRBEX_FIELD(id), MIRBEX_FIELD(count));

// The JSON body of the PUT and POST routes. The envelope test sends it both as an object,
// `{"count":2}`, and as an array of the fields by position, `[3]`.
struct AddItem {
  std::uint32_t count = 0;
};
MIRBEX_RECORD_DECL(AddItem);
MIRBEX_RECORD(AddItem, MIRBEX_FIELD(count));
}  // namespace shelf

namespace {

using shelf::AddItem;
using shelf::Item;

// Answers "<template> <name>=<value>..." so a test sees what matched.
asio::awaitable<Response> describe(Request&, RouteContext& context) {
  // The template goes first, so two routes that match the same path still give different text.
  // Values are printed decoded: `a%20b%2Fc` shows up as `id=a b/c`.
  std::string text(context.route_template());
  for (const auto& [name, value] : context.params()) {
    text += ' ';
    text += name;
    text += '=';
    text += value;
  }
  co_return Response::text(200, std::move(text));
}

// Builds the request from a target and awaits the router's answer. The strings are taken by value
// because a coroutine keeps its parameters in its frame, while the router is held by reference and
// must outlive the await.
asio::awaitable<Response> run(const Router& router, Method method, std::string target,
                              std::string json_body = {}) {
  Request request;
  request.method = method;
  request.target = target;
  // For `/health?verbose=1` the mark is at index 7, which gives the path `/health` and the query
  // `verbose=1`. Without a mark, `npos` makes `substr` take the whole target and the query stays
  // empty.
  const auto q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  // An empty body also means no content type, so the rows without a body look like plain requests.
  if (!json_body.empty()) {
    request.headers.add("content-type", "application/json");
    request.body = std::move(json_body);
  }
  // The request lives in this frame and the router takes it by reference. Awaiting here, rather
  // than handing back the router's awaitable, keeps it alive until the response is ready.
  co_return co_await router.handle(request);
}

// The state of the typed routes below: a module's router state, shared by
// every handler of its group.
struct Shelf {
  // Guards `items`. No handler suspends while it holds this lock, so it is released on the thread
  // that took it and cannot stall another coroutine across an await.
  std::mutex mutex;
  // Ordered by id, which the replies of `list_items` and `first_item` depend on: `ink` comes
  // before `pen` whatever the order of insertion.
  std::map<std::string, std::uint32_t> items;
};
using ShelfState = std::shared_ptr<Shelf>;

// Takes the state by value: a copy of the shared handle.
asio::awaitable<Result<Item>> get_item(ShelfState shelf, RouteContext& ctx) {
  const std::string& id = ctx.param("id");
  std::lock_guard lock(shelf->mutex);
  const auto it = shelf->items.find(id);
  if (it == shelf->items.end()) co_return std::unexpected(ApiError::NotFound("Item " + id + " not found"));
  co_return Item{id, it->second};
}

// Takes the state by const reference: the router keeps it alive.
asio::awaitable<Result<Item>> put_item(const ShelfState& shelf, RouteContext& ctx, AddItem body) {
  std::lock_guard lock(shelf->mutex);
  // `operator[]` starts an unknown id at zero, so a PUT creates or adds: `pen` with 2 and then 3
  // gives 5, and a new `ink` with 1 gives 1.
  auto& count = shelf->items[ctx.param("id")];
  count += body.count;
  co_return Item{ctx.param("id"), count};
}

// A new item: 201 with the item, 409 when it is on the shelf already.
asio::awaitable<Result<Created<Item>>> add_item(ShelfState shelf, RouteContext& ctx, AddItem body) {
  std::lock_guard lock(shelf->mutex);
  const std::string& id = ctx.param("id");
  // `emplace` does the check and the insertion in one lookup and leaves an existing entry as it
  // was, so a second POST of `cup` gets 409 and the stored count stays 4.
  if (!shelf->items.emplace(id, body.count).second)
    co_return std::unexpected(ApiError::Conflict("Item " + id + " exists"));
  co_return Created<Item>{{id, body.count}};
}

// Success has no payload, so the envelope is `{"success":true}` with no `data` member.
asio::awaitable<Result<>> remove_item(ShelfState shelf, RouteContext& ctx) {
  std::lock_guard lock(shelf->mutex);
  // `erase` by key returns how many entries went, 0 or 1 for a map. Deleting `pen` twice therefore
  // gives 200 and then 404.
  if (shelf->items.erase(ctx.param("id")) == 0) co_return std::unexpected(ApiError::NotFound("no such item"));
  co_return Result<>();
}

// An empty shelf is a success with `"data":[]`, not an error.
asio::awaitable<Result<std::vector<Item>>> list_items(ShelfState shelf, RouteContext&) {
  std::vector<Item> out;
  std::lock_guard lock(shelf->mutex);
  for (const auto& [id, count] : shelf->items) out.push_back({id, count});
  co_return out;
}

// `Bare` sends the record without the envelope: `{"id":"ink","count":1}` rather than the same
// object under `data`.
asio::awaitable<Result<Bare<Item>>> first_item(ShelfState shelf, RouteContext&) {
  std::lock_guard lock(shelf->mutex);
  // The message names a path on purpose: the test expects the generic internal error text in the
  // reply, so this detail must not reach the client.
  if (shelf->items.empty()) co_return std::unexpected(ApiError::Internal("the shelf at /var/shelf is empty"));
  co_return Bare<Item>{{shelf->items.begin()->first, shelf->items.begin()->second}};
}

// A typed handler may build the whole response itself. Its status 202, plain text and extra header
// are expected to pass through with no envelope around them.
asio::awaitable<Result<Response>> count_reply(ShelfState shelf, RouteContext&) {
  std::lock_guard lock(shelf->mutex);
  Response response = Response::text(202, std::to_string(shelf->items.size()));
  response.headers.add("x-shelf", "counted");
  co_return response;
}

// The raw form inside a group with state. It has no use for the state, but the parameter has to be
// there for the signature to fit the group.
asio::awaitable<Response> raw_size(ShelfState, Request& request, RouteContext&) {
  co_return Response::text(200, std::to_string(request.body.size()));
}

}  // namespace

TEST(Router, MatchesTemplatesAndTellsNotFoundFromMethodNotAllowed) {
  Router router;
  // Some templates overlap on purpose. `{id}` is registered before `search`, yet the literal must
  // win, so the order of registration does not decide. `/api/a/{x}/c` and `/api/a/b/d` make the
  // matcher go back from a literal to a parameter.
  router.get("/", describe)
      .get("/health", describe)
      .get("/api/conversations/{id}", describe)
      .get("/api/conversations/search", describe)
      .get("/api/conversations/{id}/messages", describe)
      .post("/api/conversations/{id}/messages", describe)
      .get("/api/a/{x}/c", describe)
      .get("/api/a/b/d", describe)
      .get("/assets/{*path}", describe)
      .get("/files/", describe);

  // The expected body is the text of `describe` for a match. Plain 404 and 405 rows expect an
  // empty body, as this router has no error envelope layer.
  struct Case {
    Method method;
    std::string target;
    int status;
    std::string body;
  };
  // Segments are split before they are decoded: `a%20b%2Fc` stays one segment and its `%2F`
  // becomes a slash inside the value. `%FF` decodes to a byte that is not valid UTF-8 and `%zz` is
  // not hex, so both give 400. Neither a parameter nor a catch-all matches an empty segment, and a
  // trailing slash is significant both ways.
  const std::vector<Case> cases = {
      {Method::Get, "/", 200, "/"},
      {Method::Get, "/health", 200, "/health"},
      {Method::Get, "/health?verbose=1", 200, "/health"},
      {Method::Head, "/health", 200, "/health"},
      {Method::Get, "/healthz", 404, ""},
      {Method::Get, "/health/", 404, ""},
      {Method::Post, "/health", 405, ""},
      {Method::Get, "/api/conversations/c-1", 200, "/api/conversations/{id} id=c-1"},
      {Method::Get, "/api/conversations/search", 200, "/api/conversations/search"},
      {Method::Get, "/api/conversations/a%20b%2Fc", 200, "/api/conversations/{id} id=a b/c"},
      {Method::Get, "/api/conversations/%C3%A9t%C3%A9", 200, "/api/conversations/{id} id=\xC3\xA9t\xC3\xA9"},
      {Method::Get, "/api/conversations/%FF", 400, "Invalid URL"},
      {Method::Get, "/api/conversations/%zz", 400, "Invalid URL"},
      {Method::Get, "/api/conversations/", 404, ""},
      {Method::Get, "/api/conversations/7/messages", 200, "/api/conversations/{id}/messages id=7"},
      {Method::Post, "/api/conversations/7/messages", 200, "/api/conversations/{id}/messages id=7"},
      {Method::Delete, "/api/conversations/7/messages", 405, ""},
      // A literal segment that leads nowhere gives way to a parameter.
      {Method::Get, "/api/a/b/c", 200, "/api/a/{x}/c x=b"},
      {Method::Get, "/api/a/b/d", 200, "/api/a/b/d"},
      {Method::Get, "/assets/logos/x.png", 200, "/assets/{*path} path=logos/x.png"},
      {Method::Get, "/assets/", 404, ""},
      {Method::Get, "/files/", 200, "/files/"},
      {Method::Get, "/files", 404, ""},
      {Method::Get, "*", 404, ""},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    Response response = rt.block_on(run(router, c.method, c.target));
    EXPECT_EQ(response.status, c.status) << to_string(c.method) << " " << c.target;
    EXPECT_EQ(response.body, c.body) << to_string(c.method) << " " << c.target;
  }
  // HEAD is listed although no route was registered for it, since a GET route answers HEAD too.
  // `value_or` turns a missing header into a failed comparison instead of an access to an empty
  // optional.
  Response not_allowed = rt.block_on(run(router, Method::Delete, "/api/conversations/7/messages"));
  EXPECT_EQ(not_allowed.headers.get("allow").value_or(""), "GET,HEAD,POST");
}

// The layer added last is the outermost, in a group as in the router. Router layers wrap every
// outcome, even a 404, while group layers run just for paths that belong to the group.
TEST(Router, LayersRunInOrderAndRouteLayersOnlyForTheirGroupsPaths) {
  std::vector<std::string> trace;
  // `name` is captured by copy because the parameter is gone once the layer is returned; `trace`
  // is declared before the router and outlives it. A coroutine lambda reads its captures from the
  // closure, so the closure has to live until the coroutine ends.
  auto tracing = [&trace](std::string name) -> Layer {
    return [&trace, name](Request& request, Next next) -> asio::awaitable<Response> {
      trace.push_back(name + ">");
      // What is pushed before this await runs on the way in and what follows runs on the way out,
      // which is why the expected traces are mirrored around the handler.
      Response response = co_await next(request);
      trace.push_back("<" + name);
      co_return response;
    };
  };
  auto handler = [&trace](Request&, RouteContext&) -> asio::awaitable<Response> {
    trace.push_back("handler");
    co_return Response::empty(204);
  };
  Router router;
  router.group().layer(tracing("g1")).layer(tracing("g2")).get("/api/x", handler);
  router.get("/open", handler);
  // Added after the routes, and still expected to wrap them: router layers do not depend on being
  // set first.
  router.layer(tracing("inner")).layer(tracing("outer"));

  Runtime rt(2);
  struct Case {
    Method method;
    std::string path;
    int status;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {Method::Get,
       "/api/x",
       204,
       {"outer>", "inner>", "g2>", "g1>", "handler", "<g1", "<g2", "<inner", "<outer"}},
      // The route layers of the group see a wrong method on its path.
      {Method::Post, "/api/x", 405, {"outer>", "inner>", "g2>", "g1>", "<g1", "<g2", "<inner", "<outer"}},
      {Method::Get, "/nowhere", 404, {"outer>", "inner>", "<inner", "<outer"}},
      {Method::Get, "/open", 204, {"outer>", "inner>", "handler", "<inner", "<outer"}},
  };
  for (const auto& c : cases) {
    // All cases write to the same vector, so without this each trace would start with the entries
    // of the rows before it.
    trace.clear();
    EXPECT_EQ(rt.block_on(run(router, c.method, c.path)).status, c.status) << c.path;
    EXPECT_EQ(trace, c.trace) << c.path;
  }
}

TEST(Router, LayerCanAnswerWithoutCallingTheRest) {
  bool reached = false;
  Router router;
  // The layer answers 401 and drops its `Next`. The flag in the handler proves that the rest of
  // the chain did not run, which the status alone would not.
  router.group()
      .layer([](Request&, Next) -> asio::awaitable<Response> { co_return Response::empty(401); })
      .get("/secret", [&reached](Request&, RouteContext&) -> asio::awaitable<Response> {
        reached = true;
        co_return Response::empty(200);
      });
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(run(router, Method::Get, "/secret")).status, 401);
  EXPECT_FALSE(reached);
}

// Asks for a name that is missing from the `/items/{id}` template it is registered under, a
// mistake that shows up when the request runs and not while the router is built.
asio::awaitable<Result<Item>> wrong_parameter_name(RouteContext& ctx) {
  co_return Item{ctx.param("item_id"), 1};
}

asio::awaitable<Result<>> typed_throw(RouteContext&) {
  throw std::runtime_error("secret typed detail");
  // Unreachable, but the `co_return` is what makes this function a coroutine. Without it the
  // exception would leave the call itself, before there was an awaitable to await.
  co_return Result<>();
}

// The exception text belongs in the log and must stay out of the reply. The log names the route's
// template, `/items/{id}`, and not the requested `/items/7`.
TEST(Router, HandlerFailuresBecomeALogged500) {
  Router router;
  router.get("/boom", [](Request&, RouteContext&) -> asio::awaitable<Response> {
    throw std::runtime_error("secret internal detail");
    co_return Response::empty(200);
  });
  router.get("/typed/boom", typed_throw);
  router.get("/items/{id}", wrong_parameter_name);

  struct Case {
    std::string target;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/boom", "route=/boom error=secret internal detail"},
      {"/typed/boom", "route=/typed/boom error=secret typed detail"},
      // A name the template does not have is caught, never read out of bounds.
      {"/items/7", "route=/items/{id} error=route /items/{id} has no parameter item_id"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    // A new capture for each row, so a line logged for an earlier route cannot satisfy the check.
    mirbex::http::testing::LogCapture log;
    Response response = rt.block_on(run(router, Method::Get, c.target));
    EXPECT_EQ(response.status, 500) << c.target;
    // This router has no error envelope layer, so the JSON body has to come from the router's own
    // handling of the failure.
    EXPECT_EQ(response.body, R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})")
        << c.target;
    EXPECT_NE(log.text().find("error request handler failed " + c.logged), std::string::npos) << log.text();
  }
}

// The rows form one story on a shared shelf: `pen` goes to 2 and then 5, `ink` joins with 1, `pen`
// is deleted, and `cup` is added with 4 and then refused. Moving or adding a row changes what
// later rows must expect.
TEST(Router, TypedHandlersAnswerTheirPayloadInTheEnvelope) {
  auto shelf = std::make_shared<Shelf>();
  Router router;
  // `/items/first` and `/items/count` also fit `/items/{id}`; the literal segment wins, so those
  // two words cannot be fetched as ids through GET.
  router.group(shelf)
      .get("/items", list_items)
      .get("/items/first", first_item)
      .get("/items/count", count_reply)
      .get("/items/{id}", get_item)
      .put("/items/{id}", put_item)
      .post("/items/{id}", add_item)
      .del("/items/{id}", remove_item);
  router.layer(error_envelope_layer());

  struct Case {
    Method method;
    std::string target;
    std::string body;  // sent as JSON when not empty
    int status;
    std::string reply;
  };
  const std::string internal =
      R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})";
  const std::vector<Case> cases = {
      {Method::Get, "/items", "", 200, R"({"success":true,"data":[]})"},
      {Method::Get, "/items/first", "", 500, internal},
      {Method::Get, "/items/pen", "", 404,
       R"({"success":false,"error":"Item pen not found","code":"NOT_FOUND"})"},
      {Method::Put, "/items/pen", R"({"count":2})", 200, R"({"success":true,"data":{"id":"pen","count":2}})"},
      {Method::Put, "/items/pen", R"([3])", 200, R"({"success":true,"data":{"id":"pen","count":5}})"},
      {Method::Put, "/items/ink", R"({"count":1})", 200, R"({"success":true,"data":{"id":"ink","count":1}})"},
      {Method::Get, "/items/pen", "", 200, R"({"success":true,"data":{"id":"pen","count":5}})"},
      {Method::Get, "/items/first", "", 200, R"({"id":"ink","count":1})"},
      {Method::Get, "/items", "", 200,
       R"({"success":true,"data":[{"id":"ink","count":1},{"id":"pen","count":5}]})"},
      {Method::Get, "/items/count", "", 202, "2"},
      {Method::Delete, "/items/pen", "", 200, R"({"success":true})"},
      {Method::Delete, "/items/pen", "", 404,
       R"({"success":false,"error":"no such item","code":"NOT_FOUND"})"},
      {Method::Get, "/items", "", 200, R"({"success":true,"data":[{"id":"ink","count":1}]})"},
      {Method::Post, "/items/cup", R"({"count":4})", 201,
       R"({"success":true,"data":{"id":"cup","count":4}})"},
      {Method::Post, "/items/cup", R"({"count":4})", 409,
       R"({"success":false,"error":"Item cup exists","code":"CONFLICT"})"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    const std::string what = std::string(to_string(c.method)) + " " + c.target + " " + c.body;
    Response response = rt.block_on(run(router, c.method, c.target, c.body));
    EXPECT_EQ(response.status, c.status) << what;
    EXPECT_EQ(response.body, c.reply) << what;
    // `count_reply` is the one handler here that answers plain text; all the other rows, errors
    // included, must be JSON.
    const bool plain = c.target == "/items/count";
    EXPECT_EQ(response.headers.get("content-type").value_or(""),
              plain ? "text/plain; charset=utf-8" : "application/json")
        << what;
  }
  EXPECT_EQ(rt.block_on(run(router, Method::Get, "/items/count")).headers.get("x-shelf").value_or(""),
            "counted");
  // The group keeps one copy of the state; the handlers shared it.
  EXPECT_EQ(shelf->items.size(), 2u);
}

// A body that does not fit the record is answered by the router before the handler starts. The
// client learns the field and the accepted range, and the log gets the details.
TEST(Router, RefusedBodyIsLoggedWithTheRouteAndNeverReachesTheHandler) {
  auto shelf = std::make_shared<Shelf>();
  Router router;
  router.group(shelf).put("/items/{id}", put_item);
  Runtime rt(2);
  mirbex::http::testing::LogCapture log;
  Response response = rt.block_on(run(router, Method::Put, "/items/pen", R"({"count":"many"})"));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body,
            R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST",)"
            R"("details":{"expected":"a whole number from 0 to 4294967295","field":"count"}})");
  // `put_item` creates the entry as soon as it looks the id up, so an empty map proves that it was
  // not entered.
  EXPECT_TRUE(shelf->items.empty());
  EXPECT_NE(log.text().find("debug request body refused route=/items/{id} error="), std::string::npos)
      << log.text();
  // The refused value is expected in the log, while the exact reply text above does not repeat it.
  EXPECT_NE(log.text().find("many"), std::string::npos) << log.text();
}

// `match` finds the route without running it, so how the body is used and how large it may be are
// known before anything reads the body.
TEST(Router, BodyUseAndLimitFollowTheRouteAndItsGroup) {
  auto shelf = std::make_shared<Shelf>();
  Router router;
  // Applies where no group sets its own limit, and to paths that match no route. The 405 row still
  // gets 5000, because its path belongs to the group.
  router.default_body_limit(100);
  router.group(shelf)
      .body_limit(5000)
      .get("/items/{id}", get_item)
      .put("/items/{id}", put_item)
      .post("/upload", raw_size);
  router.post("/small", describe);
  router.post("/lambda", [&shelf](Request&, RouteContext&) -> asio::awaitable<Response> {
    co_return Response::empty(shelf->items.empty() ? 204 : 200);
  });

  struct Case {
    Method method;
    std::string path;
    BodyUse use;
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {Method::Get, "/items/a", BodyUse::None, 5000},   // typed, no body
      {Method::Put, "/items/a", BodyUse::Json, 5000},   // typed, body record
      {Method::Post, "/upload", BodyUse::Raw, 5000},    // raw form with state
      {Method::Post, "/small", BodyUse::Raw, 100},      // raw form without state
      {Method::Post, "/lambda", BodyUse::Raw, 100},     // untyped callable
      {Method::Post, "/items/a", BodyUse::None, 5000},  // 405: nothing reads the body
      {Method::Post, "/missing", BodyUse::None, 100},   // 404
  };
  for (const auto& c : cases) {
    const RouteContext context = router.match(c.method, c.path);
    EXPECT_EQ(context.body_use(), c.use) << c.path;
    EXPECT_EQ(context.body_limit(), c.limit) << c.path;
  }
}

// Every route's query is held to the reader's default bounds before the
// route runs, whatever names it has; a group may declare its own length.
TEST(Router, EveryQueryParameterIsBoundedBeforeTheRouteRuns) {
  auto shelf = std::make_shared<Shelf>();
  // Put there up front so that an accepted query ends in a 200 from `get_item` and not in a 404.
  shelf->items["pen"] = 5;
  Router router;
  router.group(shelf).get("/items/{id}", get_item);
  // A second group over the same state, with its own limit. `abcd` has 4 characters and passes,
  // `abcde` has 5 and is refused; the group above keeps the default bounds.
  router.group(shelf).query_limit(4).get("/short/{id}", get_item);
  router.post("/raw", describe);
  struct Case {
    Method method;
    std::string target;
    int status;
    std::string field;  // of the refusal
  };
  std::string many;
  // Gives `p0&p1&...&p256`: 257 different names without values. The refusal names `query` as its
  // field, since no single parameter is at fault.
  for (int i = 0; i < 257; ++i) many += (i == 0 ? "p" : "&p") + std::to_string(i);
  const std::vector<Case> cases = {
      {Method::Get, "/items/pen?x=1&y", 200, ""},
      {Method::Get, "/items/pen?x=a%00", 400, "x"},
      {Method::Get, "/items/pen?" + many, 400, "query"},
      {Method::Get, "/items/pen?x=" + std::string(16385, 'a'), 400, "x"},
      {Method::Post, "/raw?x=%00", 400, "x"},  // a route that reads its request itself
      {Method::Get, "/short/pen?x=abcd", 200, ""},
      {Method::Get, "/short/pen?x=abcde", 400, "x"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    Response response = rt.block_on(run(router, c.method, c.target));
    // Cut short because one target carries a value of 16385 characters, which would swamp the
    // failure message.
    EXPECT_EQ(response.status, c.status) << c.target.substr(0, 60);
    if (c.field.empty()) continue;
    const auto body = mirbex::common::json::parse(response.body).value_or(mirbex::Json());
    EXPECT_EQ(body.value("details", mirbex::Json::object()).value("field", std::string()), c.field)
        << response.body;
    // A refusal must not echo the offending value: the longest one sent is far larger than this
    // bound.
    EXPECT_LT(response.body.size(), 300U);
  }
}

// What the router accepts as a handler is decided at compile time.
namespace forms {
using detail::NoState;
using detail::RouteFunction;
// The functions up to `other_state` are declared without a body. `decltype` needs just their
// types, and nothing here calls them.
asio::awaitable<Result<Item>> no_state(RouteContext&);
asio::awaitable<Result<Item>> with_body(RouteContext&, AddItem);
asio::awaitable<Result<Item>> body_by_reference(RouteContext&, const AddItem&);
asio::awaitable<Response> untyped_reply(RouteContext&);
asio::awaitable<Item> no_result(RouteContext&);
asio::awaitable<Result<Item>> other_state(std::shared_ptr<int>, RouteContext&);
int capture = 0;
// The capture gives this closure state of its own, and that is what gets it refused.
// `capture_free` is also a lambda and is accepted, so being a lambda is not the reason.
auto capturing = [c = &capture](RouteContext&) -> asio::awaitable<Result<>> { co_return Result<>(); };
auto capture_free = [](ShelfState, RouteContext&) -> asio::awaitable<Result<>> { co_return Result<>(); };

// The accepted shapes take the group's state first when there is one, then the context, with an
// optional body record by value, or the request before the context in the raw form.
static_assert(RouteFunction<decltype(no_state), NoState>);
static_assert(RouteFunction<decltype(with_body), NoState>);
static_assert(RouteFunction<decltype(describe), NoState>);
static_assert(RouteFunction<decltype(get_item), ShelfState>);
static_assert(RouteFunction<decltype(put_item), ShelfState>);
static_assert(RouteFunction<decltype(raw_size), ShelfState>);
static_assert(RouteFunction<decltype(capture_free), ShelfState>);
static_assert(!RouteFunction<decltype(get_item), NoState>);     // a state the group lacks
static_assert(!RouteFunction<decltype(no_state), ShelfState>);  // the group's state not taken
static_assert(!RouteFunction<decltype(other_state), ShelfState>);
static_assert(!RouteFunction<decltype(body_by_reference), NoState>);
// A plain `Response` is accepted from `describe`, which takes the request, but not from a form
// without it: there the reply has to be wrapped in a `Result`.
static_assert(!RouteFunction<decltype(untyped_reply), NoState>);
static_assert(!RouteFunction<decltype(no_result), NoState>);
static_assert(!RouteFunction<decltype(capturing), NoState>);
}  // namespace forms

TEST(Router, BadTemplatesAndDuplicatesAreRefusedWhileBuilding) {
  // In order: no leading slash, a brace left open, an empty name, a parameter that does not fill
  // its segment, a catch-all that is not last, and a catch-all without a name.
  const std::vector<std::string> bad = {"no-slash", "/a/{", "/a/{}", "/a/x{id}", "/a/{*rest}/more", "/a/{*}"};
  for (const auto& path : bad) {
    // A fresh router for each template, so a refusal cannot be due to an earlier registration.
    Router router;
    EXPECT_THROW(router.get(path, describe), std::logic_error) << path;
  }
  Router router;
  router.get("/a/{id}", describe);
  EXPECT_THROW(router.get("/a/{id}", describe), std::logic_error);
  // One position takes one parameter name, even when the templates differ in length: `{id}`
  // already holds this segment, so `{other}` conflicts.
  EXPECT_THROW(router.get("/a/{other}/x", describe), std::logic_error);
  // The same template with another method is not a duplicate.
  EXPECT_NO_THROW(router.post("/a/{id}", describe));
}
