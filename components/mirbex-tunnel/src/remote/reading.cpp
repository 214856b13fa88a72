// The methods that read sessions, messages and approvals. They change
// nothing: every answer is built from what the ports return.

#include <limits>

#include "mirbex/tunnel/remote/methods.hpp"
#include "remote/job_method.hpp"

namespace mirbex::tunnel::remote {

namespace reading {
using namespace method_kit;
namespace {

constexpr std::size_t kCursorChars = 256;
constexpr std::uint64_t kMaxOffset = 9'007'199'254'740'991ULL;  // 2^53 - 1
constexpr std::uint64_t kMaxSlice = 262'144;
constexpr std::uint64_t kDefaultSlice = 65'536;
// The largest "session.message" answer, and the slice below which it is
// sent as it is.
constexpr std::size_t kMessageBudget = 523'264;
constexpr std::uint32_t kSmallestSlice = 5;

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

struct ListAsk {
  std::optional<std::string> cursor;
  std::uint32_t limit = 0;
};

std::expected<ListAsk, RpcError> list_ask_of(Params& p) {
  auto cursor = cursor_of(p);
  if (!cursor) return std::unexpected(cursor.error());
  auto limit = opt_count(p, "limit", 1, 50, 20);
  if (!limit) return std::unexpected(limit.error());
  return ListAsk{std::move(*cursor), static_cast<std::uint32_t>(*limit)};
}

Step list_job(PortsRef ports, ListAsk ask, Call call) {
  static_cast<void>(call);
  PortResult<SessionPage> page;
  page = co_await ports->sessions->list(std::move(ask.cursor), ask.limit);
  if (!page) co_return failed(page.error());
  std::vector<PageItem> items;
  items.reserve(page->items.size());
  for (const auto& s : page->items) items.push_back(PageItem{s.to_json(), s.cursor()});
  co_return page_json(std::move(items), page->more, std::move(page->cursor), false);
}

// ---- session.get ----

struct GetAsk {
  std::string session_id;
};

std::expected<GetAsk, RpcError> get_ask_of(Params& p) {
  auto session_id = id(p, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  return GetAsk{std::move(*session_id)};
}

Step get_job(PortsRef ports, GetAsk ask, Call call) {
  call.audit_object(of_session(ask.session_id));
  PortResult<Session> session;
  session = co_await ports->sessions->get(std::move(ask.session_id));
  if (!session) co_return failed(session.error());
  co_return Json::object({{"session", session->to_json()}});
}

// ---- session.messages ----

struct MessagesAsk {
  std::string session_id;
  std::optional<std::string> cursor;
  std::uint32_t limit = 0;
};

std::expected<MessagesAsk, RpcError> messages_ask_of(Params& p) {
  auto session_id = id(p, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto cursor = cursor_of(p);
  if (!cursor) return std::unexpected(cursor.error());
  auto limit = opt_count(p, "limit", 1, 50, 30);
  if (!limit) return std::unexpected(limit.error());
  return MessagesAsk{std::move(*session_id), std::move(*cursor), static_cast<std::uint32_t>(*limit)};
}

Step messages_job(PortsRef ports, MessagesAsk ask, Call call) {
  call.audit_object(of_session(ask.session_id));
  PortResult<MessagePage> page;
  page = co_await ports->sessions->messages(std::move(ask.session_id), std::move(ask.cursor), ask.limit);
  if (!page) co_return failed(page.error());
  std::vector<PageItem> items;
  items.reserve(page->items.size());
  for (const auto& m : page->items) items.push_back(PageItem{m.to_json(), m.cursor()});
  co_return page_json(std::move(items), page->more, std::move(page->cursor), true);
}

// ---- session.message ----

// {"eof", "message", "offset"} with the slice of at most `budget` bytes.
Json slice_answer(const Message& message, std::uint64_t offset, std::uint32_t budget) {
  MessageSlice slice = message.slice_json(offset, budget);
  return Json::object({{"message", std::move(slice.object)}, {"offset", slice.start}, {"eof", slice.done}});
}

struct MessageAsk {
  std::string session_id;
  std::string message_id;
  std::uint64_t offset = 0;
  std::uint32_t max_bytes = 0;
};

std::expected<MessageAsk, RpcError> message_ask_of(Params& p) {
  auto session_id = id(p, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto message_id = id(p, "message_id");
  if (!message_id) return std::unexpected(message_id.error());
  auto offset = opt_count(p, "offset", 0, kMaxOffset, 0);
  if (!offset) return std::unexpected(offset.error());
  auto max_bytes = opt_count(p, "max_bytes", 1, kMaxSlice, kDefaultSlice);
  if (!max_bytes) return std::unexpected(max_bytes.error());
  return MessageAsk{std::move(*session_id), std::move(*message_id), *offset,
                    static_cast<std::uint32_t>(*max_bytes)};
}

Step message_job(PortsRef ports, MessageAsk ask, Call call) {
  call.audit_object(rpc::AuditObject::of(ask.session_id, ask.message_id));
  PortResult<Message> message;
  message = co_await ports->sessions->message(std::move(ask.session_id), std::move(ask.message_id));
  if (!message) co_return failed(message.error());
  const std::uint64_t offset = ask.offset;
  if (message->text) {
    const std::string& text = *message->text;
    if (offset > 0 && offset < text.size() && continuation_byte(static_cast<unsigned char>(text[offset]))) {
      co_return std::unexpected(RpcError::bad_request());
    }
  }
  std::uint32_t budget = ask.max_bytes;
  for (;;) {
    Json answer = slice_answer(*message, offset, budget);
    if (budget < kSmallestSlice || serialised_size(answer) <= kMessageBudget) co_return answer;
    budget /= 2;
  }
}

// ---- approval.list ----

struct ApprovalsAsk {
  std::optional<std::string> session_id;
};

std::expected<ApprovalsAsk, RpcError> approvals_ask_of(Params& p) {
  auto session_id = opt_id(p, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  return ApprovalsAsk{std::move(*session_id)};
}

Step approvals_job(PortsRef ports, ApprovalsAsk ask, Call call) {
  if (ask.session_id) call.audit_object(of_session(*ask.session_id));
  PortResult<ApprovalList> list;
  list = co_await ports->approvals->list(std::move(ask.session_id));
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
  return method_kit::job_method(remote_spec("session.list"), std::move(ports), reading::list_ask_of,
                                reading::list_job);
}
std::shared_ptr<const rpc::Method> session_get(std::shared_ptr<const Ports> ports) {
  return method_kit::job_method(remote_spec("session.get"), std::move(ports), reading::get_ask_of,
                                reading::get_job);
}
std::shared_ptr<const rpc::Method> session_messages(std::shared_ptr<const Ports> ports) {
  return method_kit::job_method(remote_spec("session.messages"), std::move(ports), reading::messages_ask_of,
                                reading::messages_job);
}
std::shared_ptr<const rpc::Method> session_message(std::shared_ptr<const Ports> ports) {
  return method_kit::job_method(remote_spec("session.message"), std::move(ports), reading::message_ask_of,
                                reading::message_job);
}
std::shared_ptr<const rpc::Method> approval_list(std::shared_ptr<const Ports> ports) {
  return method_kit::job_method(remote_spec("approval.list"), std::move(ports), reading::approvals_ask_of,
                                reading::approvals_job);
}

}  // namespace mirbex::tunnel::remote
