/*
 * Adapts a handler function of a known signature to the type-erased RouteTarget and back. At
 * registration target() stores the function, the state pointer and the matching invoke() in a
 * RouteTarget, and notes how the body is used. For a request, invoke() decodes a JSON body if the
 * handler takes one, awaits the handler through call() and turns its result into a Response.
 * Errors returned as values become error replies, while exceptions end in handler_failed().
 */
#pragma once
// The call adapter of typed handlers (see router.hpp for the contract). Files
// that register typed routes include this header: it brings the record reader
// and writer, ApiError and the reply helpers.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include "mirbex/api_types/response.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::http::detail {

// The body refused by the record reader: 400, the reader's text logged.
common::ApiError invalid_body(const RouteContext& context, const common::record::ReadError& error);
// An exception that left a handler: logged, 500.
Response handler_failed(const RouteContext& context, std::exception_ptr error);
// {"success":true}
Response success_reply();

template <class T>
inline constexpr bool kIsBare = false;
template <class T>
inline constexpr bool kIsBare<Bare<T>> = true;
template <class T>
inline constexpr bool kIsCreated = false;
template <class T>
inline constexpr bool kIsCreated<Created<T>> = true;

// Fails in two ways: an error from json_body() is passed on unchanged, while one from the record
// reader goes through invalid_body().
template <class B>
std::expected<B, common::ApiError> read_body(const Request& request, const RouteContext& context) {
  auto text = json_body(request);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = common::record::read_input_text<B>(*text);
  if (!value) return std::unexpected(invalid_body(context, value.error()));
  return std::move(*value);
}

// The payload type picks the reply at compile time: Created<T> gives 201 with the T inside an
// ApiResponse, Bare<T> gives 200 with the T written alone, and a plain T is wrapped with
// api_reply's default status.
template <class P>
Response to_reply(Result<P>&& result) {
  if (!result) return error_reply(result.error());
  if constexpr (std::is_void_v<P>) {
    return success_reply();
  } else if constexpr (std::is_same_v<P, Response>) {
    return std::move(*result);
  } else if constexpr (kIsBare<P>) {
    return json_reply(200, common::record::write_text(result->value));
  } else if constexpr (kIsCreated<P>) {
    using Payload = decltype(result->value);
    return api_reply(api_types::ApiResponse<Payload>::ok(std::move(result->value)), 201);
  } else {
    return api_reply(api_types::ApiResponse<P>::ok(std::move(*result)));
  }
}

template <class S, class Fn>
struct Typed {
  using Traits = detail::Shape<S, Fn>;

  static RouteTarget target(Fn function, const S* state) {
    RouteTarget target;
    target.invoke = &invoke;
    // Casting a function pointer to another type and back is well defined, but calling it before
    // the cast back is not; call() restores Fn first.
    target.function = reinterpret_cast<void (*)()>(function);
    // Kept as a raw pointer without ownership, so the state must outlive every call made through
    // this target.
    target.state = state;
    if constexpr (Traits::form == Form::JsonBody) {
      target.body_use = BodyUse::Json;
      target.body_sample = &common::record::detail::sample_erased<typename Traits::Body>;
    } else if constexpr (Traits::form == Form::RawBody) {
      target.body_use = BodyUse::Raw;
    }
    return target;
  }

  // The handler's awaitable for the request (the state first when the group
  // has one).
  template <class... A>
  static auto call(const RouteTarget& target, A&&... args) {
    const auto function = reinterpret_cast<Fn>(target.function);
    if constexpr (std::is_same_v<S, NoState>) {
      return function(std::forward<A>(args)...);
    } else {
      return function(*static_cast<const S*>(target.state), std::forward<A>(args)...);
    }
  }

  static boost::asio::awaitable<Response> invoke(const RouteTarget& target, Request& request,
                                                 RouteContext& context) {
    std::exception_ptr failure;
    try {
      if constexpr (Traits::form == Form::RawBody) {
        // A raw-body handler's Response goes out as it is, without to_reply().
        co_return co_await call(target, request, context);
      } else if constexpr (Traits::form == Form::JsonBody) {
        // Decoding runs inside the try, so an exception here also ends in handler_failed(); a
        // refused body never reaches the handler.
        auto body = read_body<typename Traits::Body>(request, context);
        if (!body) co_return error_reply(body.error());
        co_return to_reply(co_await call(target, context, std::move(*body)));
      } else {
        co_return to_reply(co_await call(target, context));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached only after a catch, since every branch of the try returns; failure is therefore set.
    co_return handler_failed(context, failure);
  }
};

}  // namespace mirbex::http::detail
