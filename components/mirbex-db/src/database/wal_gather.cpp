#include "database/wal_gather.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace mirbex::db::detail {
namespace {

// A log frame's header: page number, then the database's size in pages
// after the commit (zero in a frame that does not end a commit), both
// big-endian, then salts and checksums.
constexpr int kFrameHeaderSize = 24;

bool ends_commit(const void* header) {
  const auto* b = static_cast<const unsigned char*>(header);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

// A layer registered over a base VFS; SQLite keeps a pointer to `vfs`, so
// layers live as long as the process.
struct Layer {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string name;
};

sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<Layer*>(vfs->pAppData)->base; }

// A log file opened through the layer. SQLite gives the layer szOsFile
// bytes; this struct comes first and the base VFS's own file after it.
struct GatherFile {
  sqlite3_file file{};  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  std::vector<unsigned char> pending;
  sqlite3_int64 start = 0;            // where `pending` goes in the file
  sqlite3_int64 commit_page_at = -1;  // where the page of the commit frame last begun goes
};

constexpr std::size_t kRealOffset = (sizeof(GatherFile) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

GatherFile& gather_of(sqlite3_file* f) { return *reinterpret_cast<GatherFile*>(f); }
const sqlite3_io_methods& real_methods(const GatherFile& g) { return *g.real->pMethods; }

int flush(GatherFile& g) {
  if (g.pending.empty()) return SQLITE_OK;
  const int rc =
      real_methods(g).xWrite(g.real, g.pending.data(), static_cast<int>(g.pending.size()), g.start);
  // A failed write is reported to SQLite, which gives up the transaction;
  // its bytes are not written later.
  g.pending.clear();
  return rc;
}

// ---- the log file's methods ----

int gather_close(sqlite3_file* f) {
  auto& g = gather_of(f);
  const int flushed = flush(g);
  const int closed = real_methods(g).xClose(g.real);
  g.~GatherFile();
  return flushed != SQLITE_OK ? flushed : closed;
}

int gather_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  auto& g = gather_of(f);
  const bool continues =
      !g.pending.empty() && offset == g.start + static_cast<sqlite3_int64>(g.pending.size());
  if (!g.pending.empty() && !continues) {
    if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  }
  // The page of a commit frame whose header came last: the commit is whole.
  const bool completes_commit = offset == g.commit_page_at;
  const bool commit_header = amount == kFrameHeaderSize && ends_commit(data);
  g.commit_page_at = commit_header ? offset + kFrameHeaderSize : -1;
  // A commit frame's header that starts a run is not held: that is a
  // header rewritten in place after its page (SQLite redoes the checksums
  // of a transaction that wrote a page twice), which no page follows; or
  // the header of a commit of one frame, which loses nothing.
  if (commit_header && !continues) return real_methods(g).xWrite(g.real, data, amount, offset);
  const auto size = static_cast<std::size_t>(amount);
  if (g.pending.size() + size > kWalGatherLimit) {
    if (const int rc = flush(g); rc != SQLITE_OK) return rc;
    if (size > kWalGatherLimit) return real_methods(g).xWrite(g.real, data, amount, offset);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  try {
    if (g.pending.empty()) g.start = offset;
    g.pending.insert(g.pending.end(), bytes, bytes + amount);
  } catch (const std::bad_alloc&) {
    if (const int rc = flush(g); rc != SQLITE_OK) return rc;
    return real_methods(g).xWrite(g.real, data, amount, offset);
  }
  if (completes_commit) return flush(g);
  return SQLITE_OK;
}

// A method of the log file that first writes what the buffer holds, then
// is the base file's own; and one that is the base file's own as it is.
template <auto Method, class... Args>
auto after_flush(sqlite3_file* f, Args... args) {
  auto& g = gather_of(f);
  const auto method = real_methods(g).*Method;
  if constexpr (std::is_void_v<decltype(method(g.real, args...))>) {
    (void)flush(g);  // no way to tell SQLite; a log file is never asked this
    method(g.real, args...);
  } else {
    if (const int rc = flush(g); rc != SQLITE_OK) return rc;
    return method(g.real, args...);
  }
}

template <auto Method, class... Args>
auto as_is(sqlite3_file* f, Args... args) {
  auto& g = gather_of(f);
  return (real_methods(g).*Method)(g.real, args...);
}

// One table per version of the base's methods, so that SQLite calls no
// method the base file lacks.
constexpr sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  using M = sqlite3_io_methods;
  m.xClose = gather_close;
  m.xRead = after_flush<&M::xRead, void*, int, sqlite3_int64>;
  m.xWrite = gather_write;
  m.xTruncate = after_flush<&M::xTruncate, sqlite3_int64>;
  m.xSync = after_flush<&M::xSync, int>;
  m.xFileSize = after_flush<&M::xFileSize, sqlite3_int64*>;
  m.xLock = after_flush<&M::xLock, int>;
  m.xUnlock = after_flush<&M::xUnlock, int>;
  m.xCheckReservedLock = after_flush<&M::xCheckReservedLock, int*>;
  m.xFileControl = after_flush<&M::xFileControl, int, void*>;
  m.xSectorSize = as_is<&M::xSectorSize>;
  m.xDeviceCharacteristics = as_is<&M::xDeviceCharacteristics>;
  if (version >= 2) {
    m.xShmMap = after_flush<&M::xShmMap, int, int, int, void volatile**>;
    m.xShmLock = after_flush<&M::xShmLock, int, int, int>;
    m.xShmBarrier = after_flush<&M::xShmBarrier>;
    m.xShmUnmap = after_flush<&M::xShmUnmap, int>;
  }
  if (version >= 3) {
    m.xFetch = after_flush<&M::xFetch, sqlite3_int64, int, void**>;
    m.xUnfetch = as_is<&M::xUnfetch, sqlite3_int64, void*>;
  }
  return m;
}

constexpr std::array<sqlite3_io_methods, 3> kMethods = {methods_of_version(1), methods_of_version(2),
                                                        methods_of_version(3)};

// ---- the VFS ----

int layer_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
  auto* g = new (file) GatherFile;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  g->real->pMethods = nullptr;
  const int rc = base->xOpen(base, name, g->real, flags, out_flags);
  if (g->real->pMethods == nullptr) {
    // Nothing to close: SQLite will not call the layer's close either.
    g->~GatherFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  const int version = g->real->pMethods->iVersion;
  g->file.pMethods = &kMethods[static_cast<std::size_t>(version < 1 ? 1 : version > 3 ? 3 : version) - 1];
  return rc;
}

// A method of the layer that is the base VFS's own.
template <auto Method, class... Args>
auto to_base(sqlite3_vfs* vfs, Args... args) {
  sqlite3_vfs* base = base_of(vfs);
  return (base->*Method)(base, args...);
}

int layer_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xGetLastError != nullptr ? base->xGetLastError(base, size, out) : 0;
}

