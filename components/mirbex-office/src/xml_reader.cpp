#include "xml_reader.hpp"

#include <expat.h>
#include <fmt/core.h>

#include <climits>

#include "mirbex/common/shared_library.hpp"

namespace mirbex::office::xml {

namespace {

struct ExpatLibrary {
  decltype(&::XML_ParserCreate) parser_create = nullptr;
  decltype(&::XML_ParserFree) parser_free = nullptr;
  decltype(&::XML_SetUserData) set_user_data = nullptr;
  decltype(&::XML_SetElementHandler) set_element_handler = nullptr;
  decltype(&::XML_SetCharacterDataHandler) set_character_data_handler = nullptr;
  decltype(&::XML_Parse) parse = nullptr;
  decltype(&::XML_StopParser) stop_parser = nullptr;
  decltype(&::XML_GetErrorCode) get_error_code = nullptr;
  decltype(&::XML_ErrorString) error_string = nullptr;
  decltype(&::XML_GetCurrentLineNumber) current_line = nullptr;
};

const std::expected<ExpatLibrary, std::string>& load_expat() {
  static const std::expected<ExpatLibrary, std::string> loaded = [] {
    auto bind_all = [](const common::SharedLibrary& library, ExpatLibrary& t) {
      return std::vector<std::expected<void, std::string>>{
          library.bind(t.parser_create, "XML_ParserCreate"),
          library.bind(t.parser_free, "XML_ParserFree"),
          library.bind(t.set_user_data, "XML_SetUserData"),
          library.bind(t.set_element_handler, "XML_SetElementHandler"),
          library.bind(t.set_character_data_handler, "XML_SetCharacterDataHandler"),
          library.bind(t.parse, "XML_Parse"),
          library.bind(t.stop_parser, "XML_StopParser"),
          library.bind(t.get_error_code, "XML_GetErrorCode"),
          library.bind(t.error_string, "XML_ErrorString"),
          library.bind(t.current_line, "XML_GetCurrentLineNumber"),
      };
    };
    return common::SharedLibrary::load<ExpatLibrary>("libexpat.so.1", bind_all);
  }();
  return loaded;
}

std::string_view local_name(const char* name) {
  std::string_view text(name);
  const auto colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

struct Context {
  const ExpatLibrary* library;
  XML_Parser parser;
  Handler* handler;
  Attributes attributes;
};

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& ctx = *static_cast<Context*>(data);
  ctx.attributes.clear();
  for (int i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2)
    ctx.attributes.emplace_back(local_name(attrs[i]), std::string_view(attrs[i + 1]));
  ctx.handler->start(local_name(name), ctx.attributes);
  if (ctx.handler->stop) ctx.library->stop_parser(ctx.parser, XML_FALSE);
}

void on_end(void* data, const XML_Char* name) {
  auto& ctx = *static_cast<Context*>(data);
  ctx.handler->end(local_name(name));
  if (ctx.handler->stop) ctx.library->stop_parser(ctx.parser, XML_FALSE);
}

void on_text(void* data, const XML_Char* text, int length) {
  auto& ctx = *static_cast<Context*>(data);
  ctx.handler->text(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace

std::string_view attribute(const Attributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return {};
}

std::expected<void, std::string> parse(std::string_view document, Handler& handler) {
  const auto& library = load_expat();
  if (!library) return std::unexpected(library.error());
  XML_Parser parser = library->parser_create(nullptr);
  if (parser == nullptr) return std::unexpected(std::string("cannot create an XML parser"));
  Context ctx{&*library, parser, &handler, {}};
  library->set_user_data(parser, &ctx);
  library->set_element_handler(parser, on_start, on_end);
  library->set_character_data_handler(parser, on_text);
  std::expected<void, std::string> result;
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  do {
    const auto piece = document.substr(0, kPiece);
    document.remove_prefix(piece.size());
    const auto status =
        library->parse(parser, piece.data(), static_cast<int>(piece.size()), document.empty());
    if (handler.stop) break;
    if (status != XML_STATUS_OK) {
      result =
          std::unexpected(fmt::format("{} at line {}", library->error_string(library->get_error_code(parser)),
                                      library->current_line(parser)));
      break;
    }
  } while (!document.empty());
  library->parser_free(parser);
  return result;
}

}  // namespace mirbex::office::xml
