#pragma once
// Browsing the workspace of a session, read only:
//
//   "file.list"  params {"session_id", "path"?, "cursor"?, "limit"? (1-200, 100)}
//                answer {"has_more", "items": [FileEntry...], "next"? (when has_more)}
//   "file.read"  params {"session_id", "path", "offset"? (0), "max_bytes"? (1-262144, 262144)}
//                answer {"data" (unpadded URL-safe base64), "eof", "modified_at"?, "offset", "size"}
//
// The application names the session's folder (FilePort::root_of); every
// access then goes through the confined file access, which never leads
// outside that folder, never shows hidden entries and never writes. File
// work runs on the blocking pool: at most two jobs of one device and four of
// all devices at once. Bytes asked of "file.read" are paid from the device's
// read allowance.
//
//   auto methods = file_methods(file_port, allowances);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mirbex/tunnel/channel/outbox.hpp"
#include "mirbex/tunnel/remote/catalog.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/rpc/allowances.hpp"
#include "mirbex/tunnel/rpc/method.hpp"

namespace mirbex::tunnel::remote {

inline constexpr std::size_t kFileJobs = 4;
inline constexpr std::size_t kMaxFilePath = 4096;
inline constexpr std::size_t kMaxFileCursor = 2048;
inline constexpr std::uint64_t kDefaultListLimit = 100;
inline constexpr std::uint64_t kMaxListLimit = 200;
inline constexpr std::uint32_t kMaxReadBytes = 262144;
inline constexpr std::size_t kFilePageBytes = 523264;

// The places of file jobs shared by every device of the process (never closed).
const std::shared_ptr<Budget>& file_jobs();

// "file.list" and "file.read", in this order.
std::vector<std::shared_ptr<const rpc::Method>> file_methods(
    std::shared_ptr<FilePort> files, std::shared_ptr<rpc::DeviceAllowances> allowances);

}  // namespace mirbex::tunnel::remote
