/*
 * Opens libarchive at run time and fills a table of its functions, once for the process. The first
 * load_archive() does the work, and later calls get the same stored result, whether table or error
 * text. Archive code checks that result before it calls through the table.
 */
#include "mirbex/runtime/archive_library.hpp"

#include <vector>

#include "mirbex/common/shared_library.hpp"

namespace mirbex::runtime {

namespace {

std::expected<ArchiveLibrary, std::string> open_archive() {
  auto bind_all = [](const common::SharedLibrary& library, ArchiveLibrary& t) {
    // Each bind reports for itself and the full list of results goes back to the loader, so one
    // missing symbol does not keep the rest from being tried. A new function needs a member in
    // ArchiveLibrary and an entry here with its exact C name, as the text is not checked at
    // compile time.
    return std::vector<std::expected<void, std::string>>{
        library.bind(t.entry_filetype, "archive_entry_filetype"),
        library.bind(t.entry_hardlink, "archive_entry_hardlink"),
        library.bind(t.entry_pathname, "archive_entry_pathname"),
        library.bind(t.entry_perm, "archive_entry_perm"),
        library.bind(t.entry_set_filetype, "archive_entry_set_filetype"),
        library.bind(t.entry_set_gid, "archive_entry_set_gid"),
        library.bind(t.entry_set_hardlink, "archive_entry_set_hardlink"),
        library.bind(t.entry_set_pathname, "archive_entry_set_pathname"),
        library.bind(t.entry_set_perm, "archive_entry_set_perm"),
        library.bind(t.entry_set_size, "archive_entry_set_size"),
        library.bind(t.entry_set_symlink, "archive_entry_set_symlink"),
        library.bind(t.entry_set_uid, "archive_entry_set_uid"),
        library.bind(t.entry_size, "archive_entry_size"),
        library.bind(t.entry_symlink, "archive_entry_symlink"),
        library.bind(t.errno_of, "archive_errno"),
        library.bind(t.error_string, "archive_error_string"),
        library.bind(t.read_new, "archive_read_new"),
        library.bind(t.read_support_filter_all, "archive_read_support_filter_all"),
        library.bind(t.read_support_filter_gzip, "archive_read_support_filter_gzip"),
        library.bind(t.read_support_format_tar, "archive_read_support_format_tar"),
        library.bind(t.read_support_format_zip, "archive_read_support_format_zip"),
        library.bind(t.read_open_fd, "archive_read_open_fd"),
        library.bind(t.read_open_memory, "archive_read_open_memory"),
        library.bind(t.read_next_header, "archive_read_next_header"),
        library.bind(t.read_data, "archive_read_data"),
        library.bind(t.read_data_block, "archive_read_data_block"),
        library.bind(t.read_free, "archive_read_free"),
        library.bind(t.write_disk_new, "archive_write_disk_new"),
        library.bind(t.write_disk_set_options, "archive_write_disk_set_options"),
        library.bind(t.write_disk_set_standard_lookup, "archive_write_disk_set_standard_lookup"),
        library.bind(t.write_header, "archive_write_header"),
        library.bind(t.write_data, "archive_write_data"),
        library.bind(t.write_data_block, "archive_write_data_block"),
        library.bind(t.write_finish_entry, "archive_write_finish_entry"),
        library.bind(t.write_close, "archive_write_close"),
        library.bind(t.write_free, "archive_write_free"),
    };
  };
  // The number in the name is the library's ABI version, so the signatures in ArchiveLibrary have
  // to match that one.
  return common::SharedLibrary::load<ArchiveLibrary>("libarchive.so.13", bind_all);
}

}  // namespace

const std::expected<ArchiveLibrary, std::string>& load_archive() {
  // Threads that arrive during the first call wait for it to finish. A failure is kept too: a
  // library installed later is not seen until the process starts again.
  static const std::expected<ArchiveLibrary, std::string> loaded = open_archive();
  return loaded;
}

}  // namespace mirbex::runtime
