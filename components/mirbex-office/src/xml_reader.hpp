#pragma once
// XML documents read through expat, loaded on first use like libarchive (see
// mirbex/common/shared_library.hpp): a server that never reads a workbook
// never maps it. Element and attribute names reach the handler without
// their namespace prefix ("table:table-cell" is "table-cell").

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::office::xml {

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void start(std::string_view name, const Attributes& attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view text) = 0;
  // Set to stop the parse early (the document is then not read further).
  bool stop = false;
};

// The value of attribute `name` (without prefix), or empty.
std::string_view attribute(const Attributes& attributes, std::string_view name);

// Parses `document` whole; the error gives expat's reason and line, or why
// the library could not be loaded.
std::expected<void, std::string> parse(std::string_view document, Handler& handler);

}  // namespace mirbex::office::xml
