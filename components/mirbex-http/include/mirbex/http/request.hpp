#pragma once
// The request a handler sees: Beast stays inside the server.

#include <any>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirbex/http/headers.hpp"

namespace mirbex::http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Connect, Trace, Other };

std::string_view to_string(Method method);
// Exact, case-sensitive method name ("GET"); anything unknown is Other.
Method parse_method(std::string_view name);

// Typed values that layers attach to a request for later layers and handlers
// (for example the current user). One value per type.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& slot : slots_) {
      if (slot.type() == typeid(T)) {
        slot = std::move(value);
        return;
      }
    }
    slots_.emplace_back(std::move(value));
  }
  template <class T>
  T* get() {
    for (auto& slot : slots_) {
      if (auto* p = std::any_cast<T>(&slot)) return p;
    }
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (const auto& slot : slots_) {
      if (const auto* p = std::any_cast<T>(&slot)) return p;
    }
    return nullptr;
  }
  void clear() { slots_.clear(); }

 private:
  std::vector<std::any> slots_;
};

struct Request {
  Method method = Method::Get;
  std::string method_name;  // as sent, e.g. "GET"
  std::string target;       // as sent: path and query
  std::string path;         // the target up to '?', still percent-encoded
  std::string query;        // after '?', without it; empty when none
  unsigned version = 11;    // 10 or 11
  Headers headers;
  std::string body;
  boost::asio::ip::tcp::endpoint remote;
  Extensions extensions;

  // The body was longer than the route's limit and was not read; `body` is
  // empty. The body limit layer and the body readers answer 413.
  bool body_too_large = false;
  // The request asks for a WebSocket upgrade.
  bool websocket_upgrade = false;

  void clear();
};

}  // namespace mirbex::http
