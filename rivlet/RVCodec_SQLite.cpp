// The page-encryption codec as a VFS shim over SQLite's default VFS: page transforms on the way to
// and from the database file, its rollback journal and its write-ahead log; the key pragmas; and the
// rekey, which keeps an undo copy of the file so that a failure or a crash leaves the old key working.
#include "Rivlet/RVCodec_SQLite.h"

#include "RVCodec_SQLite_page.h"
#include "Rivlet/RVCrc32.h"
#include "Rivlet/RVHex.h"

#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace rivlet::database {

namespace {

using codec::nonce_size;
using codec::page_key;

constexpr char vfs_name[] = "tavrel-codec";
constexpr char undo_suffix[] = "-rekey";
constexpr char wal_suffix[] = "-wal";

constexpr int min_page_size = 512;
constexpr int max_page_size = 65536;
constexpr int header_page_size_offset = 16;
constexpr int wal_header_size = 32;
constexpr int wal_header_page_size_offset = 8;
constexpr int wal_frame_header_size = 24;
constexpr int journal_page_number_size = 4;
// Journal headers sit on sector boundaries and records are 8 bytes longer than a page, so the page
// image of a record, which follows its 4-byte page number, is the only page-sized write at 4 mod 8.
constexpr int journal_record_alignment = 8;
constexpr sqlite3_int64 pending_byte_offset = 0x40000000;

// The undo copy of a rekey: a header, then the file's pages exactly as they were on disk.
constexpr char undo_magic[16] = "tavrel undo v1";
constexpr int undo_header_size = 512;
constexpr int undo_header_checked = 24;

enum class file_kind { database, journal, wal, other };

// The codec state of one database file (main or attached) of one connection.
struct database_state {
    page_key key;
    bool keyed = false;         // a key (maybe the empty one) was applied
    bool wants_reserve = false; // the reserve request is due at the next lock
    bool read_only = false;
    sqlite3** connection = nullptr;
    int lock = SQLITE_LOCK_NONE;
    int page_size = 0;
    std::string path;
    // Whether a rekey's undo copy was looked for since the shared lock was taken.
    bool undo_checked = false;
    // Page 1's nonce when no undo copy was last seen. A rekey writes page 1 first, under a fresh nonce,
    // so while page 1 keeps this nonce the pages are as they were then and a reader needs no look.
    bool nonce_known = false;
    unsigned char checked_nonce[nonce_size] = {};
    // Page 1 as read when the shared lock was taken, for the pager's read of the change counter that
    // follows at once; any other access of the file drops it.
    std::vector<unsigned char> first_page;
    bool first_page_fresh = false;
};

struct codec_file {
    sqlite3_file base;
    sqlite3_file* real;
    file_kind kind;
    database_state* state; // database files: owned
    codec_file* database;  // journal and write-ahead log: the database they belong to
    unsigned char* buffer; // one page (or frame), reused by every transform of this file
    int buffer_size;
    // The last page number read or written, and where: a journal record and a log frame carry it
    // just before the page image.
    sqlite3_int64 page_number_offset;
    std::uint32_t page_number;
    int wal_page_size;
};

sqlite3_vfs* underlying = nullptr;
sqlite3_vfs codec_vfs;
extern const sqlite3_io_methods codec_methods;

codec_file* as_codec(sqlite3_file* file) {
    return reinterpret_cast<codec_file*>(file);
}
sqlite3_file* real_of(sqlite3_file* file) {
    return as_codec(file)->real;
}

std::uint32_t get_big_endian(const unsigned char* bytes) {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
           bytes[3];
}

void put_big_endian(unsigned char* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

bool is_page_size(sqlite3_int64 size) {
    return size >= min_page_size && size <= max_page_size && (size & (size - 1)) == 0;
}

int page_size_from_header(const unsigned char* header) {
    const int size = header[0] << 8 | header[1];
    return size == 1 ? max_page_size : size;
}

const page_key* key_of(const codec_file* file) {
    const database_state* state = file->kind == file_kind::database ? file->state
                                  : file->database != nullptr       ? file->database->state
                                                                    : nullptr;
    return state != nullptr && state->key.encrypts() ? &state->key : nullptr;
}

bool ensure_buffer(codec_file* file, int size) {
    if (file->buffer_size >= size)
        return true;
    auto* bigger = static_cast<unsigned char*>(sqlite3_realloc(file->buffer, size));
    if (bigger == nullptr)
        return false;
    file->buffer = bigger;
    file->buffer_size = size;
    return true;
}

// Reads the page size from the clear bytes of the database header; 0 when the file has none.
int stored_page_size(sqlite3_file* real) {
    unsigned char bytes[2];
    if (real->pMethods->xRead(real, bytes, sizeof bytes, header_page_size_offset) != SQLITE_OK)
        return 0;
    const int size = page_size_from_header(bytes);
    return is_page_size(size) ? size : 0;
}

// The reserved bytes per page recorded in the header, or -1 for a file without a header yet.
int stored_reserve(sqlite3_file* real, int* reserve) {
    unsigned char byte = 0;
    const int rc = real->pMethods->xRead(real, &byte, 1, codec::reserve_offset);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        *reserve = -1;
        return SQLITE_OK;
    }
    *reserve = byte;
    return rc;
}

// ---- the database file ----

int read_database(codec_file* file, const page_key& key, void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = file->real;
    database_state* state = file->state;
    const bool first_page_fresh = state->first_page_fresh;
    state->first_page_fresh = false;
    // The header read that starts every use of the file refreshes the page size.
    if (state->page_size == 0 || offset == 0) {
        const int size = stored_page_size(real);
        if (size != 0)
            state->page_size = size;
    }
    const int page_size = state->page_size;
    if (page_size == 0)
        return real->pMethods->xRead(real, data, amount, offset);
    if (amount == page_size && offset % page_size == 0) {
        const int rc = real->pMethods->xRead(real, data, amount, offset);
        if (rc != SQLITE_OK)
            return rc;
        const auto number = static_cast<std::uint32_t>(offset / page_size + 1);
        return key.decrypt(static_cast<unsigned char*>(data), page_size, number) ? SQLITE_OK
                                                                                 : SQLITE_IOERR_READ;
    }
    // Part of a page (the header, the change counter): read and decrypt only what precedes the part,
    // and the nonce.
    const int usable = page_size - nonce_size;
    auto* out = static_cast<unsigned char*>(data);
    while (amount > 0) {
        const sqlite3_int64 page_start = offset - offset % page_size;
        const int skip = static_cast<int>(offset - page_start);
        const int part = amount < page_size - skip ? amount : page_size - skip;
        const int prefix = skip + part;
        if (!ensure_buffer(file, page_size))
            return SQLITE_IOERR_NOMEM;
        // The whole page in one read: the nonce sits at its end, and a second system call for it
        // costs more than the bytes between.
        int rc = SQLITE_OK;
        if (first_page_fresh && page_start == 0 && state->first_page.size() == std::size_t(page_size))
            std::memcpy(file->buffer, state->first_page.data(), page_size);
        else
            rc = real->pMethods->xRead(real, file->buffer, page_size, page_start);
        if (rc == SQLITE_IOERR_SHORT_READ) // past the end: let SQLite see the short read as it is
            return real->pMethods->xRead(real, out, amount, offset);
        if (rc != SQLITE_OK)
            return rc;
        unsigned char nonce[nonce_size];
        std::memcpy(nonce, file->buffer + usable, nonce_size);
        const auto number = static_cast<std::uint32_t>(page_start / page_size + 1);
        if (!key.decrypt_prefix(file->buffer, prefix < usable ? prefix : usable, nonce, number))
            return SQLITE_IOERR_READ;
        if (prefix > usable)
            std::memset(file->buffer + usable, 0, prefix - usable);
        std::memcpy(out, file->buffer + skip, part);
        out += part;
        offset += part;
        amount -= part;
    }
    return SQLITE_OK;
}

int write_database(codec_file* file, const page_key& key, const void* data, int amount,
                   sqlite3_int64 offset) {
    database_state* state = file->state;
    state->first_page_fresh = false;
    if (state->page_size == 0)
        state->page_size = stored_page_size(file->real);
    if (state->page_size == 0 && is_page_size(amount))
        state->page_size = amount;
    const int page_size = state->page_size;
    // SQLite writes whole pages only; anything else would reach the disk in clear.
    if (amount != page_size || offset % page_size != 0 || !ensure_buffer(file, page_size))
        return SQLITE_IOERR_WRITE;
    const auto number = static_cast<std::uint32_t>(offset / page_size + 1);
    if (!key.encrypt(static_cast<const unsigned char*>(data), file->buffer, page_size, number))
        return SQLITE_IOERR_WRITE;
    const int rc = file->real->pMethods->xWrite(file->real, file->buffer, page_size, offset);
    // Our own write of page 1, under a lock taken after the look for an undo copy: the new nonce is
    // as good as the one seen then.
    if (number == 1 && state->undo_checked) {
        state->nonce_known = rc == SQLITE_OK;
        std::memcpy(state->checked_nonce, file->buffer + page_size - nonce_size, nonce_size);
    }
    return rc;
}

// ---- journal and write-ahead log ----

int page_number_before(codec_file* file, sqlite3_int64 offset, std::uint32_t* number) {
    if (file->page_number_offset == offset) {
        *number = file->page_number;
        return SQLITE_OK;
    }
    unsigned char bytes[4];
    const int rc = file->real->pMethods->xRead(file->real, bytes, sizeof bytes, offset);
    *number = get_big_endian(bytes);
    return rc;
}

void remember_page_number(codec_file* file, const void* data, sqlite3_int64 offset) {
    file->page_number_offset = offset;
    file->page_number = get_big_endian(static_cast<const unsigned char*>(data));
}

bool is_journal_page(int amount, sqlite3_int64 offset) {
    return is_page_size(amount) && offset % journal_record_alignment == journal_page_number_size;
}

int write_journal(codec_file* file, const void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = file->real;
    if (amount == journal_page_number_size)
        remember_page_number(file, data, offset);
    const page_key* key = key_of(file);
    if (key == nullptr || !is_journal_page(amount, offset))
        return real->pMethods->xWrite(real, data, amount, offset);
    std::uint32_t number = 0;
    int rc = page_number_before(file, offset - journal_page_number_size, &number);
    if (rc != SQLITE_OK)
        return rc;
    if (!ensure_buffer(file, amount) ||
        !key->encrypt(static_cast<const unsigned char*>(data), file->buffer, amount, number))
        return SQLITE_IOERR_WRITE;
    return real->pMethods->xWrite(real, file->buffer, amount, offset);
}

int read_journal(codec_file* file, void* data, int amount, sqlite3_int64 offset) {
    const int rc = file->real->pMethods->xRead(file->real, data, amount, offset);
    if (rc != SQLITE_OK)
        return rc;
    if (amount == journal_page_number_size)
        remember_page_number(file, data, offset);
    const page_key* key = key_of(file);
    if (key == nullptr || !is_journal_page(amount, offset))
        return SQLITE_OK;
    std::uint32_t number = 0;
    const int number_rc = page_number_before(file, offset - journal_page_number_size, &number);
    if (number_rc != SQLITE_OK)
        return number_rc;
    return key->decrypt(static_cast<unsigned char*>(data), amount, number) ? SQLITE_OK : SQLITE_IOERR_READ;
}

int wal_page_size(codec_file* file) {
    if (file->wal_page_size == 0) {
        unsigned char bytes[4];
        if (file->real->pMethods->xRead(file->real, bytes, sizeof bytes, wal_header_page_size_offset) ==
            SQLITE_OK)
            file->wal_page_size = static_cast<int>(get_big_endian(bytes));
    }
    return is_page_size(file->wal_page_size) ? file->wal_page_size : 0;
}

// Where a log access falls: a frame header, a frame's page, a whole frame, or something else.
enum class wal_part { frame_header, page, frame, other };

wal_part classify_wal(int page_size, int amount, sqlite3_int64 offset) {
    if (page_size == 0 || offset < wal_header_size)
        return wal_part::other;
    const int frame_size = page_size + wal_frame_header_size;
    const sqlite3_int64 within = (offset - wal_header_size) % frame_size;
    if (within == 0 && amount == wal_frame_header_size)
        return wal_part::frame_header;
    if (within == 0 && amount == frame_size)
        return wal_part::frame;
    if (within == wal_frame_header_size && amount == page_size)
        return wal_part::page;
    return wal_part::other;
}

int write_wal(codec_file* file, const void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = file->real;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (offset == 0 && amount >= wal_header_size)
        file->wal_page_size = static_cast<int>(get_big_endian(bytes + wal_header_page_size_offset));
    const page_key* key = key_of(file);
    if (key == nullptr || offset == 0)
        return real->pMethods->xWrite(real, data, amount, offset);
    const int page_size = wal_page_size(file);
    switch (classify_wal(page_size, amount, offset)) {
    case wal_part::frame_header:
        remember_page_number(file, data, offset);
        return real->pMethods->xWrite(real, data, amount, offset);
    case wal_part::page: {
        std::uint32_t number = 0;
        const int rc = page_number_before(file, offset - wal_frame_header_size, &number);
        if (rc != SQLITE_OK)
            return rc;
        if (!ensure_buffer(file, page_size) || !key->encrypt(bytes, file->buffer, page_size, number))
            return SQLITE_IOERR_WRITE;
        return real->pMethods->xWrite(real, file->buffer, page_size, offset);
    }
    case wal_part::frame:
        if (!ensure_buffer(file, amount))
            return SQLITE_IOERR_WRITE;
        std::memcpy(file->buffer, bytes, wal_frame_header_size);
        if (!key->encrypt(bytes + wal_frame_header_size, file->buffer + wal_frame_header_size, page_size,
                          get_big_endian(bytes)))
            return SQLITE_IOERR_WRITE;
        return real->pMethods->xWrite(real, file->buffer, amount, offset);
    case wal_part::other:
        break;
    }
    // A write that cuts through a page would put plaintext on disk.
    return SQLITE_IOERR_WRITE;
}

int read_wal(codec_file* file, void* data, int amount, sqlite3_int64 offset) {
    const int rc = file->real->pMethods->xRead(file->real, data, amount, offset);
    if (rc != SQLITE_OK)
        return rc;
    auto* bytes = static_cast<unsigned char*>(data);
    if (offset == 0 && amount >= wal_header_size)
        file->wal_page_size = static_cast<int>(get_big_endian(bytes + wal_header_page_size_offset));
    const page_key* key = key_of(file);
    if (key == nullptr)
        return SQLITE_OK;
    const int page_size = wal_page_size(file);
    switch (classify_wal(page_size, amount, offset)) {
    case wal_part::frame_header:
        remember_page_number(file, data, offset);
        return SQLITE_OK;
    case wal_part::page: {
        std::uint32_t number = 0;
        const int number_rc = page_number_before(file, offset - wal_frame_header_size, &number);
        if (number_rc != SQLITE_OK)
            return number_rc;
        return key->decrypt(bytes, page_size, number) ? SQLITE_OK : SQLITE_IOERR_READ;
    }
    case wal_part::frame:
        return key->decrypt(bytes + wal_frame_header_size, page_size, get_big_endian(bytes))
                   ? SQLITE_OK
                   : SQLITE_IOERR_READ;
    case wal_part::other:
        break;
    }
    return SQLITE_OK;
}

// ---- connections and schemas ----

sqlite3* connection_of(const codec_file* file) {
    return file->state->connection != nullptr ? *file->state->connection : nullptr;
}

codec_file* database_file(sqlite3* db, const char* schema) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods != &codec_methods)
        return nullptr;
    return as_codec(file);
}

