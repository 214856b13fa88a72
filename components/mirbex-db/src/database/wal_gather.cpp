#include "database/wal_gather.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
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

int gather_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xRead(g.real, out, amount, offset);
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

int gather_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xTruncate(g.real, size);
}

int gather_sync(sqlite3_file* f, int flags) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xSync(g.real, flags);
}

int gather_file_size(sqlite3_file* f, sqlite3_int64* size) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xFileSize(g.real, size);
}

int gather_lock(sqlite3_file* f, int level) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xLock(g.real, level);
}

int gather_unlock(sqlite3_file* f, int level) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xUnlock(g.real, level);
}

int gather_check_reserved_lock(sqlite3_file* f, int* out) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xCheckReservedLock(g.real, out);
}

int gather_file_control(sqlite3_file* f, int op, void* arg) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xFileControl(g.real, op, arg);
}

int gather_sector_size(sqlite3_file* f) {
  auto& g = gather_of(f);
  return real_methods(g).xSectorSize(g.real);
}

int gather_device_characteristics(sqlite3_file* f) {
  auto& g = gather_of(f);
  return real_methods(g).xDeviceCharacteristics(g.real);
}

int gather_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xShmMap(g.real, region, size, extend, out);
}

int gather_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xShmLock(g.real, offset, n, flags);
}

void gather_shm_barrier(sqlite3_file* f) {
  auto& g = gather_of(f);
  (void)flush(g);
  real_methods(g).xShmBarrier(g.real);
}

int gather_shm_unmap(sqlite3_file* f, int delete_flag) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xShmUnmap(g.real, delete_flag);
}

int gather_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  auto& g = gather_of(f);
  if (const int rc = flush(g); rc != SQLITE_OK) return rc;
  return real_methods(g).xFetch(g.real, offset, amount, out);
}

int gather_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  auto& g = gather_of(f);
  return real_methods(g).xUnfetch(g.real, offset, page);
}

// One table per version of the base's methods, so that SQLite calls no
// method the base file lacks.
constexpr sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = gather_close;
  m.xRead = gather_read;
  m.xWrite = gather_write;
  m.xTruncate = gather_truncate;
  m.xSync = gather_sync;
  m.xFileSize = gather_file_size;
  m.xLock = gather_lock;
  m.xUnlock = gather_unlock;
  m.xCheckReservedLock = gather_check_reserved_lock;
  m.xFileControl = gather_file_control;
  m.xSectorSize = gather_sector_size;
  m.xDeviceCharacteristics = gather_device_characteristics;
  if (version >= 2) {
    m.xShmMap = gather_shm_map;
    m.xShmLock = gather_shm_lock;
    m.xShmBarrier = gather_shm_barrier;
    m.xShmUnmap = gather_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = gather_fetch;
    m.xUnfetch = gather_unfetch;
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

int layer_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDelete(base, name, sync_dir);
}

int layer_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xAccess(base, name, flags, out);
}

int layer_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xFullPathname(base, name, size, out);
}

void* layer_dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDlOpen(base, name);
}

void layer_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  base->xDlError(base, size, out);
}

void (*layer_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDlSym(base, handle, symbol);
}

void layer_dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* base = base_of(vfs);
  base->xDlClose(base, handle);
}

int layer_randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xRandomness(base, size, out);
}

int layer_sleep(sqlite3_vfs* vfs, int micros) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xSleep(base, micros);
}

int layer_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xCurrentTime(base, out);
}

int layer_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xGetLastError != nullptr ? base->xGetLastError(base, size, out) : 0;
}

int layer_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xCurrentTimeInt64(base, out);
}

int layer_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xSetSystemCall(base, name, call);
}

sqlite3_syscall_ptr layer_get_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xGetSystemCall(base, name);
}

const char* layer_next_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xNextSystemCall(base, name);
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
  v.xDelete = layer_delete;
  v.xAccess = layer_access;
  v.xFullPathname = layer_full_pathname;
  v.xDlOpen = base->xDlOpen != nullptr ? layer_dl_open : nullptr;
  v.xDlError = base->xDlError != nullptr ? layer_dl_error : nullptr;
  v.xDlSym = base->xDlSym != nullptr ? layer_dl_sym : nullptr;
  v.xDlClose = base->xDlClose != nullptr ? layer_dl_close : nullptr;
  v.xRandomness = layer_randomness;
  v.xSleep = layer_sleep;
  v.xCurrentTime = layer_current_time;
  v.xGetLastError = layer_get_last_error;
  if (v.iVersion >= 2) v.xCurrentTimeInt64 = layer_current_time_int64;
  if (v.iVersion >= 3) {
    v.xSetSystemCall = layer_set_system_call;
    v.xGetSystemCall = layer_get_system_call;
    v.xNextSystemCall = layer_next_system_call;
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
