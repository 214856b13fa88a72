#include "mirbex/engine_mcp/framing.hpp"

#include <algorithm>

#include "mirbex/common/text.hpp"

namespace mirbex::engine_mcp {

namespace {
// A buffer that held a large piece gives its memory back once it holds
// little again.
constexpr std::size_t kSplitterKeepCapacity = 1024 * 1024;
}  // namespace

std::string quote_prefix(std::string_view text) {
  if (text.size() <= kMcpQuoteLimit) return common::text::utf8_lossy(text);
  // Cut at a character boundary, so that the quote does not end in a
  // replacement character of our own making; replaced bytes take three bytes
  // each, so cut again after decoding.
  const std::string quoted = common::text::utf8_lossy(common::text::utf8_prefix(text, kMcpQuoteLimit));
  std::string out(common::text::utf8_prefix(quoted, kMcpQuoteLimit));
  out += "\u2026";
  return out;
}

DelimitedSplitter::DelimitedSplitter(std::string delimiter, std::size_t limit)
    : delimiter_(std::move(delimiter)), limit_(limit) {}

void DelimitedSplitter::feed(std::string_view bytes) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  if (buffer_.capacity() > kSplitterKeepCapacity && buffer_.size() < buffer_.capacity() / 4) {
    buffer_.shrink_to_fit();
  }
  buffer_.append(bytes);
  if (!dropping_) return;
  // Only the end of the dropped piece is held, in case its delimiter is
  // split between two feeds.
  const auto at = buffer_.find(delimiter_);
  if (at == std::string::npos) {
    const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
    buffer_.erase(0, buffer_.size() - keep);
    return;
  }
  buffer_.erase(0, at + delimiter_.size());
  dropping_ = false;
  searched_ = 0;
}

std::optional<DelimitedSplitter::Piece> DelimitedSplitter::next() {
  if (dropping_) return std::nullopt;
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  const auto at = rest.find(delimiter_, searched_);
  if (at != std::string_view::npos) {
    Piece piece{std::string(rest.substr(0, at > limit_ ? std::min(limit_, kMcpCutKeep) : at)), at > limit_};
    start_ += at + delimiter_.size();
    searched_ = 0;
    return piece;
  }
  // No delimiter, and more bytes than the limit and a delimiter's start
  // could hold: the piece is longer than the limit.
  if (rest.size() >= limit_ + delimiter_.size()) {
    Piece piece{std::string(rest.substr(0, std::min(limit_, kMcpCutKeep))), true};
    const std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
    buffer_.erase(0, buffer_.size() - keep);
    start_ = 0;
    searched_ = 0;
    dropping_ = true;
    return piece;
  }
  searched_ = rest.size() >= delimiter_.size() - 1 ? rest.size() - (delimiter_.size() - 1) : 0;
  return std::nullopt;
}

std::string_view DelimitedSplitter::buffered() const {
  if (dropping_) return {};
  return std::string_view(buffer_).substr(start_);
}

}  // namespace mirbex::engine_mcp
