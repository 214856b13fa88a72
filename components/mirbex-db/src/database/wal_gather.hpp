#pragma once
// The file layer every connection opens its database through: the platform's
// default SQLite VFS, except that a transaction's writes to the write-ahead
// log reach the file in one write instead of two a page.
//
// SQLite writes each log frame as two writes that follow one another, the
// frame's 24-byte header and its page, so a commit of 15 pages costs 30
// system calls. This layer keeps the writes to a log file that continue one
// another in a buffer, and writes the buffer out in one call:
// - as soon as it holds a commit frame whole (the frame whose header carries
//   the database's size, which SQLite writes last in a commit). The write
//   that completes the frame returns the outcome of the whole commit's
//   write, before SQLite syncs the file and lets other connections see the
//   commit; so a commit is in the file, or its failure reported, exactly
//   where it was without this layer, whatever the synchronous setting. (A
//   commit frame's header that does not continue the buffer is written at
//   once: a header SQLite rewrites in place has no page after it.);
// - before any other call on the file (a read, a sync, its size, a
//   truncation, a file control, a lock, the close) and before a write that
//   does not continue the buffer, so that SQLite never finds the file other
//   than as it wrote it;
// - before it would grow past kWalGatherLimit (the pages of a large
//   transaction that spill from the cache before their commit).
// The bytes and their order in the file are SQLite's own; only the number
// of calls changes. Other files (the database, its shared-memory index,
// journals) are the default VFS's, untouched.

#include <cstddef>

struct sqlite3_vfs;

namespace mirbex::db::detail {

// The most a log file's buffer holds, so the most one write of the layer
// asks of the default VFS: below the 128 KiB that the Unix VFS writes in
// one call at most.
inline constexpr std::size_t kWalGatherLimit = 120 * 1024;

// The name of the layer over the default VFS, registered on the first call
// (from any thread); nullptr when it could not be registered, and
// connections then open with the default VFS.
const char* wal_gathering_vfs();

// Registers a layer named `name` over `base` (not as the default VFS), for
// tests that put a VFS of their own beneath it. A SQLite result code.
int register_wal_gathering_vfs(const char* name, sqlite3_vfs* base);

}  // namespace mirbex::db::detail
