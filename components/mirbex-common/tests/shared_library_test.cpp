#include "mirbex/common/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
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
