// The page-encryption codec of the database: a SQLite VFS that encrypts every page of a database,
// its rollback journal and its write-ahead log, keyed by "PRAGMA key" and its relatives.
#pragma once

#include <sqlite3.h>

namespace rivlet::database {

// Registers the codec VFS (once; later calls only return the name) over SQLite's default VFS and
// returns its name, "tavrel-codec", to pass to sqlite3_open_v2. Null if SQLite has no default VFS.
// Thread-safe. The VFS is not made the default: a connection uses it only when it names it.
const char* register_codec_vfs();

} // namespace rivlet::database

#ifndef SQLITE_HAS_CODEC
extern "C" {
// Keys the main database of a connection opened through the codec VFS, as "PRAGMA hexkey" does.
// No key (null or length <= 0) stores pages in clear. SQLITE_BUSY inside a transaction, SQLITE_ERROR
// when the connection does not use the codec VFS or the file cannot take the key.
int sqlite3_key(sqlite3* db, const void* key, int length);
// Re-encrypts the main database under a new key, as "PRAGMA hexrekey" does. On any failure, and
// after a crash at any point, the file stays readable with the old key.
int sqlite3_rekey(sqlite3* db, const void* key, int length);
}
#endif