// The schema name ("main", an attached name) under which the connection holds this file.
const char* schema_of(sqlite3* db, const codec_file* file) {
    for (int i = 0;; ++i) {
        const char* name = sqlite3_db_name(db, i);
        if (name == nullptr)
            return nullptr;
        if (database_file(db, name) == file)
            return name;
    }
}

bool inside_transaction(sqlite3* db, const char* schema) {
    return sqlite3_get_autocommit(db) == 0 || sqlite3_txn_state(db, schema) != SQLITE_TXN_NONE;
}

// Asks SQLite to reserve the nonce bytes on every page; only a file without pages takes it.
void request_reserve(sqlite3* db, const char* schema) {
    int reserve = nonce_size;
    sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
}

// An attached file opened without a key of its own is read with the main database's key.
void inherit_main_key(codec_file* file) {
    sqlite3* db = connection_of(file);
    codec_file* main = db != nullptr ? database_file(db, "main") : nullptr;
    if (main == nullptr || main == file || !main->state->keyed)
        return;
    const page_key& key = main->state->key;
    if (!file->state->key.set(key.encrypts() ? key.bytes() : nullptr, codec::key_size))
        return;
    file->state->keyed = true;
    file->state->wants_reserve = true;
}

// ---- the undo copy of a rekey ----

