#pragma once
// One page of a longer list.

#include <cstdint>
#include <string>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::common {

template <class T>
struct PaginatedResult {
  std::vector<T> items;
  std::uint64_t total = 0;  // number of items in the whole list
  bool has_more = false;    // whether items follow this page

  bool operator==(const PaginatedResult&) const = default;
};

}  // namespace mirbex::common

namespace mirbex::common::record {

// Written as {"items":[...],"total":N,"has_more":b}.
template <class T>
struct FieldCodec<PaginatedResult<T>> {
  static void write_text(std::string& out, const PaginatedResult<T>& page) {
    out.append("{\"items\":");
    FieldCodec<std::vector<T>>::write_text(out, page.items);
    out.append(",\"total\":");
    json::write_uint(out, page.total);
    out.append(page.has_more ? ",\"has_more\":true}" : ",\"has_more\":false}");
  }
  static Json write_json(const PaginatedResult<T>& page) {
    Json obj = Json::object();
    obj["items"] = FieldCodec<std::vector<T>>::write_json(page.items);
    obj["total"] = page.total;
    obj["has_more"] = page.has_more;
    return obj;
  }
  static bool is_none(const PaginatedResult<T>&) { return false; }
  static bool is_empty(const PaginatedResult<T>&) { return false; }
};

}  // namespace mirbex::common::record
