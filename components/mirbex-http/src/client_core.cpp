// The client's core: the driver of each io_context and the easy handle of
// each request (client_parts.hpp).

#include <pthread.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>

#include "client_parts.hpp"
#include "log.hpp"
#include "mirbex/http/trust_store.hpp"
#include "trust_store_impl.hpp"

namespace mirbex::http {

namespace asio = boost::asio;

namespace {

// Uppercase letters only: "get" is refused, and so is anything with a space or line end that would
// break up the request line.
bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A CR or LF would start a new header line, and a zero byte would cut the text short where it is
// passed on as a C string.
bool valid_header_text(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// libcurl's hook into a new connection's TLS context: the shared store of
// trusted roots (libcurl was told to load none of its own).
CURLcode use_shared_roots(CURL*, void* ssl_ctx, void*) {
  detail::use_trusted_roots(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// The io_context that runs `executor` (itself or through a strand), or null.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  // target gives null when the executor holds another type, so the known shapes are tried in turn.
  // The last one calls this function again, as the wrapped executor may itself be a strand.
  if (const auto* plain = executor.target<IoExecutor>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>())
    return &strand->get_inner_executor().context();
  // A task's strand wraps the type-erased executor it was made from.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

}  // namespace

// Keeps one driver for each io_context. An executor that no io_context can be found for is served
// by a context and thread of the client's own, started on first need and shared by such callers.
std::shared_ptr<client_detail::Driver> HttpClient::Core::driver_for(const asio::any_io_executor& executor) {
  auto* context = io_context_of(executor);
  std::lock_guard lock(mu);
  if (stopping) return nullptr;
  if (context == nullptr) {
    if (!own) {
      own = std::make_unique<asio::io_context>(1);
      // Keeps run() from returning while no transfer is under way; stop() releases it.
      own_work.emplace(own->get_executor());
      // The thread holds a plain pointer, which is valid because stop() joins the thread before it
      // destroys the context.
      own_thread = std::thread([c = own.get()] {
        pthread_setname_np(pthread_self(), "mirbex-http-cli");
        c->run();
      });
    }
    context = own.get();
  }
  // Done before the lookup, so that a request is not given a driver that was shut down earlier.
  // The core's lock is taken before a driver's, here and wherever both are held.
  std::erase_if(drivers, [](const std::shared_ptr<client_detail::Driver>& d) {
    std::lock_guard dl(d->mu);
    return d->dead;
  });
  for (auto& d : drivers)
    if (&d->context == context) return d;
  auto driver = std::make_shared<client_detail::Driver>(*context, active);
  // A driver that failed to start is still returned, already dead: its start() settles the request
  // with an error, and the next call here drops it and makes a new one.
  if (!driver->init(options.max_host_connections, options.read_gather)) {
    logger()->warn("HTTP client cannot start its event set error={}", std::strerror(errno));
    driver->shut_down();
  }
  // After the timers: their service (and the event loop) outlives this one.
  asio::use_service<client_detail::DriverService>(*context).add(driver);
  drivers.push_back(driver);
  return driver;
}

// Setting stopping and taking the drivers happen under one lock, so no driver can be added in
// between. A second call finds nothing left to do.
void HttpClient::Core::stop() {
  std::vector<std::shared_ptr<client_detail::Driver>> all;
  std::thread thread;
  {
    std::lock_guard lock(mu);
    stopping = true;
    all.swap(drivers);
    own_work.reset();
    thread = std::move(own_thread);
  }
  // Shutting the drivers down ends their pending waits and timers; with the work guard gone too,
  // run() can return and the join below finishes.
  for (auto& d : all) d->shut_down();
  if (thread.joinable()) thread.join();
  own.reset();
}

// Checks the request and sets up its easy handle. libcurl is given pointers into st (error text,
// body, callback data), so st must keep its address until the transfer is over.
std::optional<ClientError> HttpClient::Core::prepare(client_detail::TransferState& st) {
  auto& req = st.request;
  if (!valid_method(req.method)) return ClientError{ClientErrorKind::InvalidRequest, "invalid method"};
  if (!(req.url.starts_with("http://") || req.url.starts_with("https://")) || !valid_header_text(req.url))
    return ClientError{ClientErrorKind::InvalidRequest, "the URL must be an http or https URL"};
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.view().find(':') != std::string::npos || !valid_header_text(name) ||
        !valid_header_text(value))
      return ClientError{ClientErrorKind::InvalidRequest, "invalid header field"};
  }
  CURL* easy = curl().easy_init();
  if (easy == nullptr) return ClientError{ClientErrorKind::Transfer, "the transfer could not be created"};
  st.easy = easy;
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, st.error_text);
  if (curl().easy_setopt(easy, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
    return ClientError{ClientErrorKind::InvalidRequest, "the URL could not be parsed"};
  // The same list applies to redirects, so an https_only request cannot be led on to http. An http
  // URL given with https_only passes the check above and is refused by libcurl.
  const char* protocols = req.https_only ? "https" : "http,https";
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // libcurl does not follow redirects unless told to, so with a maximum of 0 the redirect itself
  // is the response.
  if (req.max_redirects > 0) {
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  // A GET with a body takes the last branch: the post fields would make it a POST, and the custom
  // request puts the word GET back. A HEAD request's body is not sent.
  if (req.method == "GET" && req.body.empty()) {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || req.method == "POST") {
      // Without the size libcurl would measure the body as a C string and stop at its first zero
      // byte. The data is not copied, which is why the body stays in st.
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    // libcurl reads "Name:" with nothing after it as an order to leave the header out; "Name;"
    // sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    st.header_list = curl().slist_append(st.header_list, line.c_str());
  }
  // libcurl would add a form content type and wait for "100 Continue".
  if (!has_content_type && !req.body.empty())
    st.header_list = curl().slist_append(st.header_list, "Content-Type:");
  st.header_list = curl().slist_append(st.header_list, "Expect:");
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, st.header_list);
  curl().easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Zero would mean libcurl's own default timeout, so the least value passed is 1 ms.
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long>(req.connect_timeout.count(), 1)));
  // Zero or less sets no total limit; the connect and idle limits still apply.
  if (req.total_timeout.count() > 0)
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (options.ca_file || options.ca_path) {
    if (options.ca_file) curl().easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.ca_path) curl().easy_setopt(easy, CURLOPT_CAPATH, options.ca_path->c_str());
  } else {
    // The process's shared store instead of libcurl reading the bundle
    // for every new connection.
    curl().easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl().easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_shared_roots);
  }
  // Behind a proxy, the headers of its answer to CONNECT would otherwise reach on_header as if
  // they were the server's.
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &client_detail::on_header);
  // A plain pointer is enough: the driver's table holds a shared reference to st while the
  // transfer runs.
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &client_detail::on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  return std::nullopt;
}

}  // namespace mirbex::http