std::string undo_path(const database_state& state) {
    return state.path + undo_suffix;
}

bool undo_exists(const database_state& state) {
    int exists = 0;
    return underlying->xAccess(underlying, undo_path(state).c_str(), SQLITE_ACCESS_EXISTS, &exists) ==
               SQLITE_OK &&
           exists != 0;
}

// An open file of the underlying VFS, closed with the object.
class plain_file {
public:
    plain_file() : m_storage(static_cast<std::size_t>(underlying->szOsFile)) {}
    ~plain_file() { close(); }
    plain_file(const plain_file&) = delete;
    plain_file& operator=(const plain_file&) = delete;

    int open(const std::string& path, int flags) {
        // SQLite's VFS expects file names followed by an empty parameter list.
        m_name.assign(path.begin(), path.end());
        m_name.insert(m_name.end(), 4, '\0');
        int rc = underlying->xOpen(underlying, m_name.data(), file(), flags, nullptr);
        if (rc != SQLITE_OK && file()->pMethods != nullptr)
            file()->pMethods->xClose(file());
        m_opened = rc == SQLITE_OK;
        return rc;
    }
    void close() {
        if (m_opened)
            file()->pMethods->xClose(file());
        m_opened = false;
    }
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(m_storage.data()); }

private:
    std::vector<std::max_align_t> m_storage;
    std::vector<char> m_name;
    bool m_opened = false;
};

