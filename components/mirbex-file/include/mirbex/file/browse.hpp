#pragma once
// The folder browser of GET /api/fs/browse: one folder of the machine at a
// time, confined to the browse roots (the working folder, the home folder and
// "/", computed once per process), hidden entries never shown, at most 500
// items.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/file.hpp"
#include "mirbex/file/error.hpp"

namespace mirbex::file {

inline constexpr std::size_t kMaxBrowseItems = 500;

using Paths = std::vector<std::filesystem::path>;

// The working folder, the home folder and "/", each resolved where it can
// be, sorted, duplicates dropped.
Paths default_browse_roots();

// The browse roots of the router: computed by `provider` on first use, then
// kept for the life of the process; every copy shares them.
class BrowseRoots {
 public:
  BrowseRoots();
  explicit BrowseRoots(std::function<Paths()> provider);
  // Blocks while the first computation runs.
  Paths get() const;

 private:
  struct Cell {
    std::once_flag once;
    Paths roots;
  };
  std::shared_ptr<Cell> cell_;
  std::shared_ptr<std::function<Paths()>> provider_;
};

// `hidden`: folders never browsed nor listed (the server's own data folder),
// refused as a folder outside the roots.
FileResult<std::filesystem::path> resolve_browse_path(std::string_view input, const Paths& roots,
                                                      const Paths& hidden = {});
FileResult<api_types::file::BrowseDirectoryResponse> list_directory(const std::filesystem::path& folder,
                                                                    bool show_files, const Paths& roots,
                                                                    const Paths& hidden = {});
FileResult<api_types::file::BrowseDirectoryResponse> browse(const std::optional<std::string>& path,
                                                            bool show_files, const Paths& roots,
                                                            const Paths& hidden = {});

}  // namespace mirbex::file
