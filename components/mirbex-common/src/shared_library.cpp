/*
 * Loads a shared library and looks up symbols in it, returning failures as text taken from
 * dlerror.
 */
#include "mirbex/common/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace mirbex::common {

namespace {

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(std::string name) {
  // RTLD_NOW resolves undefined symbols at once, so a missing one fails here and not in a later
  // call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(fmt::format("cannot load {}: {}", name, last_dl_error()));
  return SharedLibrary(handle, std::move(name));
}

std::expected<void*, std::string> SharedLibrary::find(const char* symbol) const {
  ::dlerror();  // a null symbol is an error only when dlerror() says so
  void* address = ::dlsym(handle_, symbol);
  // A symbol may exist with a null address; that is refused too, with its own wording.
  if (const char* text = ::dlerror(); text != nullptr || address == nullptr)
    return std::unexpected(
        fmt::format("{} lacks {}: {}", name_, symbol, text != nullptr ? text : "null address"));
  return address;
}

}  // namespace mirbex::common
