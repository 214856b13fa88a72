#pragma once
// A service result as a route's result: the value, or the error as its HTTP error.

#include <expected>
#include <type_traits>
#include <utility>

#include "mirbex/assistant/error.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::assistant::detail {

template <class T>
http::Result<T> to_result(AssistantResult<T> result) {
  if (!result) return std::unexpected(result.error().to_api_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace mirbex::assistant::detail
