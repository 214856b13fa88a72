#pragma once
// A shared library opened while the program runs, for the large libraries
// that most runs of the server never call (libcurl, libarchive): linked
// normally, the dynamic loader would map and relocate them, and everything
// they bring, before main(). The library is opened with RTLD_NOW |
// RTLD_LOCAL, so that a missing symbol shows at once and nothing of it
// resolves another library's symbols, and it is never closed.
//
// A user keeps the functions it calls in a table of typed pointers, filled
// once, on first use, under a function-local static; the real headers still
// give the types and constants.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace mirbex::common {

class SharedLibrary {
 public:
  // Opens `name` (a soname such as "libcurl.so.4"); the error names it and
  // gives dlerror().
  static std::expected<SharedLibrary, std::string> open(std::string name);

  // Points `fn` at the library's function `symbol`; the error names the
  // library and the symbol and gives dlerror(). `fn` is left alone then.
  template <class Fn>
  std::expected<void, std::string> bind(Fn*& fn, const char* symbol) const {
    auto address = find(symbol);
    if (!address) return std::unexpected(std::move(address.error()));
    fn = reinterpret_cast<Fn*>(*address);
    return {};
  }

  // Opens `name` and fills a `Table` through `bind_all(library, table)`,
  // which returns the outcome of each bind(); the table, or the first failure.
  template <class Table, class BindAll>
  static std::expected<Table, std::string> load(std::string name, BindAll bind_all) {
    auto library = open(std::move(name));
    if (!library) return std::unexpected(std::move(library.error()));
    Table table;
    const std::vector<std::expected<void, std::string>> bound = bind_all(*library, table);
    for (const auto& b : bound)
      if (!b) return std::unexpected(b.error());
    return table;
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  std::expected<void*, std::string> find(const char* symbol) const;

  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace mirbex::common
