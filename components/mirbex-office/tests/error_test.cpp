// The office error's texts, its ApiError and its preview error code.

#include "mirbex/office/error.hpp"

#include <gtest/gtest.h>

namespace office_error_test {

using mirbex::office::OfficeError;

struct Case {
  OfficeError error;
  const char* text;
  int status;
  const char* api_message;
  const char* code;
  const char* shown;  // to a client, in the "error" status event
};

TEST(OfficeError, TextsAndConversions) {
  const Case cases[] = {
      {OfficeError::quarnix_not_found(), "quarnix not found", 400, "quarnix not found", "QUARNIX_NOT_FOUND",
       "quarnix not found"},
      {OfficeError::install_failed("checksum mismatch"), "quarnix install failed: checksum mismatch", 500,
       "quarnix install failed", "QUARNIX_INSTALL_FAILED", "quarnix install failed"},
      {OfficeError::start_failed("denied"), "preview start failed: denied", 500,
       "preview start failed: denied", "QUARNIX_START_FAILED", "preview start failed: denied"},
      {OfficeError::port_timeout("/t/a.docx"), "port readiness timeout for /t/a.docx", 500,
       "preview service readiness timeout for /t/a.docx", "QUARNIX_PORT_TIMEOUT",
       "port readiness timeout for /t/a.docx"},
      {OfficeError::io("disk"), "IO error: disk", 500, "IO error: disk", "QUARNIX_START_FAILED",
       "IO error: disk"},
      {OfficeError::snapshot("s"), "snapshot error: s", 500, "snapshot error: s", "QUARNIX_START_FAILED",
       "snapshot error: s"},
      {OfficeError::json("j"), "JSON error: j", 500, "JSON error: j", "QUARNIX_START_FAILED",
       "JSON error: j"},
      {OfficeError::conversion("c"), "conversion error: c", 500, "conversion error: c",
       "QUARNIX_START_FAILED", "conversion error: c"},
      {OfficeError::external_tool_not_found("pandoc"), "external tool not found: pandoc", 400,
       "pandoc is not installed", "QUARNIX_START_FAILED", "external tool not found: pandoc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    const auto api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status) << c.text;
    EXPECT_EQ(api.text(), c.api_message) << c.text;
    EXPECT_EQ(c.error.preview_error_code(), c.code) << c.text;
    EXPECT_EQ(c.error.public_preview_message(), c.shown) << c.text;
  }
}

}  // namespace office_error_test
