#include "mirbex/common/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <expected>
#include <string>
#include <vector>

using mirbex::common::SharedLibrary;

namespace {

TEST(SharedLibrary, BoundFunctionIsTheLibrarys) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("three"), 5u);
}

struct StringTable {
  decltype(&std::strlen) length = nullptr;
  decltype(&std::strcmp) compare = nullptr;
};

TEST(SharedLibrary, LoadFillsTheWholeTableOrFailsWithTheFirstMissingSymbol) {
  auto full = SharedLibrary::load<StringTable>("libc.so.6", [](const SharedLibrary& lib, StringTable& t) {
    return std::vector<std::expected<void, std::string>>{lib.bind(t.length, "strlen"),
                                                         lib.bind(t.compare, "strcmp")};
  });
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->length("four"), 4u);
  EXPECT_EQ(full->compare("a", "a"), 0);

  auto partial = SharedLibrary::load<StringTable>("libc.so.6", [](const SharedLibrary& lib, StringTable& t) {
    return std::vector<std::expected<void, std::string>>{lib.bind(t.length, "strlen"),
                                                         lib.bind(t.compare, "mirbex_absent_compare")};
  });
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().find("libc.so.6 lacks mirbex_absent_compare"), std::string::npos)
      << partial.error();
}

TEST(SharedLibrary, FailuresNameTheLibraryAndTheLoadersReason) {
  struct Case {
    const char* library;
    const char* symbol;  // null: the open itself fails
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"libmirbex-absent.so.1",
       nullptr,
       {"cannot load libmirbex-absent.so.1", "cannot open shared object file"}},
      {"libc.so.6", "mirbex_absent_function", {"libc.so.6 lacks mirbex_absent_function", "undefined symbol"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    std::string error;
    auto library = SharedLibrary::open(c.library);
    if (c.symbol == nullptr) {
      ASSERT_FALSE(library);
      error = library.error();
    } else {
      ASSERT_TRUE(library) << library.error();
      int (*fn)() = nullptr;
      auto bound = library->bind(fn, c.symbol);
      ASSERT_FALSE(bound);
      EXPECT_EQ(fn, nullptr);
      error = bound.error();
    }
    for (const auto& part : c.said) EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

}  // namespace