int delete_undo(const database_state& state) {
    return underlying->xDelete(underlying, undo_path(state).c_str(), 1);
}

// Puts the pages of a complete undo copy back into the database file and removes the copy; an
// incomplete copy (the crash came before the file was touched) is only removed. The caller holds an
// exclusive lock on the database file.
int restore_undo(codec_file* file) {
    database_state& state = *file->state;
    plain_file undo;
    int rc = undo.open(undo_path(state), SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_JOURNAL);
    if (rc != SQLITE_OK)
        return rc;
    unsigned char header[undo_header_checked + 4] = {};
    sqlite3_int64 undo_size = 0;
    rc = undo.file()->pMethods->xFileSize(undo.file(), &undo_size);
    if (rc != SQLITE_OK)
        return rc;
    rc = undo.file()->pMethods->xRead(undo.file(), header, sizeof header, 0);
    const int page_size = static_cast<int>(get_big_endian(header + 16));
    const std::uint32_t page_count = get_big_endian(header + 20);
    const bool complete =
        rc == SQLITE_OK && std::memcmp(header, undo_magic, sizeof undo_magic) == 0 &&
        get_big_endian(header + undo_header_checked) == crc32::compute(header, undo_header_checked) &&
        is_page_size(page_size) && undo_size >= undo_header_size + sqlite3_int64(page_count) * page_size;
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    if (complete) {
        sqlite3_file* real = file->real;
        if (!ensure_buffer(file, page_size))
            return SQLITE_NOMEM;
        // Page 1 last: a rekey changes it first, so a page 1 as it was before the rekey tells a reader
        // that every page is (see undo_look_needed).
        for (std::uint32_t n = 1; n <= page_count && rc == SQLITE_OK; ++n) {
            const std::uint32_t i = n % page_count;
            rc = undo.file()->pMethods->xRead(undo.file(), file->buffer, page_size,
                                              undo_header_size + sqlite3_int64(i) * page_size);
            if (rc == SQLITE_OK)
                rc = real->pMethods->xWrite(real, file->buffer, page_size, sqlite3_int64(i) * page_size);
        }
        if (rc == SQLITE_OK)
            rc = real->pMethods->xTruncate(real, sqlite3_int64(page_count) * page_size);
        if (rc == SQLITE_OK)
            rc = real->pMethods->xSync(real, SQLITE_SYNC_FULL);
        if (rc != SQLITE_OK)
            return rc;
        state.page_size = page_size;
    }
    undo.close();
    return delete_undo(state);
}

