// The SHA-256 check of a downloaded archive and its unpacking, both streamed
// from the file: memory stays flat whatever the archive's size.

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "../archive_parts.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/runtime/node/managed.hpp"

namespace mirbex::runtime::node_runtime::managed {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<common::UniqueFd, NodeRuntimeError> open_read(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(NodeRuntimeError::io_system(last_error()));
  return fd;
}

using archive_parts::error_text;

enum class Policy { TarGz, Zip };

struct Climbs {};

// The stored name as it is written below the destination, nothing to skip
// the entry, or Climbs for a name that leaves the destination, which fails
// the unpacking. An absolute name climbs (archive_parts::refused_entry_name
// words it for an entry). Tar: any ".." component climbs. Zip: a ".." above
// the destination climbs.
std::expected<std::optional<std::string>, Climbs> contained_name(std::string_view name, Policy policy) {
  if (name.starts_with('/')) return std::unexpected(Climbs{});
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const auto part = name.substr(start, slash - start);
    if (part == "..") {
      if (policy == Policy::TarGz || --depth < 0) return std::unexpected(Climbs{});
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::expected<void, NodeRuntimeError> unpack(const fs::path& archive_path, const fs::path& destination,
                                             Policy policy) {
  auto opened = open_read(archive_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  auto fail = [policy](std::string text) {
    return std::unexpected(policy == Policy::TarGz
                               ? node_error("extract tar.gz failed: {}", quoted(std::move(text)))
                               : node_error("read zip entry failed: {}", quoted(std::move(text))));
  };
  if (const auto& library = load_archive(); !library) return fail(library.error());
  std::error_code ec;
  if (auto made = common::create_private_directories(destination); !made)
    return std::unexpected(NodeRuntimeError::io_system(made.error().code()));
  const auto into = fs::canonical(destination, ec);
  if (ec) return std::unexpected(NodeRuntimeError::io_system(ec));
  archive_parts::Reader reader(libarchive().read_new());
  archive_parts::Writer writer(libarchive().write_disk_new());
  // A write that fails or falls short (a full disk) fails the unpacking.
  auto write_failed = [&](const std::string& name) -> std::expected<void, NodeRuntimeError> {
    const int code = libarchive().errno_of(writer.get());
    if (code == ENOSPC || code == EDQUOT)
      return std::unexpected(node_error("extract failed: no space left on the device holding {} (writing {})",
                                        quoted(into), quoted(name)));
    return fail(archive_parts::write_failure_text(writer.get(), into, name));
  };
  if (policy == Policy::TarGz) {
    libarchive().read_support_filter_gzip(reader.get());
    libarchive().read_support_format_tar(reader.get());
  } else {
    libarchive().read_support_format_zip(reader.get());
  }
  // Permission bits without set-id and sticky bits, times kept, no owners;
  // nothing is written through a link, whatever the archive holds.
  libarchive().write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                        ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                        ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (libarchive().read_open_fd(reader.get(), fd, std::size_t{64} * 1024) != ARCHIVE_OK) {
    if (policy == Policy::Zip)
      return std::unexpected(node_error("open zip failed: {}", quoted(error_text(reader.get()))));
    return fail(error_text(reader.get()));
  }
  archive_parts::Budget budget;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = libarchive().read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(error_text(reader.get()));
    const char* raw = libarchive().entry_pathname(entry);
    const std::string stored = raw != nullptr ? raw : "";
    if (auto refused = archive_parts::refused_entry_name(stored, into)) return fail(std::move(*refused));
    auto contained = contained_name(stored, policy);
    if (!contained) return fail("archive entry outside the target: " + stored);
    auto& name = *contained;
    if (!name) continue;
    if (auto refused = budget.admit(entry, stored)) return fail(std::move(*refused));
    libarchive().entry_set_pathname(entry, (into / *name).c_str());
    // The data folder's files are the user's alone.
    libarchive().entry_set_perm(entry, libarchive().entry_perm(entry) & 0700);
    libarchive().entry_set_uid(entry, ::getuid());
    libarchive().entry_set_gid(entry, ::getgid());
    if (const char* link = libarchive().entry_hardlink(entry); link != nullptr) {
      auto target = contained_name(link, policy);
      if (!target || !*target)
        return fail(fmt::format("archive link outside the target: {} -> {}", stored, link));
      libarchive().entry_set_hardlink(entry, (into / **target).c_str());
    }
    // A tar link is kept as it is stored: it must not name anything outside
    // the unpacked tree.
    if (policy == Policy::TarGz && libarchive().entry_filetype(entry) == AE_IFLNK) {
      const char* raw_target = libarchive().entry_symlink(entry);
      const std::string target = raw_target != nullptr ? raw_target : "";
      if (!archive_parts::link_stays_inside(*name, target))
        return fail(fmt::format("archive link outside the target: {} -> {}", stored, target));
    }
    std::string link_text;
    if (policy == Policy::Zip && libarchive().entry_filetype(entry) == AE_IFLNK) {
      // A zip link becomes a file holding the link's text.
      link_text = libarchive().entry_symlink(entry) != nullptr ? libarchive().entry_symlink(entry) : "";
      libarchive().entry_set_symlink(entry, nullptr);
      libarchive().entry_set_filetype(entry, AE_IFREG);
      libarchive().entry_set_size(entry, static_cast<la_int64_t>(link_text.size()));
    }
    if (libarchive().write_header(writer.get(), entry) < ARCHIVE_WARN) return fail(error_text(writer.get()));
    if (!link_text.empty()) {
      if (libarchive().write_data(writer.get(), link_text.data(), link_text.size()) !=
          static_cast<la_ssize_t>(link_text.size()))
        return write_failed(*name);
    } else if (libarchive().entry_size(entry) > 0) {
      switch (archive_parts::copy_entry_data(reader.get(), writer.get(), budget)) {
        case archive_parts::CopyEnd::Done:
          break;
        case archive_parts::CopyEnd::ReadFailed:
          return fail(error_text(reader.get()));
        case archive_parts::CopyEnd::WriteFailed:
          return write_failed(*name);
        case archive_parts::CopyEnd::OverBudget:
          return fail(budget.over());
      }
    }
    if (libarchive().write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(error_text(writer.get()));
  }
  if (libarchive().write_close(writer.get()) != ARCHIVE_OK) return fail(error_text(writer.get()));
  if (const auto out = archive_parts::link_leading_out(into))
    return fail(fmt::format("archive link outside the target: {} -> {}", out->first, out->second));
  // (Folders the archive does not list were made with the library's modes.)
  if (auto narrowed = common::narrow_to_owner(into); !narrowed)
    return std::unexpected(NodeRuntimeError::io_system(narrowed.error().code()));
  return {};
}

}  // namespace

std::expected<void, NodeRuntimeError> verify_archive_checksum(const fs::path& path,
                                                              std::string_view expected) {
  auto opened = open_read(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 256 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(NodeRuntimeError::io_system(last_error()));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  const std::string got = common::text::hex_encode(std::span<const std::uint8_t>(digest.data(), size));
  if (common::text::ascii_lower(got) == common::text::ascii_lower(expected)) return {};
  return std::unexpected(node_error("managed node archive checksum mismatch for {}: expected {}, got {}",
                                    quoted(path), quoted(std::string(expected)), quoted(got)));
}

std::expected<void, NodeRuntimeError> extract_tar_gz(const fs::path& archive, const fs::path& destination) {
  return unpack(archive, destination, Policy::TarGz);
}

std::expected<void, NodeRuntimeError> extract_zip(const fs::path& archive, const fs::path& destination) {
  return unpack(archive, destination, Policy::Zip);
}

std::expected<void, NodeRuntimeError> extract_folder_into(const fs::path& archive, bool zip,
                                                          const fs::path& root, const std::string& folder) {
  // Unpacked into a private folder of its own beside the install: a refused
  // or failed unpacking (a truncated archive, a link out, a full disk) takes
  // that folder with it, and only a complete tree is moved into place.
  const fs::path staging = root / (folder + ".unpacking");
  std::error_code ec;
  fs::remove_all(staging, ec);
  auto unpacked = unpack(archive, staging, zip ? Policy::Zip : Policy::TarGz);
  if (unpacked && fs::symlink_status(staging / folder, ec).type() == fs::file_type::directory) {
    const fs::path target = root / folder;
    fs::remove_all(target, ec);
    fs::rename(staging / folder, target, ec);
    if (ec) unpacked = std::unexpected(NodeRuntimeError::io_system(ec));
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return unpacked;
}

}  // namespace mirbex::runtime::node_runtime::managed
