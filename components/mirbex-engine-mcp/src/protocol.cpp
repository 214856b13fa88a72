/*
 * Turns JSON-RPC requests into text and JSON answers into typed records. Each public reader runs
 * its body inside read_guarded, so a ReadFault thrown at any depth, by RecordView or by a helper
 * for a nested record, comes back as the error string of the std::expected. RecordView addresses
 * members by their position in a list of names, so the index numbers in a reader have meaning only
 * beside the list given a few lines above them. read_response parses text and then shares
 * read_response_value with callers that already hold a JSON value.
 */
#include "mirbex/engine_mcp/protocol.hpp"

#include <stdexcept>

namespace mirbex::engine_mcp {

namespace {

// A fault met while reading a record; caught at the reader's entry.
struct ReadFault {
  std::string message;
};

// The members of one record, given as an object or as an array of its
// members in table order.
class RecordView {
 public:
  // `required_in_array` sets the least length of the array form only; an object's missing members
  // show up later, when they are asked for. With four names and a minimum of 4, a three-element
  // array fails here with "invalid length 3, expected 4 elements". Elements beyond the names are
  // ignored.
  RecordView(const Json& value, std::initializer_list<const char*> names, std::size_t required_in_array)
      : value_(value), names_(names.begin(), names.end()) {
    if (value.is_array()) {
      if (value.size() < required_in_array) {
        throw ReadFault{"invalid length " + std::to_string(value.size()) + ", expected " +
                        std::to_string(names.size()) + " elements"};
      }
    } else if (!value.is_object()) {
      throw ReadFault{"invalid type: " + std::string(value.type_name()) + ", expected a map"};
    }
  }

  // The member, or null when absent or null.
  const Json* get(std::size_t index) const {
    // Absent and null are folded into one result here, so a reader that must tell them apart has
    // to use any() instead.
    const Json* found = nullptr;
    if (value_.is_array()) {
      if (index < value_.size()) found = &value_[index];
    } else {
      const auto it = value_.find(names_[index]);
      if (it != value_.end()) found = &*it;
    }
    return found == nullptr || found->is_null() ? nullptr : found;
  }
  const Json& required(std::size_t index) const {
    const Json* found = get(index);
    if (found == nullptr) throw ReadFault{"missing field `" + std::string(names_[index]) + "`"};
    return *found;
  }
  // A required member that may be null ("any JSON value").
  const Json& any(std::size_t index) const {
    // Does not go through get(), which would turn a null member into a missing one.
    if (value_.is_array()) {
      if (index < value_.size()) return value_[index];
    } else if (const auto it = value_.find(names_[index]); it != value_.end()) {
      return *it;
    }
    throw ReadFault{"missing field `" + std::string(names_[index]) + "`"};
  }
  std::string text(std::size_t index) const { return as_text(required(index), index); }
  std::optional<std::string> optional_text(std::size_t index) const {
    const Json* v = get(index);
    if (v == nullptr) return std::nullopt;
    return as_text(*v, index);
  }
  const Json& array(std::size_t index) const {
    const Json& v = required(index);
    if (!v.is_array()) throw wrong_type(v, index, "a sequence");
    return v;
  }
  // Returns the fault instead of throwing it, so that the `throw` stands at the call.
  ReadFault wrong_type(const Json& v, std::size_t index, const char* expected) const {
    return ReadFault{"invalid type: " + std::string(v.type_name()) + " for `" + names_[index] +
                     "`, expected " + expected};
  }

 private:
  std::string as_text(const Json& v, std::size_t index) const {
    if (!v.is_string()) throw wrong_type(v, index, "a string");
    return v.get<std::string>();
  }

  // Not a copy: the record must outlive the view, and the pointers and references handed out point
  // into it.
  const Json& value_;
  std::vector<const char*> names_;  // copied: the list given lives only as long as its expression
};

// T has to be named by the caller, as it cannot be deduced from the lambda. Only ReadFault becomes
// an error value; another exception, such as a failed allocation, passes through.
template <class T, class F>
std::expected<T, std::string> read_guarded(F&& read) {
  try {
    return read();
  } catch (const ReadFault& fault) {
    return std::unexpected(fault.message);
  }
}

// The schema may be null but not absent. As an array the tool needs all three elements, so a
// missing description is written as null there; an object may simply leave it out.
McpToolDef read_tool_def(const Json& value) {
  const RecordView r(value, {"name", "description", "inputSchema"}, 3);
  return McpToolDef{r.text(0), r.optional_text(1), r.any(2)};
}

// The "type" member selects which names are read next, so content has no array form, and the array
// minimums given to the views below never come into play.
McpContent read_content(const Json& value) {
  if (!value.is_object())
    throw ReadFault{"invalid type: " + std::string(value.type_name()) + ", expected a map"};
  const auto tag = value.find("type");
  if (tag == value.end()) throw ReadFault{"missing field `type`"};
  if (!tag->is_string()) throw ReadFault{"invalid type for `type`, expected a string"};
  const auto& kind = tag->get_ref<const std::string&>();
  if (kind == "text") {
    const RecordView r(value, {"text"}, 1);
    return McpTextContent{r.text(0)};
  }
  if (kind == "image") {
    const RecordView r(value, {"data", "mimeType"}, 2);
    return McpImageContent{r.text(0), r.text(1)};
  }
  if (kind == "resource") {
    const RecordView r(value, {"resource"}, 1);
    // The resource is kept as raw JSON, whatever its shape, null included.
    return McpResourceContent{r.any(0)};
  }
  throw ReadFault{"unknown variant `" + kind + "`, expected one of `text`, `image`, `resource`"};
}

}  // namespace

JsonRpcRequest JsonRpcRequest::make(std::uint64_t id, std::string method, std::optional<Json> params) {
  return JsonRpcRequest{id, std::move(method), std::move(params)};
}

// The absent id is what makes this a notification: to_text then leaves the member out altogether
// instead of writing null.
JsonRpcRequest JsonRpcRequest::notification(std::string method, std::optional<Json> params) {
  return JsonRpcRequest{std::nullopt, std::move(method), std::move(params)};
}

// Put together by hand, which fixes the order of the members: make(7, "ping", std::nullopt) gives
// {"jsonrpc":"2.0","id":7,"method":"ping"}. No line end is added; the stdio transport appends its
// own.
std::string JsonRpcRequest::to_text() const {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (id.has_value()) {
    out.append(",\"id\":");
    common::json::write_uint(out, *id);
  }
  out.append(",\"method\":");
  common::json::write_string(out, method);
  if (params.has_value()) {
    out.append(",\"params\":");
    common::json::write(out, *params);
  }
  out.push_back('}');
  return out;
}

std::expected<JsonRpcResponse, std::string> read_response(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value.has_value()) return std::unexpected(value.error());
  // The parsed value dies with this call, which is fine because the reader copies what it keeps.
  return read_response_value(*value);
}