// Writes the undo copy of every page and makes it durable before any page is rewritten.
int write_undo(codec_file* file, int page_size, std::uint32_t page_count) {
    database_state& state = *file->state;
    plain_file undo;
    int rc =
        undo.open(undo_path(state), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_file* copy = undo.file();
    sqlite3_file* real = file->real;
    unsigned char header[undo_header_size] = {};
    rc = copy->pMethods->xTruncate(copy, 0);
    if (rc == SQLITE_OK) // an empty header marks the copy incomplete until the end
        rc = copy->pMethods->xWrite(copy, header, sizeof header, 0);
    for (std::uint32_t i = 0; i < page_count && rc == SQLITE_OK; ++i) {
        rc = real->pMethods->xRead(real, file->buffer, page_size, sqlite3_int64(i) * page_size);
        if (rc == SQLITE_OK)
            rc = copy->pMethods->xWrite(copy, file->buffer, page_size,
                                        undo_header_size + sqlite3_int64(i) * page_size);
    }
    if (rc == SQLITE_OK)
        rc = copy->pMethods->xSync(copy, SQLITE_SYNC_FULL);
    if (rc == SQLITE_OK) {
        std::memcpy(header, undo_magic, sizeof undo_magic);
        put_big_endian(header + 16, static_cast<std::uint32_t>(page_size));
        put_big_endian(header + 20, page_count);
        put_big_endian(header + undo_header_checked, crc32::compute(header, undo_header_checked));
        rc = copy->pMethods->xWrite(copy, header, sizeof header, 0);
    }
    if (rc == SQLITE_OK)
        rc = copy->pMethods->xSync(copy, SQLITE_SYNC_FULL);
    if (rc != SQLITE_OK) {
        undo.close();
        delete_undo(state);
    }
    return rc;
}

// Takes the exclusive lock on the real file, whatever the pager holds; returns the level to go back to.
int lock_exclusive(codec_file* file, int* previous) {
    sqlite3_file* real = file->real;
    *previous = file->state->lock;
    if (*previous >= SQLITE_LOCK_EXCLUSIVE)
        return SQLITE_OK;
    int rc = SQLITE_OK;
    if (*previous == SQLITE_LOCK_NONE)
        rc = real->pMethods->xLock(real, SQLITE_LOCK_SHARED);
    if (rc == SQLITE_OK)
        rc = real->pMethods->xLock(real, SQLITE_LOCK_EXCLUSIVE);
    if (rc != SQLITE_OK)
        real->pMethods->xUnlock(real, *previous);
    return rc;
}

void unlock_to(codec_file* file, int previous) {
    if (previous < SQLITE_LOCK_EXCLUSIVE)
        file->real->pMethods->xUnlock(file->real, previous);
}

// A rekey notices sqlite3_interrupt through a statement kept running: while one runs, the
// interruption stays set and the running statement's next step reports it.
class interrupt_probe {
public:
    explicit interrupt_probe(sqlite3* db) {
        if (sqlite3_prepare_v2(db,
                               "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x FROM n) SELECT x FROM n",
                               -1, &m_statement, nullptr) == SQLITE_OK)
            sqlite3_step(m_statement);
    }
    ~interrupt_probe() { sqlite3_finalize(m_statement); }
    interrupt_probe(const interrupt_probe&) = delete;
    interrupt_probe& operator=(const interrupt_probe&) = delete;

    bool interrupted() { return m_statement != nullptr && sqlite3_step(m_statement) == SQLITE_INTERRUPT; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

bool wal_has_frames(const database_state& state) {
    struct stat info {};
    return ::stat((state.path + wal_suffix).c_str(), &info) == 0 && info.st_size > 0;
}

// Rewrites every page of the file from the current key to the next one, under an exclusive lock and
// with an undo copy on disk while pages change.
int rewrite_pages(codec_file* file, sqlite3* db, const page_key& next, const char** message) {
    database_state& state = *file->state;
    sqlite3_file* real = file->real;
    state.nonce_known = false; // whatever happens below, the next lock looks for an undo copy
    state.first_page_fresh = false;
    int previous = SQLITE_LOCK_NONE;
    int rc = lock_exclusive(file, &previous);
    if (rc != SQLITE_OK) {
        *message = "the database is locked";
        return rc;
    }
    if (undo_exists(state))
        rc = restore_undo(file);
    if (rc == SQLITE_OK && wal_has_frames(state)) {
        *message = "the write-ahead log is in use";
        rc = SQLITE_BUSY;
    }
    sqlite3_int64 size = 0;
    if (rc == SQLITE_OK)
        rc = real->pMethods->xFileSize(real, &size);
    const int page_size = size > 0 ? stored_page_size(real) : 0;
    if (rc == SQLITE_OK && size > 0 && page_size == 0)
        rc = SQLITE_NOTADB;
    if (rc != SQLITE_OK || size == 0) {
        unlock_to(file, previous);
        return rc;
    }
    const auto page_count = static_cast<std::uint32_t>(size / page_size);
    if (!ensure_buffer(file, 2 * page_size)) {
        unlock_to(file, previous);
        return SQLITE_NOMEM;
    }
    rc = write_undo(file, page_size, page_count);
    if (rc != SQLITE_OK) {
        unlock_to(file, previous);
        return rc;
    }
    const page_key& current = state.key;
    const auto pending_page = static_cast<std::uint32_t>(pending_byte_offset / page_size + 1);
    interrupt_probe probe(db);
    unsigned char* page = file->buffer;
    unsigned char* out = file->buffer + page_size;
    for (std::uint32_t number = 1; number <= page_count && rc == SQLITE_OK; ++number) {
        if (number == pending_page)
            continue;
        if (probe.interrupted()) {
            rc = SQLITE_INTERRUPT;
            break;
        }
        const sqlite3_int64 offset = sqlite3_int64(number - 1) * page_size;
        rc = real->pMethods->xRead(real, page, page_size, offset);
        if (rc != SQLITE_OK)
            break;
        if (current.encrypts() && !current.decrypt(page, page_size, number)) {
            rc = SQLITE_IOERR_READ;
            break;
        }
        if (next.encrypts() && !next.encrypt(page, out, page_size, number)) {
            rc = SQLITE_IOERR_WRITE;
            break;
        }
        rc = real->pMethods->xWrite(real, next.encrypts() ? out : page, page_size, offset);
    }
    if (rc == SQLITE_OK)
        rc = real->pMethods->xSync(real, SQLITE_SYNC_FULL);
    if (rc == SQLITE_OK)
        rc = delete_undo(state);
    if (rc != SQLITE_OK)
        restore_undo(file); // when even this fails, the copy stays and the next lock restores it
    unlock_to(file, previous);
    return rc;
}

// ---- the key pragmas ----

// Finds the file's connection and schema; a key can change only outside a transaction.
int key_may_change(codec_file* file, sqlite3*& db, const char*& schema, const char** message) {
    db = connection_of(file);
    schema = db != nullptr ? schema_of(db, file) : nullptr;
    if (schema == nullptr) {
        *message = "the database has no connection";
        return SQLITE_MISUSE;
    }
    if (inside_transaction(db, schema)) {
        *message = "cannot change the key inside a transaction";
        return SQLITE_BUSY;
    }
    return SQLITE_OK;
}

int apply_key(codec_file* file, const void* bytes, int length, const char** message) {
    database_state& state = *file->state;
    sqlite3* db = nullptr;
    const char* schema = nullptr;
    if (const int rc = key_may_change(file, db, schema, message); rc != SQLITE_OK)
        return rc;
    page_key key;
    if (!key.set(bytes, length))
        return SQLITE_NOMEM;
    if (key.encrypts()) {
        int reserve = -1;
        const int rc = stored_reserve(file->real, &reserve);
        if (rc != SQLITE_OK)
            return rc;
        // Fewer reserved bytes would mean a short nonce and keystreams used twice.
        if (reserve >= 0 && reserve != nonce_size) {
            *message = "the database does not reserve 12 bytes per page for the nonce";
            return SQLITE_ERROR;
        }
    }
    request_reserve(db, schema);
    state.key.take(key);
    state.keyed = true;
    state.wants_reserve = false;
    return SQLITE_OK;
}

int change_key(codec_file* file, const void* bytes, int length, const char** message) {
    database_state& state = *file->state;
    sqlite3* db = nullptr;
    const char* schema = nullptr;
    if (const int rc = key_may_change(file, db, schema, message); rc != SQLITE_OK)
        return rc;
    if (state.read_only || sqlite3_db_readonly(db, schema) == 1) {
        *message = "the database is read-only";
        return SQLITE_READONLY;
    }
    page_key next;
    if (!next.set(bytes, length))
        return SQLITE_NOMEM;
    if (!state.keyed) {
        request_reserve(db, schema);
        state.keyed = true;
    }
    if (next.encrypts()) {
        int reserve = -1;
        const int rc = stored_reserve(file->real, &reserve);
        if (rc != SQLITE_OK)
            return rc;
        if (reserve >= 0 && reserve != nonce_size) {
            *message = "the database does not reserve 12 bytes per page for the nonce";
            return SQLITE_ERROR;
        }
    }
    if (wal_has_frames(state)) {
        const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            *message = "the write-ahead log is in use";
            return rc;
        }
    }
    const int rc = rewrite_pages(file, db, next, message);
    if (rc == SQLITE_OK)
        state.key.take(next);
    return rc;
}

bool decode_hex(const char* text, std::vector<unsigned char>* bytes) {
    const std::size_t length = std::strlen(text);
    if (length % 2 != 0)
        return false;
    bytes->resize(length / 2);
    for (std::size_t i = 0; i < length / 2; ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        (*bytes)[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

struct key_pragma {
    const char* name;
    bool hex;
    bool rekey;
};

constexpr key_pragma key_pragmas[] = {
    {"key", false, false},
    {"hexkey", true, false},
    {"rekey", false, true},
    {"hexrekey", true, true},
};

// SQLite hands us "PRAGMA [schema.]name=value" with args[1] the name and args[2] the value; a result
// other than SQLITE_OK or SQLITE_NOTFOUND fails the statement with the message put in args[0].
int run_pragma(codec_file* file, char** args) {
    const key_pragma* pragma = nullptr;
    for (const key_pragma& candidate : key_pragmas)
        if (sqlite3_stricmp(args[1], candidate.name) == 0)
            pragma = &candidate;
    if (pragma == nullptr)
        return file->real->pMethods->xFileControl(file->real, SQLITE_FCNTL_PRAGMA, args);
    char* value = args[2];
    const char* message = nullptr;
    int rc = SQLITE_OK;
    if (value == nullptr) {
        message = "the key pragma needs a value";
        rc = SQLITE_ERROR;
    } else {
        std::vector<unsigned char> decoded;
        const void* bytes = value;
        int length = static_cast<int>(std::strlen(value));
        if (pragma->hex) {
            if (decode_hex(value, &decoded)) {
                bytes = decoded.data();
                length = static_cast<int>(decoded.size());
            } else {
                message = "the hexadecimal key is malformed";
                rc = SQLITE_ERROR;
            }
        }
        if (rc == SQLITE_OK)
            rc = pragma->rekey ? change_key(file, bytes, length, &message)
                               : apply_key(file, bytes, length, &message);
        codec::wipe(decoded.data(), decoded.size());
        codec::wipe(value, std::strlen(value));
    }
    if (rc != SQLITE_OK)
        args[0] = sqlite3_mprintf("%s", message != nullptr ? message : sqlite3_errstr(rc));
    return rc;
}

// ---- io methods ----

int codec_close(sqlite3_file* file) {
    codec_file* self = as_codec(file);
    const int rc = self->real->pMethods->xClose(self->real);
    sqlite3_free(self->buffer);
    delete self->state;
    self->buffer = nullptr;
    self->state = nullptr;
    return rc;
}

int codec_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    codec_file* self = as_codec(file);
    switch (self->kind) {
    case file_kind::database:
        if (const page_key* key = key_of(self))
            return read_database(self, *key, data, amount, offset);
        break;
    case file_kind::journal:
        return read_journal(self, data, amount, offset);
    case file_kind::wal:
        return read_wal(self, data, amount, offset);
    case file_kind::other:
        break;
    }
    return self->real->pMethods->xRead(self->real, data, amount, offset);
}

int codec_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    codec_file* self = as_codec(file);
    switch (self->kind) {
    case file_kind::database:
        if (offset == 0 && amount >= codec::clear_header_end)
            self->state->page_size =
                page_size_from_header(static_cast<const unsigned char*>(data) + header_page_size_offset);
        if (const page_key* key = key_of(self))
            return write_database(self, *key, data, amount, offset);
        break;
    case file_kind::journal:
        return write_journal(self, data, amount, offset);
    case file_kind::wal:
        return write_wal(self, data, amount, offset);
    case file_kind::other:
        break;
    }
    return self->real->pMethods->xWrite(self->real, data, amount, offset);
}

// Page 1 as read at the lock is good only until the file changes or the lock goes.
void drop_first_page(sqlite3_file* file) {
    codec_file* self = as_codec(file);
    if (self->kind == file_kind::database)
        self->state->first_page_fresh = false;
}

int codec_truncate(sqlite3_file* file, sqlite3_int64 size) {
    drop_first_page(file);
    return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int codec_sync(sqlite3_file* file, int flags) {
    return real_of(file)->pMethods->xSync(real_of(file), flags);
}
int codec_file_size(sqlite3_file* file, sqlite3_int64* size) {
    return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

// Reads page 1 under the shared lock just taken, keeps it for the pager's next read, and tells whether
// an undo copy must be looked for: only when page 1 has changed since the last look found none.
bool undo_look_needed(codec_file* self) {
    database_state& state = *self->state;
    const int page_size = state.page_size;
    if (!state.key.encrypts() || page_size == 0)
        return true;
    try {
        state.first_page.resize(page_size);
    } catch (const std::bad_alloc&) {
        return true;
    }
    unsigned char* page = state.first_page.data();
    if (self->real->pMethods->xRead(self->real, page, page_size, 0) != SQLITE_OK ||
        page_size_from_header(page + header_page_size_offset) != page_size)
        return true;
    state.first_page_fresh = true;
    return !state.nonce_known ||
           std::memcmp(page + page_size - nonce_size, state.checked_nonce, nonce_size) != 0;
}

// Looks for an undo copy and puts it back, under the shared lock `held` that the caller keeps. An undo
// copy seen under a shared lock was left by a rekey that died: nobody can be rekeying now, since a
// rekey holds the exclusive lock for as long as its copy exists.
int put_back_undo(codec_file* self, int held) {
    database_state& state = *self->state;
    sqlite3_file* real = self->real;
    if (!undo_exists(state)) {
        state.undo_checked = true;
        if (state.first_page_fresh) {
            std::memcpy(state.checked_nonce, state.first_page.data() + state.page_size - nonce_size,
                        nonce_size);
            state.nonce_known = true;
        }
        return SQLITE_OK;
    }
    state.first_page_fresh = false;
    state.nonce_known = false;
    if (state.read_only)
        return SQLITE_READONLY_ROLLBACK;
    int rc = real->pMethods->xLock(real, SQLITE_LOCK_EXCLUSIVE);
    if (rc == SQLITE_OK)
        rc = restore_undo(self);
    real->pMethods->xUnlock(real, held);
    state.undo_checked = rc == SQLITE_OK;
    return rc;
}

int codec_lock(sqlite3_file* file, int level) {
    codec_file* self = as_codec(file);
    sqlite3_file* real = self->real;
    if (self->kind != file_kind::database)
        return real->pMethods->xLock(real, level);
    database_state& state = *self->state;
    // A writer looks whatever page 1 says: a rekey that died before it reached page 1 leaves a copy
    // that must be gone before any page changes, or putting it back later would undo the change.
    if (state.lock == SQLITE_LOCK_SHARED && level > SQLITE_LOCK_SHARED && !state.undo_checked) {
        const int rc = put_back_undo(self, SQLITE_LOCK_SHARED);
        if (rc != SQLITE_OK)
            return rc;
    }
    int rc = real->pMethods->xLock(real, level);
    if (rc != SQLITE_OK)
        return rc;
    const bool first = state.lock == SQLITE_LOCK_NONE;
    state.lock = level;
    if (!first)
        return SQLITE_OK;
    state.undo_checked = false;
    if (state.wants_reserve) {
        state.wants_reserve = false;
        sqlite3* db = connection_of(self);
        if (const char* schema = db != nullptr ? schema_of(db, self) : nullptr)
            request_reserve(db, schema);
    }
    if (!undo_look_needed(self))
        return SQLITE_OK;
    rc = put_back_undo(self, level);
    if (rc != SQLITE_OK) {
        real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
        state.lock = SQLITE_LOCK_NONE;
    }
    return rc;
}

int codec_unlock(sqlite3_file* file, int level) {
    codec_file* self = as_codec(file);
    const int rc = self->real->pMethods->xUnlock(self->real, level);
    if (self->kind == file_kind::database) {
        self->state->first_page_fresh = false;
        if (rc == SQLITE_OK)
            self->state->lock = level;
    }
    return rc;
}

int codec_check_reserved_lock(sqlite3_file* file, int* reserved) {
    return real_of(file)->pMethods->xCheckReservedLock(real_of(file), reserved);
}

int codec_file_control(sqlite3_file* file, int operation, void* argument) {
    codec_file* self = as_codec(file);
    if (self->kind == file_kind::database) {
        if (operation == SQLITE_FCNTL_PDB) {
            self->state->connection = static_cast<sqlite3**>(argument);
            inherit_main_key(self);
        } else if (operation == SQLITE_FCNTL_PRAGMA) {
            self->state->first_page_fresh = false;
            return run_pragma(self, static_cast<char**>(argument));
        }
    }
    return self->real->pMethods->xFileControl(self->real, operation, argument);
}

int codec_sector_size(sqlite3_file* file) {
    return real_of(file)->pMethods->xSectorSize(real_of(file));
}
int codec_device_characteristics(sqlite3_file* file) {
    return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}
int codec_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    drop_first_page(file);
    return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, memory);
}
int codec_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    drop_first_page(file);
    return real_of(file)->pMethods->xShmLock(real_of(file), offset, count, flags);
}
void codec_shm_barrier(sqlite3_file* file) {
    real_of(file)->pMethods->xShmBarrier(real_of(file));
}
int codec_shm_unmap(sqlite3_file* file, int remove) {
    return real_of(file)->pMethods->xShmUnmap(real_of(file), remove);
}

// Version 2: no memory-mapped reads, so that every page passes through the transforms.
const sqlite3_io_methods codec_methods = {
    2,
    codec_close,
    codec_read,
    codec_write,
    codec_truncate,
    codec_sync,
    codec_file_size,
    codec_lock,
    codec_unlock,
    codec_check_reserved_lock,
    codec_file_control,
    codec_sector_size,
    codec_device_characteristics,
    codec_shm_map,
    codec_shm_lock,
    codec_shm_barrier,
    codec_shm_unmap,
    nullptr,
    nullptr,
};

// ---- the VFS ----

file_kind kind_of(int flags) {
    if (flags & SQLITE_OPEN_MAIN_DB)
        return file_kind::database;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL)
        return file_kind::journal;
    if (flags & SQLITE_OPEN_WAL)
        return file_kind::wal;
    return file_kind::other;
}

int codec_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    codec_file* self = as_codec(file);
    std::memset(self, 0, sizeof *self);
    self->real = reinterpret_cast<sqlite3_file*>(self + 1);
    self->kind = kind_of(flags);
    self->page_number_offset = -1;
    if (self->kind == file_kind::database && name != nullptr) {
        self->state = new (std::nothrow) database_state;
        if (self->state == nullptr)
            return SQLITE_NOMEM;
        self->state->path = name;
        self->state->read_only = (flags & SQLITE_OPEN_READONLY) != 0;
    } else if (self->kind == file_kind::database) {
        self->kind = file_kind::other;
    }
    if ((self->kind == file_kind::journal || self->kind == file_kind::wal) && name != nullptr) {
        sqlite3_file* database = sqlite3_database_file_object(name);
        if (database != nullptr && database->pMethods == &codec_methods)
            self->database = as_codec(database);
    }
    const int rc = underlying->xOpen(underlying, name, self->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (self->real->pMethods != nullptr)
            self->real->pMethods->xClose(self->real);
        delete self->state;
        self->state = nullptr;
        file->pMethods = nullptr;
        return rc;
    }
    if (self->state != nullptr && out_flags != nullptr && (*out_flags & SQLITE_OPEN_READONLY))
        self->state->read_only = true;
    file->pMethods = &codec_methods;
    return SQLITE_OK;
}

