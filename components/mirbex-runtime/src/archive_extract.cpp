/*
 * Streams an archive entry by entry from a libarchive reader into a disk writer and stops at the
 * first entry that breaks a rule. The two public functions differ in how the reader is opened,
 * from bytes or from a descriptor, and pass that step as a callable to one shared routine. Each
 * entry has its name checked, then its kind and size, then its link target, before its header and
 * data are written. Once the writer is closed, the links are judged together and the modes
 * narrowed. An error leaves what was already unpacked where it is.
 */
#include "archive_extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "archive_parts.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::runtime {

namespace {

// A name that stays inside the folder it is unpacked into.
bool is_contained_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // The bound is <= because a trailing slash leaves an empty last part: for "a/" the second round
  // starts at 2, the size, where substr is still valid. Only a whole part equal to ".." is
  // refused, so "a..b" passes and "a/../b" does not, although it would end up inside.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The text is kept per handle, so `a` has to be the side that failed, reader or writer.
std::string archive_failure(archive* a, std::string_view what) {
  return fmt::format("{}: {}", what, archive_parts::error_text(a));
}

// Unpacks what `open` opens on the reader into `target`.
template <class Open>
std::expected<void, std::string> extract_opened(Open&& open, const std::filesystem::path& target) {
  // No link in the folder's own path, so that the check against writing
  // through links looks at the archive's entries only.
  std::error_code ec;
  // canonical fails on a path that does not exist, so the caller makes the folder first.
  const auto into = std::filesystem::canonical(target, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", ec.message(), target.string()));
  if (const auto& library = load_archive(); !library) return std::unexpected(library.error());
  archive_parts::Reader reader(libarchive().read_new());
  archive_parts::Writer writer(libarchive().write_disk_new());
  // Whichever of the two was made is freed here, as on the later returns, by its unique_ptr.
  if (!reader || !writer) return std::unexpected("out of memory");
  libarchive().read_support_filter_all(reader.get());
  libarchive().read_support_format_tar(reader.get());
  libarchive().read_support_format_zip(reader.get());
  // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS has to stay out of these flags, since entry names are
  // made absolute below.
  libarchive().write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                        ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  libarchive().write_disk_set_standard_lookup(writer.get());
  if (open(reader.get()) != ARCHIVE_OK)
    return std::unexpected(archive_failure(reader.get(), "cannot open archive"));
  archive_parts::Budget budget;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = libarchive().read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry; only ARCHIVE_FAILED and ARCHIVE_FATAL lie below
    // it.
    if (r < ARCHIVE_WARN) return std::unexpected(archive_failure(reader.get(), "cannot read archive"));
    const char* raw_name = libarchive().entry_pathname(entry);
    // Copied because entry_set_pathname below replaces the entry's own text, while the errors go
    // on using the stored name. A null name becomes empty, which is_contained_name refuses.
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (auto refused = archive_parts::refused_entry_name(name, into))
      return std::unexpected(std::move(*refused));
    if (!is_contained_name(name))
      return std::unexpected(fmt::format("archive entry outside the target: {}", name));
    if (auto refused = budget.admit(entry, name)) return std::unexpected(std::move(*refused));
    // Joining drops the left side when the right one is absolute, so the name checks must come
    // first: "/x" would replace `into` whole.
    libarchive().entry_set_pathname(entry, (into / name).c_str());
    // The data folder's files are the user's alone.
    libarchive().entry_set_perm(entry, libarchive().entry_perm(entry) & 0700);
    if (const char* link = libarchive().entry_hardlink(entry); link != nullptr) {
      if (!is_contained_name(link))
        return std::unexpected(fmt::format("archive link outside the target: {} -> {}", name, link));
      // A hard link names another entry of the archive, so it needs the same prefix that entry's
      // path was given.
      libarchive().entry_set_hardlink(entry, (into / link).c_str());
    }
    // A symbolic link is kept as it is stored, and shipped so: it must not
    // name anything outside the unpacked tree.
    if (libarchive().entry_filetype(entry) == AE_IFLNK) {
      const char* raw_target = libarchive().entry_symlink(entry);
      const std::string_view target = raw_target != nullptr ? raw_target : "";
      // For the name "a/b" the depth is 1: "../c" brings it to 0 and passes, "../../c" brings it
      // to -1 and is refused.
      if (!archive_parts::link_stays_inside(name, target))
        return std::unexpected(fmt::format("archive link outside the target: {} -> {}", name, target));
    }
    if (libarchive().write_header(writer.get(), entry) < ARCHIVE_WARN)
      return std::unexpected(archive_failure(writer.get(), fmt::format("cannot write {}", name)));
    if (libarchive().entry_size(entry) > 0) {
      // admit() has already counted the header's size, so only data past it adds to the budget: a
      // header of 100 bytes with data up to 120 adds 20.
      switch (archive_parts::copy_entry_data(reader.get(), writer.get(), budget)) {
        case archive_parts::CopyEnd::Done:
          break;
        case archive_parts::CopyEnd::ReadFailed:
          return std::unexpected(archive_failure(reader.get(), "cannot read archive"));
        case archive_parts::CopyEnd::WriteFailed:
          return std::unexpected(archive_parts::write_failure_text(writer.get(), into, name));
        case archive_parts::CopyEnd::OverBudget:
          return std::unexpected(budget.over());
      }
    }
    if (libarchive().write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return std::unexpected(archive_failure(writer.get(), fmt::format("cannot finish {}", name)));
  }
  // libarchive sets the folders' final modes and times on closing, so this comes before the
  // narrowing below. Unlike the calls for single entries, even a warning fails here.
  if (libarchive().write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected(archive_failure(writer.get(), "cannot finish unpacking"));
  // Waits for the whole tree, since a link may lead through another one unpacked after it.
  if (const auto out = archive_parts::link_leading_out(into))
    return std::unexpected(fmt::format("archive link outside the target: {} -> {}", out->first, out->second));
  // (Folders the archive does not list were made with the library's modes.)
  if (auto narrowed = common::narrow_to_owner(into); !narrowed)
    return std::unexpected(narrowed.error().to_string());
  return {};
}

}  // namespace

std::expected<void, std::string> extract_archive_bytes(std::string_view bytes,
                                                       const std::filesystem::path& target) {
  // The bytes are read in place, not copied; the reader is freed inside extract_opened, so they
  // need to last for this call only.
  return extract_opened(
      [&](archive* reader) { return libarchive().read_open_memory(reader, bytes.data(), bytes.size()); },
      target);
}

std::expected<void, std::string> extract_archive_file(const std::filesystem::path& archive_path,
                                                      const std::filesystem::path& target) {
  // Held here for the whole unpacking, because libarchive does not close a descriptor given to
  // read_open_fd.
  common::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        fmt::format("{}: {}", std::generic_category().message(errno), archive_path.string()));
  return extract_opened(
      [&](archive* reader) { return libarchive().read_open_fd(reader, fd.get(), std::size_t{64} * 1024); },
      target);
}

}  // namespace mirbex::runtime
