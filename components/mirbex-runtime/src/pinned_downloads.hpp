#pragma once
// The pinned downloads of the runtime installers: per platform key the file.
// Their digests and package-index paths are a setting of the build (see
// pinned-digests.txt), looked up by file name; a file the build pins no
// digest for is checked against its publisher's list, or refused before
// any request when it has none (the office tool).

#include <string_view>

#include "pinned_digests.hpp"

namespace mirbex::runtime::pinned {

struct PythonBuild {
  std::string_view key;
  std::string_view target_triple;
};

// A file of the package index; its path there ("/packages/ab/cd/<60
// hex>/<file>") is pinned with its digest.
struct IndexFile {
  std::string_view package;
  std::string_view version;
  std::string_view file;
};

struct PlatformWheel {
  std::string_view key;
  IndexFile wheel;
};

struct QuarnixAsset {
  std::string_view key;
  std::string_view file;
};

inline constexpr PythonBuild kPythonBuilds[] = {
    {"darwin-arm64", "aarch64-apple-darwin"},  {"darwin-x64", "x86_64-apple-darwin"},
    {"win32-x64", "x86_64-pc-windows-msvc"},   {"win32-arm64", "aarch64-pc-windows-msvc"},
    {"linux-x64", "x86_64-unknown-linux-gnu"}, {"linux-arm64", "aarch64-unknown-linux-gnu"},
};

inline constexpr IndexFile kPyyamlSdist = {"pyyaml", "6.0.3", "pyyaml-6.0.3.tar.gz"};

inline constexpr IndexFile kCommonWheels[] = {
    {"pypdf", "6.18.0", "pypdf-6.18.0-py3-none-any.whl"},
    {"reportlab", "5.0.1", "reportlab-5.0.1-py3-none-any.whl"},
    {"charset_normalizer", "3.5.1", "charset_normalizer-3.5.1-py3-none-any.whl"},
};

inline constexpr PlatformWheel kPillowWheels[] = {
    {"darwin-arm64", {"pillow", "12.3.0", "pillow-12.3.0-cp312-cp312-macosx_11_0_arm64.whl"}},
    {"darwin-x64", {"pillow", "12.3.0", "pillow-12.3.0-cp312-cp312-macosx_10_13_x86_64.whl"}},
    {"win32-x64", {"pillow", "12.3.0", "pillow-12.3.0-cp312-cp312-win_amd64.whl"}},
    {"win32-arm64", {"pillow", "12.3.0", "pillow-12.3.0-cp312-cp312-win_arm64.whl"}},
    {"linux-x64",
     {"pillow", "12.3.0", "pillow-12.3.0-cp312-cp312-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl"}},
    {"linux-arm64",
     {"pillow", "12.3.0", "pillow-12.3.0-cp312-cp312-manylinux_2_27_aarch64.manylinux_2_28_aarch64.whl"}},
};

inline constexpr QuarnixAsset kQuarnixAssets[] = {
    {"darwin-arm64", "quarnix-mac-arm64"}, {"darwin-x64", "quarnix-mac-x64"},
    {"win32-x64", "quarnix-win-x64.exe"},  {"win32-arm64", "quarnix-win-arm64.exe"},
    {"linux-x64", "quarnix-linux-x64"},    {"linux-arm64", "quarnix-linux-arm64"},
};

}  // namespace mirbex::runtime::pinned
