#pragma once
// The list step of every contribution kind: each declaration through its
// resolver, in order; a failure is reported to `dropped` and left out.

#include <vector>

namespace mirbex::extension::detail {

template <class D, class Resolve, class Dropped>
auto resolve_each(const std::vector<D>& declared, Resolve&& resolve, Dropped&& dropped) {
  using R = typename decltype(resolve(declared.front()))::value_type;
  std::vector<R> out;
  for (const auto& item : declared) {
    auto resolved = resolve(item);
    if (!resolved) {
      if constexpr (requires { resolved.error(); }) {
        dropped(item, resolved.error());
      } else {
        dropped(item);
      }
      continue;
    }
    out.push_back(std::move(*resolved));
  }
  return out;
}

}  // namespace mirbex::extension::detail
