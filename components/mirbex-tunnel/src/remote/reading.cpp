// The methods that read sessions, messages and approvals. They change
// nothing: every answer is built from what the ports return.

#include <limits>

#include "mirbex/tunnel/remote/methods.hpp"

namespace mirbex::tunnel::remote {

namespace reading {
namespace {

using rpc::Accepted;
using rpc::Call;
using rpc::Params;
using rpc::RpcError;
using rpc::Step;
using PortsRef = std::shared_ptr<const Ports>;

constexpr std::size_t kCursorChars = 256;
constexpr std::uint64_t kMaxOffset = 9'007'199'254'740'991ULL;  // 2^53 - 1
constexpr std::uint64_t kMaxSlice = 262'144;
constexpr std::uint64_t kDefaultSlice = 65'536;
// The largest "session.message" answer, and the slice below which it is
// sent as it is.
constexpr std::size_t kMessageBudget = 523'264;
constexpr std::uint32_t kSmallestSlice = 5;

std::unexpected<RpcError> failed(PortError kind) { return std::unexpected(port_failure(kind)); }

bool continuation_byte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

rpc::AuditObject of_session(std::string session_id) {
  rpc::AuditObject o;
  o.session_id = std::move(session_id);
  return o;
}

// The optional "cursor" of a page request.
std::expected<std::optional<std::string>, RpcError> cursor_of(Params& p) {
  return p.opt_string("cursor", kCursorChars);
}

// ---- session.list ----

Step list_job(PortsRef ports, std::optional<std::string> cursor, std::uint32_t limit, Call call) {
  static_cast<void>(call);
  PortResult<SessionPage> page;
  page = co_await ports->sessions->list(std::move(cursor), limit);
  if (!page) co_return failed(page.error());
  std::vector<PageItem> items;
  items.reserve(page->items.size());
  for (const auto& s : page->items) items.push_back(PageItem{s.to_json(), s.cursor()});
  co_return page_json(std::move(items), page->more, std::move(page->cursor), false);
}

class SessionList final : public rpc::Method {
 public:
  explicit SessionList(PortsRef ports) : ports_(std::move(ports)) {}
  rpc::MethodSpec spec() const override { return remote_spec("session.list"); }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto cursor = cursor_of(p);
    if (!cursor) return std::unexpected(cursor.error());
    auto limit = opt_count(p, "limit", 1, 50, 20);
    if (!limit) return std::unexpected(limit.error());
    return Accepted([ports = ports_, cursor = std::move(*cursor),
                     limit = static_cast<std::uint32_t>(*limit)](Call call) mutable {
      return list_job(ports, std::move(cursor), limit, std::move(call));
    });
  }

 private:
  PortsRef ports_;
};

// ---- session.get ----

Step get_job(PortsRef ports, std::string session_id, Call call) {
  call.audit_object(of_session(session_id));
  PortResult<Session> session;
  session = co_await ports->sessions->get(std::move(session_id));
  if (!session) co_return failed(session.error());
  co_return Json::object({{"session", session->to_json()}});
}

class SessionGet final : public rpc::Method {
 public:
  explicit SessionGet(PortsRef ports) : ports_(std::move(ports)) {}
  rpc::MethodSpec spec() const override { return remote_spec("session.get"); }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto session_id = id(p, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    return Accepted([ports = ports_, session_id = std::move(*session_id)](Call call) mutable {
      return get_job(ports, std::move(session_id), std::move(call));
    });
  }

 private:
  PortsRef ports_;
};

// ---- session.messages ----

Step messages_job(PortsRef ports, std::string session_id, std::optional<std::string> cursor,
                  std::uint32_t limit, Call call) {
  call.audit_object(of_session(session_id));
  PortResult<MessagePage> page;
  page = co_await ports->sessions->messages(std::move(session_id), std::move(cursor), limit);
  if (!page) co_return failed(page.error());
  std::vector<PageItem> items;
  items.reserve(page->items.size());
  for (const auto& m : page->items) items.push_back(PageItem{m.to_json(), m.cursor()});
  co_return page_json(std::move(items), page->more, std::move(page->cursor), true);
}

class SessionMessages final : public rpc::Method {
 public:
  explicit SessionMessages(PortsRef ports) : ports_(std::move(ports)) {}
  rpc::MethodSpec spec() const override { return remote_spec("session.messages"); }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto session_id = id(p, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto cursor = cursor_of(p);
    if (!cursor) return std::unexpected(cursor.error());
    auto limit = opt_count(p, "limit", 1, 50, 30);
    if (!limit) return std::unexpected(limit.error());
    return Accepted([ports = ports_, session_id = std::move(*session_id), cursor = std::move(*cursor),
                     limit = static_cast<std::uint32_t>(*limit)](Call call) mutable {
      return messages_job(ports, std::move(session_id), std::move(cursor), limit, std::move(call));
    });
  }