int codec_delete(sqlite3_vfs*, const char* name, int sync_folder) {
    return underlying->xDelete(underlying, name, sync_folder);
}
int codec_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return underlying->xAccess(underlying, name, flags, result);
}
int codec_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return underlying->xFullPathname(underlying, name, size, out);
}
void* codec_dl_open(sqlite3_vfs*, const char* name) {
    return underlying->xDlOpen(underlying, name);
}
void codec_dl_error(sqlite3_vfs*, int size, char* out) {
    underlying->xDlError(underlying, size, out);
}
void (*codec_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return underlying->xDlSym(underlying, handle, symbol);
}
void codec_dl_close(sqlite3_vfs*, void* handle) {
    underlying->xDlClose(underlying, handle);
}
int codec_randomness(sqlite3_vfs*, int size, char* out) {
    return underlying->xRandomness(underlying, size, out);
}
int codec_sleep(sqlite3_vfs*, int microseconds) {
    return underlying->xSleep(underlying, microseconds);
}
int codec_current_time(sqlite3_vfs*, double* now) {
    return underlying->xCurrentTime(underlying, now);
}
int codec_get_last_error(sqlite3_vfs*, int size, char* out) {
    return underlying->xGetLastError ? underlying->xGetLastError(underlying, size, out) : 0;
}
int codec_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
    return underlying->xCurrentTimeInt64(underlying, now);
}

