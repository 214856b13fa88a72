#pragma once
// What an office document (a zip archive: docx, pptx, xlsx, ods) says it
// unpacks to, read from its central directory before anything is inflated.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/office/error.hpp"

namespace mirbex::office {

// The sum of the uncompressed sizes the central directory of the zip file at
// `path` declares (ZIP64 sizes included); none when the file is no zip
// archive this reader can make out (a converter then says what it is). An
// error when the file cannot be read.
std::expected<std::optional<std::uint64_t>, std::string> declared_unpacked_size(const std::string& path);

// Conversion "the document unpacks to more than {cap} bytes" when its
// directory declares more than `cap`; "failed to read the document: {}" when
// it cannot be read; nothing otherwise.
std::optional<OfficeError> check_unpacked_size(const std::string& path, std::uint64_t cap);

}  // namespace mirbex::office