std::expected<JsonRpcResponse, std::string> read_response_value(const Json& value) {
  return read_guarded<JsonRpcResponse>([&] {
    const RecordView r(value, {"jsonrpc", "id", "result", "error"}, 4);
    JsonRpcResponse out;
    out.jsonrpc = r.text(0);
    // A null id reads like an absent one, which is how an error answer to an unreadable request
    // arrives; ResponseTable::deliver relies on that.
    if (const Json* id = r.get(1)) {
      // A non-negative number may be stored as signed when the value was built in code, so both
      // forms are accepted. -1, 1.0 and "1" are all refused.
      if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<std::int64_t>() >= 0)) {
        throw r.wrong_type(*id, 1, "u64");
      }
      out.id = id->get<std::uint64_t>();
    }
    if (const Json* result = r.get(2)) out.result = *result;
    if (const Json* error = r.get(3)) {
      // Two elements are enough in the array form: [-32601, "Method not found"] reads with no
      // data.
      const RecordView e(*error, {"code", "message", "data"}, 2);
      const Json& code = e.required(0);
      if (!code.is_number_integer()) throw e.wrong_type(code, 0, "i64");
      JsonRpcError err{code.get<std::int64_t>(), e.text(1), std::nullopt};
      if (const Json* data = e.get(2)) err.data = *data;
      out.error = std::move(err);
    }
    return out;
  });
}

Json InitializeParams::to_json() const {
  // A braced list becomes an object only while each of its elements is a pair that starts with a
  // string; one element of another shape would turn the whole list into an array.
  return Json{{"protocolVersion", protocol_version},
              {"capabilities", Json{{"tools", capabilities_tools}}},
              {"clientInfo", Json{{"name", client_info.name}, {"version", client_info.version}}}};
}

std::expected<InitializeResult, std::string> read_initialize_result(const Json& value) {
  return read_guarded<InitializeResult>([&] {
    const RecordView r(value, {"protocolVersion", "capabilities", "serverInfo"}, 3);
    // Capabilities must be present but may be null, while a null or absent serverInfo leaves
    // `server_info` empty.
    InitializeResult out{r.text(0), r.any(1), std::nullopt};
    if (const Json* info = r.get(2)) out.server_info = *info;
    return out;
  });
}

std::expected<ToolsListResult, std::string> read_tools_list_result(const Json& value) {
  return read_guarded<ToolsListResult>([&] {
    const RecordView r(value, {"tools"}, 1);
    ToolsListResult out;
    // One unreadable tool fails the whole list, since its fault leaves the loop and no partial
    // result is returned.
    for (const Json& tool : r.array(0)) out.tools.push_back(read_tool_def(tool));
    return out;
  });
}

std::expected<McpToolResult, std::string> read_tool_result(const Json& value) {
  return read_guarded<McpToolResult>([&] {
    const RecordView r(value, {"content", "isError"}, 1);
    McpToolResult out;
    for (const Json& item : r.array(0)) out.content.push_back(read_content(item));
    // A value that is not a boolean counts as false instead of raising a fault: the string "true"
    // gives false.
    if (const Json* is_error = r.get(1)) out.is_error = is_error->is_boolean() && is_error->get<bool>();
    return out;
  });
}

std::expected<ResourcesListResult, std::string> read_resources_list_result(const Json& value) {
  return read_guarded<ResourcesListResult>([&] {
    const RecordView r(value, {"resources"}, 1);
    ResourcesListResult out;
    for (const Json& item : r.array(0)) {
      // In the array form name and description need a place even when null, but mimeType may be
      // left off: ["u", null, null] reads, ["u"] does not.
      const RecordView res(item, {"uri", "name", "description", "mimeType"}, 3);
      out.resources.push_back(
          {res.text(0), res.optional_text(1), res.optional_text(2), res.optional_text(3)});
    }
    return out;
  });
}

std::expected<ResourcesReadResult, std::string> read_resources_read_result(const Json& value) {
  return read_guarded<ResourcesReadResult>([&] {
    const RecordView r(value, {"contents"}, 1);
    ResourcesReadResult out;
    for (const Json& item : r.array(0)) {
      // Only the uri is required, in both forms; an item without text is still kept, with that
      // member empty.
      const RecordView c(item, {"uri", "mimeType", "text"}, 1);
      out.contents.push_back({c.text(0), c.optional_text(1), c.optional_text(2)});
    }
    return out;
  });
}

}  // namespace mirbex::engine_mcp