std::mutex& layers_mutex() {
  static std::mutex m;
  return m;
}

std::deque<Layer>& layers() {
  static auto* all = new std::deque<Layer>;  // never destroyed: SQLite may use a layer until the end
  return *all;
}

}  // namespace

int register_wal_gathering_vfs(const char* name, sqlite3_vfs* base) {
  if (name == nullptr || base == nullptr) return SQLITE_MISUSE;
  std::lock_guard lock(layers_mutex());
  if (sqlite3_vfs_find(name) != nullptr) return SQLITE_OK;
  Layer& layer = layers().emplace_back();
  layer.name = name;
  layer.base = base;
  sqlite3_vfs& v = layer.vfs;
  v.iVersion = base->iVersion < 3 ? base->iVersion : 3;
  v.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = layer.name.c_str();
  v.pAppData = &layer;
  v.xOpen = layer_open;
  using V = sqlite3_vfs;
  v.xDelete = to_base<&V::xDelete, const char*, int>;
  v.xAccess = to_base<&V::xAccess, const char*, int, int*>;
  v.xFullPathname = to_base<&V::xFullPathname, const char*, int, char*>;
  v.xDlOpen = base->xDlOpen != nullptr ? to_base<&V::xDlOpen, const char*> : nullptr;
  v.xDlError = base->xDlError != nullptr ? to_base<&V::xDlError, int, char*> : nullptr;
  v.xDlSym = base->xDlSym != nullptr ? to_base<&V::xDlSym, void*, const char*> : nullptr;
  v.xDlClose = base->xDlClose != nullptr ? to_base<&V::xDlClose, void*> : nullptr;
  v.xRandomness = to_base<&V::xRandomness, int, char*>;
  v.xSleep = to_base<&V::xSleep, int>;
  v.xCurrentTime = to_base<&V::xCurrentTime, double*>;
  v.xGetLastError = layer_get_last_error;
  if (v.iVersion >= 2) v.xCurrentTimeInt64 = to_base<&V::xCurrentTimeInt64, sqlite3_int64*>;
  if (v.iVersion >= 3) {
    v.xSetSystemCall = to_base<&V::xSetSystemCall, const char*, sqlite3_syscall_ptr>;
    v.xGetSystemCall = to_base<&V::xGetSystemCall, const char*>;
    v.xNextSystemCall = to_base<&V::xNextSystemCall, const char*>;
  }
  return sqlite3_vfs_register(&v, 0);
}

const char* wal_gathering_vfs() {
  static const char* const name = []() -> const char* {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return nullptr;
    static constexpr const char* kName = "mirbex-wal-gather";
    return register_wal_gathering_vfs(kName, base) == SQLITE_OK ? kName : nullptr;
  }();
  return name;
}

}  // namespace mirbex::db::detail
