// Failure texts of the download steps and the failure kind of a message,
// read from the message's words: its own and the download client's error
// text, never a path or address it quotes.

#include <fmt/format.h>

#include "failure_words.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/node/managed.hpp"

namespace mirbex::runtime::node_runtime::managed {

namespace {

using failure_words::ascii_lower;
using failure_words::has;
using failure_words::status_after_http;

// The status code is filled for HttpStatus failures and stays empty for the other kinds
// classify_error returns.
NodeRuntimeProgress failure_report(const std::string& message, FailureClass cls) {
  NodeRuntimeProgress p;
  p.message = message;
  p.phase = RuntimeStatusPhase::Failed;
  p.failure_kind = cls.kind;
  p.status_code = cls.status_code;
  return p;
}

}  // namespace

// The first match wins, so the order is part of the result: "download timed out" is Timeout
// although it also contains "download". The needles are literal pieces of messages built
// elsewhere, such as the bundled runtime errors in install.cpp, so rewording a message can change
// its kind. The text is lowered first, so a needle has to be lower case to match.
FailureClass classify_error(const NodeRuntimeError& error) {
  const std::string text = ascii_lower(error.words);
  using K = RuntimeFailureKind;
  if (has(text, "timed out") || has(text, http_client::kPublisherSilent)) return {K::Timeout, std::nullopt};
  // Comes before the "download" test, so a download step that got HTTP 404 keeps its status code.
  if (auto status = status_after_http(text)) return {K::HttpStatus, status};
  if (has(text, "unsupported")) return {K::UnsupportedPlatform, std::nullopt};
  if (has(text, "bundled node runtime missing") || has(text, "bundled managed resources root unavailable"))
    return {K::BundledResourceMissing, std::nullopt};
  if (has(text, "bundled node runtime is invalid") || has(text, "bundled node runtime failed validation"))
    return {K::BundledResourceInvalid, std::nullopt};
  // Checked ahead of the general download words, so a mismatch found in a download step keeps its
  // own kind.
  if (has(text, "checksum mismatch")) return {K::ChecksumMismatch, std::nullopt};
  if (has(text, "validate") || has(text, "executable missing") || has(text, "entrypoint missing"))
    return {K::ValidationFailed, std::nullopt};
  // Extraction problems share the download kind; is_publisher_failure tells them apart by the
  // words.
  if (has(text, "download") || has(text, "extract") || has(text, "connect failed"))
    return {K::DownloadFailed, std::nullopt};
  return {K::Unknown, std::nullopt};
}

// Tells failures on the publisher's side or on the way to it from local ones.
bool is_publisher_failure(const NodeRuntimeError& error) {
  const std::string text = ascii_lower(error.words);
  // Local causes are ruled out first, because their words could pass the tests below: "extract"
  // classifies as DownloadFailed, and a "--version" run that timed out as Timeout.
  if (has(text, "no space left") || has(text, "extract") || has(text, "--version")) return false;
  // A transfer cut short or a certificate that does not hold, whatever step.
  if (failure_words::is_transfer_fault(text)) return true;
  using K = RuntimeFailureKind;
  switch (classify_error(error).kind) {
    case K::Timeout:
    case K::HttpStatus:
    case K::ChecksumMismatch:
    case K::DownloadFailed:
      return true;
    default:
      return false;
  }
}

// Reports the failure and hands the same error back, so that callers can wrap a co_return in it.
NodeRuntimeError install_error(NodeRuntimeError error, const NodeRuntimeProgressReporter* reporter) {
  if (reporter != nullptr) emit_progress(reporter, failure_report(error.message, classify_error(error)));
  return error;
}

// The kind is fixed instead of read from the words, so a validation step that timed out is still
// reported as ValidationFailed.
NodeRuntimeError validation_error(NodeRuntimeError error, const NodeRuntimeProgressReporter* reporter) {
  if (reporter != nullptr)
    emit_progress(reporter,
                  failure_report(error.message, {RuntimeFailureKind::ValidationFailed, std::nullopt}));
  return error;
}

// The message shows both failures, but the words are those of the retry alone. If the first was a
// checksum mismatch and the retry got HTTP 503, the kind is HttpStatus with 503, and classifying
// the joined error later gives the same answer.
NodeRuntimeError combined_retry_error(NodeRuntimeError first, NodeRuntimeError retry,
                                      const NodeRuntimeProgressReporter* reporter) {
  const auto cls = classify_error(retry);
  NodeRuntimeError joined{fmt::format("{}; retry failed: {}", first.message, retry.message), retry.words};
  if (reporter != nullptr) emit_progress(reporter, failure_report(joined.message, cls));
  return joined;
}

// The flags are tested from the most specific to the least, so a failure that is both silent and
// timed out is described as silent. The URL goes through quoted in each branch, which keeps words
// inside an address from deciding the failure kind.
NodeRuntimeError request_error(std::string_view stage, std::string_view url, const ClientFailure& failure) {
  const std::string own_stage(stage);
  if (failure.silent) return silent_publisher_error(stage, url, failure.waited);
  if (failure.timed_out) return timeout_error(stage, url, failure.waited);
  if (failure.status)
    return node_error("{} returned HTTP {} for {}", own_stage, *failure.status, quoted(std::string(url)));
  // The client's own text names what went wrong ("Operation timed out",
  // "HTTP 503"), so it counts for the failure kind; the URL does not.
  if (failure.connect)
    return node_error("{} connect failed for {}: {}", own_stage, quoted(std::string(url)), failure.text);
  // No flag applies, so the kind rests on the stage name and the client's text.
  return node_error("{} failed for {}: {}", own_stage, quoted(std::string(url)), failure.text);
}

// The words "timed out" are what classify_error turns into Timeout. The limit is cut to whole
// seconds: 1500 ms reads "1s" and 900 ms reads "0s".
NodeRuntimeError timeout_error(std::string_view stage, std::string_view url,
                               std::chrono::milliseconds limit) {
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return node_error("{} timed out after {}s for {}", std::string(stage), seconds, quoted(std::string(url)));
}

NodeRuntimeError silent_publisher_error(std::string_view stage, std::string_view url,
                                        std::chrono::milliseconds waited) {
  return node_error("{} failed for {}: {}", std::string(stage), quoted(std::string(url)),
                    http_client::silent_publisher_text(waited));
}

// Searches the words as they were written, without lowering them as classify_error does.
bool is_silent_publisher(const NodeRuntimeError& error) {
  return error.words.find(http_client::kPublisherSilent) != std::string::npos;
}

}  // namespace mirbex::runtime::node_runtime::managed