 private:
  PortsRef ports_;
};

// ---- session.message ----

// {"eof", "message", "offset"} with the slice of at most `budget` bytes.
Json slice_answer(const Message& message, std::uint64_t offset, std::uint32_t budget) {
  MessageSlice slice = message.slice_json(offset, budget);
  return Json::object({{"message", std::move(slice.object)}, {"offset", slice.start}, {"eof", slice.done}});
}

Step message_job(PortsRef ports, std::string session_id, std::string message_id, std::uint64_t offset,
                 std::uint32_t max_bytes, Call call) {
  call.audit_object(rpc::AuditObject::of(session_id, message_id));
  PortResult<Message> message;
  message = co_await ports->sessions->message(std::move(session_id), std::move(message_id));
  if (!message) co_return failed(message.error());
  if (message->text) {
    const std::string& text = *message->text;
    if (offset > 0 && offset < text.size() && continuation_byte(static_cast<unsigned char>(text[offset]))) {
      co_return std::unexpected(RpcError::bad_request());
    }
  }
  std::uint32_t budget = max_bytes;
  for (;;) {
    Json answer = slice_answer(*message, offset, budget);
    if (budget < kSmallestSlice || serialised_size(answer) <= kMessageBudget) co_return answer;
    budget /= 2;
  }
}

class SessionMessage final : public rpc::Method {
 public:
  explicit SessionMessage(PortsRef ports) : ports_(std::move(ports)) {}
  rpc::MethodSpec spec() const override { return remote_spec("session.message"); }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto session_id = id(p, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto message_id = id(p, "message_id");
    if (!message_id) return std::unexpected(message_id.error());
    auto offset = opt_count(p, "offset", 0, kMaxOffset, 0);
    if (!offset) return std::unexpected(offset.error());
    auto max_bytes = opt_count(p, "max_bytes", 1, kMaxSlice, kDefaultSlice);
    if (!max_bytes) return std::unexpected(max_bytes.error());
    return Accepted([ports = ports_, session_id = std::move(*session_id), message_id = std::move(*message_id),
                     offset = *offset,
                     max_bytes = static_cast<std::uint32_t>(*max_bytes)](Call call) mutable {
      return message_job(ports, std::move(session_id), std::move(message_id), offset, max_bytes,
                         std::move(call));
    });
  }

 private:
  PortsRef ports_;
};

// ---- approval.list ----

Step approvals_job(PortsRef ports, std::optional<std::string> session_id, Call call) {
  if (session_id) call.audit_object(of_session(*session_id));
  PortResult<ApprovalList> list;
  list = co_await ports->approvals->list(std::move(session_id));
  if (!list) co_return failed(list.error());
  Json items = Json::array();
  bool more = list->more;
  std::size_t total = 0;
  constexpr std::size_t kFull = std::numeric_limits<std::size_t>::max();
  for (const auto& approval : list->items) {
    Json value = approval.to_json();
    const std::size_t n = serialised_size(value) + 1;
    total = n > kFull - total ? kFull : total + n;
    if (!items.empty() && total > kListBudget) {
      more = true;
      break;
    }
    items.push_back(std::move(value));
  }
  co_return Json::object({{"items", std::move(items)}, {"has_more", more}});
}

class ApprovalListing final : public rpc::Method {
 public:
  explicit ApprovalListing(PortsRef ports) : ports_(std::move(ports)) {}
  rpc::MethodSpec spec() const override { return remote_spec("approval.list"); }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto session_id = opt_id(p, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    return Accepted([ports = ports_, session_id = std::move(*session_id)](Call call) mutable {
      return approvals_job(ports, std::move(session_id), std::move(call));
    });
  }

 private:
  PortsRef ports_;
};

}  // namespace
}  // namespace reading

Json page_json(std::vector<PageItem> items, bool more, std::optional<std::string> next, bool from_front) {
  std::vector<std::size_t> sizes;
  sizes.reserve(items.size());
  std::size_t size = 0;
  for (const auto& item : items) {
    const std::size_t n = serialised_size(item.value) + 1;
    sizes.push_back(n);
    size += n;
  }
  if (!more) next.reset();
  // The kept items are [first, last).
  std::size_t first = 0;
  std::size_t last = items.size();
  while (size > kListBudget && last - first >= 2) {
    if (from_front) {
      size -= sizes[first];
      ++first;
      next = items[first].cursor;
    } else {
      --last;
      size -= sizes[last];
      next = items[last - 1].cursor;
    }
    more = true;
  }
  if (items.empty()) {
    more = false;
    next.reset();
  }
  Json values = Json::array();
  for (std::size_t i = first; i < last; ++i) values.push_back(std::move(items[i].value));
  Json answer = Json::object({{"items", std::move(values)}, {"has_more", more}});
  if (next) answer["next"] = std::move(*next);
  return answer;
}

std::shared_ptr<const rpc::Method> session_list(std::shared_ptr<const Ports> ports) {
  return std::make_shared<reading::SessionList>(std::move(ports));
}
std::shared_ptr<const rpc::Method> session_get(std::shared_ptr<const Ports> ports) {
  return std::make_shared<reading::SessionGet>(std::move(ports));
}
std::shared_ptr<const rpc::Method> session_messages(std::shared_ptr<const Ports> ports) {
  return std::make_shared<reading::SessionMessages>(std::move(ports));
}
std::shared_ptr<const rpc::Method> session_message(std::shared_ptr<const Ports> ports) {
  return std::make_shared<reading::SessionMessage>(std::move(ports));
}
std::shared_ptr<const rpc::Method> approval_list(std::shared_ptr<const Ports> ports) {
  return std::make_shared<reading::ApprovalListing>(std::move(ports));
}

}  // namespace mirbex::tunnel::remote