const char* register_once() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 2)
        return nullptr;
    underlying = base;
    codec_vfs = sqlite3_vfs{};
    codec_vfs.iVersion = 2;
    codec_vfs.szOsFile = static_cast<int>(sizeof(codec_file)) + base->szOsFile;
    codec_vfs.mxPathname = base->mxPathname;
    codec_vfs.zName = vfs_name;
    codec_vfs.xOpen = codec_open;
    codec_vfs.xDelete = codec_delete;
    codec_vfs.xAccess = codec_access;
    codec_vfs.xFullPathname = codec_full_pathname;
    codec_vfs.xDlOpen = codec_dl_open;
    codec_vfs.xDlError = codec_dl_error;
    codec_vfs.xDlSym = codec_dl_sym;
    codec_vfs.xDlClose = codec_dl_close;
    codec_vfs.xRandomness = codec_randomness;
    codec_vfs.xSleep = codec_sleep;
    codec_vfs.xCurrentTime = codec_current_time;
    codec_vfs.xGetLastError = codec_get_last_error;
    codec_vfs.xCurrentTimeInt64 = codec_current_time_int64;
    return sqlite3_vfs_register(&codec_vfs, 0) == SQLITE_OK ? vfs_name : nullptr;
}

// sqlite3_key and sqlite3_rekey run the hexadecimal pragma, so that SQLite records their result
// as the connection's error, like that of any statement.
int run_key_statement(sqlite3* db, const char* pragma, const void* key, int length) {
    if (db == nullptr)
        return SQLITE_MISUSE;
    if (database_file(db, "main") == nullptr)
        return SQLITE_ERROR;
    static constexpr char digits[] = "0123456789abcdef";
    std::string statement = std::string("PRAGMA main.") + pragma + "='";
    const std::size_t count = key != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    statement.reserve(statement.size() + 2 * count + 2);
    const auto* bytes = static_cast<const unsigned char*>(key);
    for (std::size_t i = 0; i < count; ++i) {
        statement += digits[bytes[i] >> 4];
        statement += digits[bytes[i] & 0xF];
    }
    statement += "'";
    sqlite3_stmt* prepared = nullptr;
    // The legacy prepare keeps no copy of the text, which holds the key.
    const int rc = sqlite3_prepare(db, statement.c_str(), -1, &prepared, nullptr);
    sqlite3_finalize(prepared);
    codec::wipe(statement.data(), statement.size());
    return rc;
}

} // namespace

const char* register_codec_vfs() {
    static const char* const name = register_once();
    return name;
}

} // namespace rivlet::database

extern "C" int sqlite3_key(sqlite3* db, const void* key, int length) {
    return rivlet::database::run_key_statement(db, "hexkey", key, length);
}

extern "C" int sqlite3_rekey(sqlite3* db, const void* key, int length) {
    return rivlet::database::run_key_statement(db, "hexrekey", key, length);
}
