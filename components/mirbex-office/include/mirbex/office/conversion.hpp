#pragma once
// Document conversion for agents and the client: a Word document to
// Markdown through pandoc, a slide deck to JSON through `quarnix ppt2json`,
// a spreadsheet to the workbook JSON. Nothing is written to disk.
//
// The converters run with their arguments one by one (no shell), each
// within kConverterLimit (its process group killed when it passes), with its
// output capped at kConverterOutputCap and its data memory at
// kConverterMemory; pandoc's heap is held to kPandocHeap by its own runtime
// (+RTS -M; a pandoc built without runtime options runs under the data
// limit alone). A converter that runs out of the memory it may use answers
// "the document is too large to convert: it needs more than {} bytes of
// memory" (the limit), not the converter's own words.
//
// Bounded before they start: a document whose zip directory declares more
// than kMaxDocumentUnpacked bytes is refused ("the document unpacks to more
// than {} bytes") before anything is inflated or run, and at most
// kConversionsAtOnce conversions run at once in the whole server (the others
// wait their turn).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mirbex/api_types/office.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/office/error.hpp"

namespace mirbex::office {

inline constexpr std::chrono::seconds kConverterLimit{120};
inline constexpr std::size_t kConverterOutputCap = std::size_t{64} << 20;
inline constexpr std::uint64_t kConverterMemory = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kPandocHeap = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kMaxDocumentUnpacked = std::uint64_t{256} << 20;
inline constexpr std::size_t kConversionsAtOnce = 2;

// Workbook caps: the file read, one unpacked part, all parts together (also
// while inflating, whatever the directory declared), and the cells of one
// sheet's used area.
inline constexpr std::uint64_t kMaxWorkbookFile = std::uint64_t{100} << 20;
inline constexpr std::size_t kMaxWorkbookPart = std::size_t{256} << 20;
inline constexpr std::size_t kMaxWorkbookUnpacked = std::size_t{256} << 20;
inline constexpr std::uint64_t kMaxSheetCells = 5'000'000;

class ConversionService {
 public:
  // Conversions write nothing but the private copies of convert_opened,
  // each in a folder of its own below `scratch` (by default the system's
  // temporary folder), removed when its conversion ends. What a killed run
  // left there is removed here.
  ConversionService();
  explicit ConversionService(std::filesystem::path scratch);

  boost::asio::awaitable<std::expected<Json, OfficeError>> convert(
      std::string path, api_types::office::ConversionTarget target) const;
  // Converts the document the caller opened as `document` (beneath its root,
  // no link followed), known to the caller as `path`: the converters read a
  // private copy of what was opened, never the path, so that what they read
  // is that file whatever becomes of the path meanwhile. At most
  // kConversionsAtOnce copies exist at once (the others wait their turn
  // before they copy). "not a file: {path}"
  // for anything but a regular file; a file larger than its converter reads
  // (kMaxWorkbookFile for workbooks, kMaxDocumentUnpacked for the others) is
  // refused before it is copied.
  boost::asio::awaitable<std::expected<Json, OfficeError>> convert_opened(
      common::UniqueFd document, std::string path, api_types::office::ConversionTarget target) const;
  boost::asio::awaitable<std::expected<std::string, OfficeError>> word_to_markdown(std::string path) const;
  boost::asio::awaitable<std::expected<Json, OfficeError>> excel_to_json(std::string path) const;
  boost::asio::awaitable<std::expected<Json, OfficeError>> ppt_to_json(std::string path) const;

 private:
  std::filesystem::path scratch_;
};

// The workbook JSON of an xlsx or ods file, read in the calling thread.
std::expected<Json, OfficeError> read_workbook(const std::string& path);

// The full path of the first executable file `name` in the process's PATH.
std::optional<std::string> find_executable(std::string_view name);

}  // namespace mirbex::office
