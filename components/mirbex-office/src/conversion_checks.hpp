#pragma once
// The checks every conversion makes first, and its turn.

#include <fmt/core.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "document_size.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/office/conversion.hpp"
#include "mirbex/office/error.hpp"

namespace mirbex::office {

// "file not found: {}" or "not a file: {}", else nothing.
inline std::optional<OfficeError> check_regular_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return OfficeError::conversion(fmt::format("file not found: {}", path));
  if (!std::filesystem::is_regular_file(status))
    return OfficeError::conversion(fmt::format("not a file: {}", path));
  return std::nullopt;
}

// check_regular_file, then the document's declared unpacked size against
// kMaxDocumentUnpacked.
inline std::optional<OfficeError> check_document(const std::string& path) {
  if (auto bad = check_regular_file(path)) return bad;
  return check_unpacked_size(path, kMaxDocumentUnpacked);
}

// What a workbook larger than kMaxWorkbookFile is answered.
inline std::string workbook_too_large(std::uint64_t size) {
  return fmt::format("the workbook is {} bytes, larger than the {} bytes read", size, kMaxWorkbookFile);
}

// One of the kConversionsAtOnce slots, held until the guard goes.
boost::asio::awaitable<common::async::Mutex::Guard> take_conversion_slot();

}  // namespace mirbex::office
