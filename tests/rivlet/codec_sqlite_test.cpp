// Tests of the page-encryption codec: the on-disk format checked with the openssl command, the key
// pragmas and functions, journals, and rekeys that fail, are interrupted or are killed.
#include "Rivlet/RVCodec_SQLite.h"

#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- a pass-through VFS under the codec that can fail, interrupt or kill at a chosen write ----

enum class fault { none, fail, interrupt, kill };

// The one fault the wrapper VFS may inject, shared by every file it opens. Each counter counts
// down on matching writes and the fault fires on the write that takes it to zero; -1 or 0 never
// fires. Tests replace the whole plan and reset it in SetUp and TearDown, so a plan never outlives
// its test.
struct fault_plan {
    fault action = fault::none;
    int database_writes = -1; // act on this write to a database file (1 = the first)
    int undo_writes = -1;     // or on this write to a rekey's undo copy
    // When true, deleting a file whose name ends in "-rekey" runs the action just before the
    // delete goes through.
    bool on_undo_delete = false;
    // The handle that fault::interrupt passes to sqlite3_interrupt; unused by the other actions.
    sqlite3* connection = nullptr;
};

// Global, so the VFS callbacks, which get no user pointer, can reach it. In a forked child it is
// set after the connection opens, so only the child's later writes count.
fault_plan plan;
sqlite3_vfs* base_vfs = nullptr;
// A copy of the default VFS with only xOpen, xDelete, the name and the file size replaced; every
// other call goes to the base.
sqlite3_vfs fault_vfs;
sqlite3_io_methods fault_methods;

// The wrapper's file object. base comes first so SQLite's sqlite3_file* can be cast to it; the
// base VFS's own file object sits right after it, in the same allocation.
struct fault_file {
    sqlite3_file base;
    sqlite3_file* real;
    // Set for files opened with SQLITE_OPEN_MAIN_DB, so journals and logs never count as database
    // writes.
    bool database;
    // Set for the rekey's undo copy, recognised only by its "-rekey" suffix.
    bool undo;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<fault_file*>(file)->real;
}

// For example "k.db-rekey" with "-rekey" gives true; a name shorter than the suffix gives false
// without reading before its start.
bool ends_with(const char* name, const char* suffix) {
    const std::size_t length = std::strlen(name), suffix_length = std::strlen(suffix);
    return length >= suffix_length && std::strcmp(name + length - suffix_length, suffix) == 0;
}

// True when the write should fail.
bool act() {
    // Only fault::fail makes the write fail. interrupt flags the connection and lets the write go
    // through, so the error surfaces later as SQLITE_INTERRUPT.
    switch (plan.action) {
    case fault::kill:
        ::raise(SIGKILL);
        // SIGKILL cannot be caught, so the process ends inside raise and this return is not
        // reached.
        return false;
    case fault::interrupt:
        sqlite3_interrupt(plan.connection);
        return false;
    case fault::fail:
        return true;
    case fault::none:
        return false;
    }
    return false;
}

// The counters are tested before being decremented, so with database_writes 2 the first database
// write leaves 1, the second reaches 0 and acts, and later writes see 0 and pass. A file that is
// neither database nor undo copy never touches the counters.
int fault_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    auto* self = reinterpret_cast<fault_file*>(file);
    if ((self->database && plan.database_writes > 0 && --plan.database_writes == 0) ||
        (self->undo && plan.undo_writes > 0 && --plan.undo_writes == 0)) {
        if (act())
            return SQLITE_IOERR_WRITE;
    }
    // Reached on every write that is not failed, including the interrupted one.
    return self->real->pMethods->xWrite(self->real, data, amount, offset);
}

int fault_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = reinterpret_cast<fault_file*>(file);
    // The real file lives in the bytes after the wrapper, which szOsFile reserves in
    // install_fault_vfs.
    self->real = reinterpret_cast<sqlite3_file*>(self + 1);
    self->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // SQLite may open files with no name, so the null check comes before ends_with.
    self->undo = name != nullptr && ends_with(name, "-rekey");
    const int rc = base_vfs->xOpen(base_vfs, name, self->real, flags, out_flags);
    // pMethods stays null when the base open fails, so SQLite does not close, through the wrapper,
    // a file that never opened.
    file->pMethods = rc == SQLITE_OK ? &fault_methods : nullptr;
    return rc;
}

// The result of act is ignored here: fail and interrupt still let the delete happen, and only kill
// stops it, leaving the copy on disk.
int fault_delete(sqlite3_vfs*, const char* name, int sync) {
    if (plan.on_undo_delete && ends_with(name, "-rekey"))
        act();
    return base_vfs->xDelete(base_vfs, name, sync);
}

bool install_fault_vfs() {
    base_vfs = sqlite3_vfs_find(nullptr);
    fault_vfs = *base_vfs;
    fault_vfs.zName = "tavrel-test-fault";
    // Room for the wrapper followed by the base VFS's own file object, which fault_open places at
    // self + 1.
    fault_vfs.szOsFile = static_cast<int>(sizeof(fault_file)) + base_vfs->szOsFile;
    fault_vfs.xOpen = fault_open;
    fault_vfs.xDelete = fault_delete;
    fault_vfs.pAppData = nullptr;
    // Version 2 covers the shared-memory methods that WAL needs; the two trailing nulls are the
    // version 3 mmap slots.
    fault_methods = sqlite3_io_methods{
        2,
        [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
        [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) {
            return real_of(f)->pMethods->xRead(real_of(f), d, n, o);
        },
        fault_write,
        [](sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); },
        [](sqlite3_file* f, int x) { return real_of(f)->pMethods->xSync(real_of(f), x); },
        [](sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); },
        [](sqlite3_file* f, int x) { return real_of(f)->pMethods->xLock(real_of(f), x); },
        [](sqlite3_file* f, int x) { return real_of(f)->pMethods->xUnlock(real_of(f), x); },
        [](sqlite3_file* f, int* x) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), x); },
        [](sqlite3_file* f, int op, void* a) {
            return real_of(f)->pMethods->xFileControl(real_of(f), op, a);
        },
        [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
        [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
        [](sqlite3_file* f, int r, int s, int e, void volatile** m) {
            return real_of(f)->pMethods->xShmMap(real_of(f), r, s, e, m);
        },
        [](sqlite3_file* f, int o, int n, int fl) {
            return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl);
        },
        [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
        [](sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); },
        nullptr,
        nullptr,
    };
    // The codec wraps whatever VFS is the default when it registers.
    return sqlite3_vfs_register(&fault_vfs, 1) == SQLITE_OK;
}

// Runs during static initialisation, so the wrapper is the default VFS before any test opens a
// file; SetUp asserts it worked.
const bool fault_vfs_installed = install_fault_vfs();

// ---- helpers ----

const char* codec_vfs() {
    // The codec VFS name; SetUp checks it is "tavrel-codec".
    return rivlet::database::register_codec_vfs();
}

// Owns one handle. open_rc is stored rather than asserted, so a test can look at a failed open;
// the destructor closes the handle either way.
struct connection {
    sqlite3* db = nullptr;
    int open_rc = SQLITE_OK;
    connection(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
               const char* vfs = codec_vfs()) {
        open_rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
    }
    ~connection() { sqlite3_close(db); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Only the result code is returned; the message stays on the handle for sqlite3_errmsg.
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    // The first column of the first row, or "error <code>".
    std::string value(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        // Length -1 makes SQLite read the SQL up to its terminating zero.
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement);
        // Only the first step is taken. Any other result becomes text such as "error 26", which
        // the tests compare against for a wrong key.
        std::string result = rc == SQLITE_ROW
                                 ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                                 : "error " + std::to_string(sqlite3_errcode(db));
        sqlite3_finalize(statement);
        return result;
    }
};

// A missing file reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of this statement, before the caller goes
// on to use the file.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

using tavrel_test::hex;

// The 32-byte AES key made from key bytes: repeated when short, cut when long.
std::string aes_key(const std::string& key) {
    // Byte i comes from key[i % min(size, 32)]: "tiger" gives "tigertiger..." cut at 32 bytes, and
    // a 40-byte key keeps only its first 32.
    std::string out;
    for (int i = 0; i < 32; ++i)
        out += key[i % std::min<std::size_t>(key.size(), 32)];
    return out;
}

// Bytes 16 and 17 hold the page size big-endian, so 0x10 0x00 gives 4096; the stored value 1
// stands for 65536.
int page_size_of(const std::string& file) {
    const int size = static_cast<unsigned char>(file[16]) << 8 | static_cast<unsigned char>(file[17]);
    return size == 1 ? 65536 : size;
}

std::string page_of(const std::string& file, int number) {
    const int size = page_size_of(file);
    // Page n starts at (n - 1) * size, so page 2 of a 4096-byte file starts at byte 4096.
    return file.substr(static_cast<std::size_t>(number - 1) * size, size);
}

// Decrypts the usable part of a page with the openssl command: AES-256-OFB, IV = little-endian page
// number and the 12 reserved bytes of the page.
std::string openssl_decrypt(const tavrel_test::temp_folder& folder, const std::string& page, int number,
                            const std::string& key) {
    const std::string cipher_path = folder / "cipher.bin", plain_path = folder / "plain.bin";
    // The last 12 bytes of the page are the stored nonce, not ciphertext, so only the rest is
    // decrypted.
    write_file(cipher_path, page.substr(0, page.size() - 12));
    std::string iv;
    // Four bytes of the page number, lowest first, so page 2 gives 02 00 00 00, followed by the 12
    // nonce bytes, which makes the 16-byte IV.
    for (int i = 0; i < 4; ++i)
        iv += static_cast<char>(number >> (8 * i));
    iv += page.substr(page.size() - 12);
    const std::string command = "openssl enc -d -aes-256-ofb -nopad -K " + hex(aes_key(key)) + " -iv " +
                                hex(iv) + " -in " + cipher_path + " -out " + plain_path;
    // A failing command fails the test but still returns whatever plain.bin holds.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(plain_path);
}

// Built with an explicit length so the trailing zero byte is part of the 16.
const std::string sqlite_magic("SQLite format 3\0", 16);

// Each row carries 400 filler bytes, so a few rows fill a page and the row count sets the number
// of pages. All inserts share one transaction, so they are committed together.
void fill(connection& c, int rows, const std::string& marker = "row") {
    ASSERT_EQ(c.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
    ASSERT_EQ(c.exec("BEGIN"), SQLITE_OK);
    for (int i = 0; i < rows; ++i)
        ASSERT_EQ(c.exec("INSERT INTO t(v) VALUES('" + marker + "-" + std::to_string(i) + "-" +
                         std::string(400, 'x') + "')"),
                  SQLITE_OK);
    ASSERT_EQ(c.exec("COMMIT"), SQLITE_OK);
}

// A fresh connection each time, so the key applies to a newly opened file and a wrong key shows up
// as "error 26".
std::string count_with_key(const std::string& path, const std::string& key) {
    connection c(path);
    EXPECT_EQ(c.exec("PRAGMA key='" + key + "'"), SQLITE_OK);
    return c.value("SELECT count(*) FROM t");
}

// Every test gets its own temporary folder and a fresh, inactive fault plan.
class codec_sqlite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fault_vfs_installed);
        ASSERT_STREQ(codec_vfs(), "tavrel-codec");
        plan = fault_plan{};
    }
    void TearDown() override { plan = fault_plan{}; }

    tavrel_test::temp_folder folder;
    std::string path = folder / "data.db";
};

// ---- format ----

TEST_F(codec_sqlite, pages_decrypt_with_openssl_and_keep_header_fields_in_clear) {
    // Five bytes, so the openssl key is "tiger" repeated up to 32 bytes.
    const std::string key = "tiger"; // five bytes, repeated into the AES key
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='" + key + "'"), SQLITE_OK);
        fill(c, 5, "visible-marker");
    }
    const std::string file = read_file(path);
    // At least two pages, so page 2 exists to decrypt.
    ASSERT_GE(file.size(), 2u * 4096);
    // The magic is not in clear, so the start of page 1 is encrypted even though bytes 16 to 23
    // are not.
    EXPECT_NE(file.substr(0, 16), sqlite_magic);
    EXPECT_EQ(file.find("visible-marker"), std::string::npos);
    // Bytes 16 to 23: page size, format versions 1 and 1, 12 reserved bytes, fractions 64, 32, 32.
    EXPECT_EQ(page_size_of(file), 4096);
    EXPECT_EQ(file.substr(18, 6), std::string("\x01\x01\x0c\x40\x20\x20", 6));

    // The decrypted page begins with the magic, so page 1 is encrypted under the same scheme as
    // the others.
    const std::string page1 = openssl_decrypt(folder, page_of(file, 1), 1, key);
    EXPECT_EQ(page1.substr(0, 16), sqlite_magic);
    const std::string page2 = openssl_decrypt(folder, page_of(file, 2), 2, key);
    // 0x0d is SQLite's page type for a table leaf.
    EXPECT_EQ(page2[0], '\x0d'); // a table leaf page
    EXPECT_NE(page2.find("visible-marker-0-"), std::string::npos);
}

TEST_F(codec_sqlite, a_key_counts_with_its_first_32_bytes_only) {
    const std::string long_key = "0123456789abcdef0123456789ABCDEF-extra-8";
    ASSERT_EQ(long_key.size(), 40u);
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='" + long_key + "'"), SQLITE_OK);
        fill(c, 3);
    }
    // The eight bytes after the first 32 change nothing.
    EXPECT_EQ(count_with_key(path, long_key.substr(0, 32)), "3");
    EXPECT_EQ(count_with_key(path, long_key.substr(0, 32) + "-other-8"), "3");
    // 31 bytes repeat into a different 32-byte key, so the file does not read as a database.
    EXPECT_EQ(count_with_key(path, long_key.substr(0, 31)), "error 26");
    // Decrypting with the first 32 bytes as the whole key shows they alone make the AES key.
    const std::string page2 = openssl_decrypt(folder, page_of(read_file(path), 2), 2, long_key.substr(0, 32));
    EXPECT_NE(page2.find("row-0-"), std::string::npos);
}

TEST_F(codec_sqlite, each_write_of_a_page_draws_a_new_nonce) {
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='k'"), SQLITE_OK);
        fill(c, 5);
    }
    const std::string before = page_of(read_file(path), 2);
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='k'"), SQLITE_OK);
        // Rekeying to the same key rewrites every page with new nonces.
        ASSERT_EQ(c.exec("PRAGMA rekey='k'"), SQLITE_OK); // same key: every page written again
    }
    const std::string after = page_of(read_file(path), 2);
    // The last 12 bytes, the nonce, differ between the two writes.
    EXPECT_NE(before.substr(before.size() - 12), after.substr(after.size() - 12));
    EXPECT_NE(before, after);
    // Different ciphertext and nonce, same plaintext.
    EXPECT_EQ(openssl_decrypt(folder, before, 2, "k"), openssl_decrypt(folder, after, 2, "k"));
}

TEST_F(codec_sqlite, an_empty_key_stores_pages_in_clear_with_room_for_the_nonce) {
    {
        connection c(path);
        // A null key of length zero applies the empty key.
        ASSERT_EQ(sqlite3_key(c.db, nullptr, 0), SQLITE_OK);
        fill(c, 3, "plain-marker");
    }
    const std::string file = read_file(path);
    EXPECT_EQ(file.substr(0, 16), sqlite_magic);
    // Byte 20 still reserves 12 bytes per page, so the file could be keyed later.
    EXPECT_EQ(file[20], 12);
    EXPECT_NE(file.find("plain-marker-1-"), std::string::npos);
    // The plain sqlite3 shell reads it.
    const std::string command = "sqlite3 " + path + " 'SELECT count(*) FROM t' > " + (folder / "out.txt");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(folder / "out.txt"), "3\n");
}

TEST_F(codec_sqlite, journals_hold_encrypted_pages) {
    struct mode {
        const char* pragma;
        const char* file_suffix;
    };
    for (const mode& m :
         {mode{"PRAGMA journal_mode=PERSIST", "-journal"}, mode{"PRAGMA journal_mode=WAL", "-wal"}}) {
        SCOPED_TRACE(m.pragma);
        tavrel_test::temp_folder here;
        const std::string db = here / "j.db";
        connection c(db);
        ASSERT_EQ(c.exec("PRAGMA key='journal key'"), SQLITE_OK);
        ASSERT_EQ(c.value(m.pragma).empty(), false);
        fill(c, 50, "journal-marker");
        // After the commit the journal holds old pages and the log holds new ones, so neither
        // marker may appear in clear.
        ASSERT_EQ(c.exec("UPDATE t SET v = 'changed-marker' WHERE id % 2 = 0"), SQLITE_OK);
        const std::string journal = read_file(db + m.file_suffix);
        ASSERT_GT(journal.size(), 4096u);
        EXPECT_EQ(journal.find("journal-marker"), std::string::npos);
        EXPECT_EQ(journal.find("changed-marker"), std::string::npos);
        EXPECT_EQ(c.value("SELECT count(*) FROM t WHERE v = 'changed-marker'"), "25");
    }
}

// A child process commits and dies without closing: the next open recovers its journal or log.
TEST_F(codec_sqlite, a_dead_writer_is_recovered_through_encrypted_journals) {
    struct mode {
        const char* pragma;
        // Killing on the second database write lands after the journal is synced and while pages
        // are being written.
        bool kill_in_commit; // rollback journal: die while writing pages, after the journal is synced
        const char* expected;
    };
    for (const mode& m :
         {mode{"PRAGMA journal_mode=DELETE", true, "10"}, mode{"PRAGMA journal_mode=WAL", false, "60"}}) {
        SCOPED_TRACE(m.pragma);
        tavrel_test::temp_folder here;
        const std::string db = here / "r.db";
        {
            connection c(db);
            ASSERT_EQ(c.exec("PRAGMA key='recovery'"), SQLITE_OK);
            // The result is ignored; the journal mode is set for this file before filling it.
            c.value(m.pragma);
            fill(c, 10);
        }
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            connection c(db);
            c.exec("PRAGMA key='recovery'");
            if (m.kill_in_commit)
                plan = fault_plan{fault::kill, 2, -1, false, nullptr};
            c.exec("BEGIN");
            for (int i = 0; i < 50; ++i)
                c.exec("INSERT INTO t(v) VALUES('" + std::string(500, 'y') + "')");
            c.exec("UPDATE t SET v = 'x'");
            c.exec("COMMIT");
            ::_exit(m.kill_in_commit ? 1 : 0); // no close: the log keeps its frames
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (m.kill_in_commit) {
            ASSERT_TRUE(WIFSIGNALED(status));
            // The killed commit leaves a hot journal for the next open to roll back.
            ASSERT_TRUE(file_exists(db + "-journal"));
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            // A WAL header is 32 bytes, so anything longer holds frames.
            ASSERT_GT(read_file(db + "-wal").size(), 32u);
        }
        connection c(db);
        ASSERT_EQ(c.exec("PRAGMA key='recovery'"), SQLITE_OK);
        EXPECT_EQ(c.value("SELECT count(*) FROM t"), m.expected);
        EXPECT_EQ(c.value("PRAGMA integrity_check"), "ok");
    }
}

// ---- keys ----

TEST_F(codec_sqlite, key_functions_and_hexadecimal_pragmas_agree) {
    // Bytes that are not printable text, to check that the hex form encodes them.
    const std::string key("\x01\x02\xfe\xff key", 8);
    {
        connection c(path);
        ASSERT_EQ(sqlite3_key(c.db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
        fill(c, 4);
    }
    connection c(path);
    // The hex form of the same bytes opens the file written with sqlite3_key.
    ASSERT_EQ(c.exec("PRAGMA hexkey='" + hex(key) + "'"), SQLITE_OK);
    EXPECT_EQ(c.value("SELECT count(*) FROM t"), "4");
    // An odd number of digits and non-hex digits are both refused.
    EXPECT_EQ(c.exec("PRAGMA hexkey='abc'"), SQLITE_ERROR);
    EXPECT_EQ(c.exec("PRAGMA hexkey='zz'"), SQLITE_ERROR);
}

TEST_F(codec_sqlite, a_key_that_cannot_be_applied_is_an_error) {
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='k'"), SQLITE_OK);
        fill(c, 2);
        // With a transaction open, key and rekey are refused with SQLITE_BUSY and the current key
        // stays.
        ASSERT_EQ(c.exec("BEGIN"), SQLITE_OK);
        EXPECT_EQ(c.exec("PRAGMA key='other'"), SQLITE_BUSY);
        EXPECT_EQ(sqlite3_key(c.db, "other", 5), SQLITE_BUSY);
        EXPECT_EQ(sqlite3_errcode(c.db), SQLITE_BUSY);
        EXPECT_EQ(sqlite3_rekey(c.db, "other", 5), SQLITE_BUSY);
        ASSERT_EQ(c.exec("COMMIT"), SQLITE_OK);
        EXPECT_EQ(c.value("SELECT count(*) FROM t"), "2"); // the key did not change
    }
    // A file made without room for the nonce is never keyed.
    const std::string plain = folder / "plain.db";
    {
        // A null VFS name uses the default VFS rather than the codec, so the file gets no reserved
        // bytes.
        connection c(plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        fill(c, 2);
    }
    {
        connection c(plain);
        // The codec refuses a key when the file has no room for the nonce, and its message says
        // so.
        EXPECT_EQ(c.exec("PRAGMA key='k'"), SQLITE_ERROR);
        EXPECT_NE(std::string(sqlite3_errmsg(c.db)).find("reserve"), std::string::npos);
        EXPECT_EQ(sqlite3_rekey(c.db, "k", 1), SQLITE_ERROR);
        EXPECT_EQ(c.value("SELECT count(*) FROM t"), "2");
    }
    // A connection that does not use the codec cannot be keyed.
    connection other(plain, SQLITE_OPEN_READWRITE, nullptr);
    EXPECT_EQ(sqlite3_key(other.db, "k", 1), SQLITE_ERROR);
}

TEST_F(codec_sqlite, an_attached_file_without_a_key_is_read_with_the_main_key) {
    const std::string aux = folder / "aux.db";
    {
        connection c(aux);
        ASSERT_EQ(c.exec("PRAGMA key='shared'"), SQLITE_OK);
        fill(c, 7);
    }
    const std::string fresh = folder / "fresh.db";
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='shared'"), SQLITE_OK);
        // An ATTACH with no key of its own reads aux.db with the main connection's key.
        ASSERT_EQ(c.exec("ATTACH '" + aux + "' AS aux"), SQLITE_OK);
        EXPECT_EQ(c.value("SELECT count(*) FROM aux.t"), "7");
        // A new attached file is created under the main key, with the 12 reserved bytes.
        ASSERT_EQ(c.exec("ATTACH '" + fresh + "' AS fresh"), SQLITE_OK);
        ASSERT_EQ(c.exec("CREATE TABLE fresh.u(x); INSERT INTO fresh.u VALUES('fresh-marker')"), SQLITE_OK);
    }
    const std::string file = read_file(fresh);
    EXPECT_EQ(file[20], 12);
    EXPECT_EQ(file.find("fresh-marker"), std::string::npos);
    connection c(fresh);
    ASSERT_EQ(c.exec("PRAGMA key='shared'"), SQLITE_OK);
    EXPECT_EQ(c.value("SELECT x FROM u"), "fresh-marker");
}

// ---- rekey ----

TEST_F(codec_sqlite, rekey_moves_the_file_to_the_new_key) {
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='old'"), SQLITE_OK);
        fill(c, 300);
        ASSERT_EQ(c.exec("PRAGMA rekey='new'"), SQLITE_OK);
        EXPECT_EQ(c.value("SELECT count(*) FROM t"), "300");
        ASSERT_EQ(sqlite3_rekey(c.db, "newer", 5), SQLITE_OK);
        EXPECT_EQ(c.value("SELECT count(*) FROM t"), "300");
    }
    EXPECT_EQ(count_with_key(path, "old"), "error 26");
    EXPECT_EQ(count_with_key(path, "new"), "error 26");
    EXPECT_EQ(count_with_key(path, "newer"), "300");
    // A successful rekey leaves no undo copy behind.
    EXPECT_FALSE(file_exists(path + "-rekey"));

    // To no key and back: the file is plain in between.
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='newer'"), SQLITE_OK);
        // An empty hex key decrypts every page in place.
        ASSERT_EQ(c.exec("PRAGMA hexrekey=''"), SQLITE_OK);
    }
    EXPECT_EQ(read_file(path).substr(0, 16), sqlite_magic);
    {
        connection c(path);
        // Rekeying a plain file with no key applied encrypts it.
        ASSERT_EQ(c.exec("PRAGMA rekey='again'"), SQLITE_OK); // no key applied before: encrypts
    }
    EXPECT_NE(read_file(path).substr(0, 16), sqlite_magic);
    EXPECT_EQ(count_with_key(path, "again"), "300");
}

TEST_F(codec_sqlite, rekey_in_wal_mode) {
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='old'"), SQLITE_OK);
        ASSERT_EQ(c.value("PRAGMA journal_mode=WAL"), "wal");
        fill(c, 100);
        ASSERT_EQ(c.exec("PRAGMA rekey='new'"), SQLITE_OK);
        // Writes after the rekey go under the new key and survive into the next open.
        fill(c, 10);
        EXPECT_EQ(c.value("SELECT count(*) FROM t"), "110");
    }
    EXPECT_EQ(count_with_key(path, "new"), "110");
    EXPECT_EQ(count_with_key(path, "old"), "error 26");
}

TEST_F(codec_sqlite, rekey_refuses_read_only_files) {
    {
        connection c(path);
        ASSERT_EQ(c.exec("PRAGMA key='old'"), SQLITE_OK);
        fill(c, 2);
    }
    connection c(path, SQLITE_OPEN_READONLY);
    ASSERT_EQ(c.exec("PRAGMA key='old'"), SQLITE_OK);
    // The refusal is set as the connection's error code too, and reading carries on with the old
    // key.
    EXPECT_EQ(sqlite3_rekey(c.db, "new", 3), SQLITE_READONLY);
    EXPECT_EQ(sqlite3_errcode(c.db), SQLITE_READONLY);
    EXPECT_EQ(c.value("SELECT count(*) FROM t"), "2");
}

// A rekey that fails part-way, whatever stops it, leaves the old key working in the same connection
// and in the next one.
TEST_F(codec_sqlite, a_failed_or_interrupted_rekey_keeps_the_old_key) {
    struct failure {
        fault action;
        int database_writes;
        int expected;
    };
    // Failing the first database write or the fortieth, and interrupting at the fortieth, with the
    // result code each should give.
    for (const failure& f : {failure{fault::fail, 1, SQLITE_IOERR}, failure{fault::fail, 40, SQLITE_IOERR},
                             failure{fault::interrupt, 40, SQLITE_INTERRUPT}}) {
        SCOPED_TRACE(f.database_writes);
        tavrel_test::temp_folder here;
        const std::string db = here / "f.db";
        connection c(db);
        ASSERT_EQ(c.exec("PRAGMA key='old'"), SQLITE_OK);
        fill(c, 500);
        // Set after fill so only the rekey's writes are counted; c.db is the handle an interrupt
        // targets.
        plan = fault_plan{f.action, f.database_writes, -1, false, c.db};
        EXPECT_EQ(c.exec("PRAGMA rekey='new'"), f.expected);
        // Cleared before checking, so the reads and reopens below run without faults.
        plan = fault_plan{};
        // A rekey that fails in-process removes its undo copy itself.
        EXPECT_FALSE(file_exists(db + "-rekey"));
        EXPECT_EQ(c.value("SELECT count(*) FROM t"), "500");
        EXPECT_EQ(count_with_key(db, "old"), "500");
        EXPECT_EQ(count_with_key(db, "new"), "error 26");
    }
}

struct kill_point {
    const char* name;
    int database_writes;
    int undo_writes;
    bool on_undo_delete;
};

// Kill on the 20th write to the undo copy, on the first or 150th database write, or just before
// the copy is deleted.
const kill_point rekey_kill_points[] = {
    {"while copying", -1, 20, false},
    {"first page", 1, -1, false},
    {"mid-way", 150, -1, false},
    {"before removing the copy", -1, -1, true},
};

// A rekeying process killed at any point: the next open puts the old pages back.
TEST_F(codec_sqlite, a_killed_rekey_keeps_the_old_key) {
    for (const kill_point& point : rekey_kill_points) {
        SCOPED_TRACE(point.name);
        tavrel_test::temp_folder here;
        const std::string db = here / "k.db";
        {
            connection c(db);
            ASSERT_EQ(c.exec("PRAGMA key='old'"), SQLITE_OK);
            // 3000 rows make far more than 150 pages, so every kill point is reached.
            fill(c, 3000);
        }
        // Kept to check that recovery restores the file byte for byte.
        const std::string before = read_file(db);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            connection c(db);
            c.exec("PRAGMA key='old'");
            plan =
                fault_plan{fault::kill, point.database_writes, point.undo_writes, point.on_undo_delete, c.db};
            c.exec("PRAGMA rekey='new'");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must die by the plan; reaching _exit would mean no kill point was hit.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_TRUE(file_exists(db + "-rekey"));
        // Opening with the old key puts the copy back, then removes it, leaving the file as it was
        // before the rekey.
        EXPECT_EQ(count_with_key(db, "old"), "3000");
        EXPECT_FALSE(file_exists(db + "-rekey"));
        EXPECT_EQ(read_file(db), before);
        EXPECT_EQ(count_with_key(db, "new"), "error 26");
    }
}

// A connection that was open before a rekey was killed, and had read the file, reads the old pages
// and keeps what it writes next: the copy is put back before its write, not after.
TEST_F(codec_sqlite, a_connection_open_beside_a_killed_rekey_reads_and_writes_the_old_pages) {
    for (const kill_point& point : rekey_kill_points) {
        SCOPED_TRACE(point.name);
        tavrel_test::temp_folder here;
        const std::string db = here / "k.db";
        {
            connection c(db);
            ASSERT_EQ(c.exec("PRAGMA key='old'"), SQLITE_OK);
            fill(c, 3000);
        }
        // The child waits on this pipe until the parent's connection has read the file.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        // Forked before this process opens the file, so that the child shares none of its locks.
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::close(go[1]);
            char byte = 0;
            // If the parent closes the pipe without writing, the child leaves with status 2
            // instead of rekeying.
            if (::read(go[0], &byte, 1) != 1)
                ::_exit(2);
            connection c(db);
            c.exec("PRAGMA key='old'");
            plan =
                fault_plan{fault::kill, point.database_writes, point.undo_writes, point.on_undo_delete, c.db};
            c.exec("PRAGMA rekey='new'");
            ::_exit(0);
        }
        ::close(go[0]);
        // A failed assertion before the go leaves no child waiting on the pipe or unreaped.
        struct child_guard {
            pid_t pid;
            int go;
            ~child_guard() {
                if (go >= 0)
                    ::close(go);
                if (pid > 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } guard{child, go[1]};
        // Opened and read before the rekey starts, so it holds the old pages' state.
        connection beside(db);
        ASSERT_EQ(beside.exec("PRAGMA key='old'"), SQLITE_OK);
        ASSERT_EQ(beside.value("SELECT count(*) FROM t"), "3000");
        // Releases the child to start its rekey.
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        // Marked closed so the guard does not close it again.
        guard.go = -1;
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Reaped, so the guard neither kills nor waits for it again.
        guard.pid = 0;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_TRUE(file_exists(db + "-rekey"));
        // The connection still reads all the old rows while the undo copy remains on disk.
        EXPECT_EQ(beside.value("SELECT count(*) FROM t"), "3000");
        // ids start at 1 and fill numbers rows from 0, so id 2999 holds row-2998.
        EXPECT_EQ(beside.value("SELECT substr(v, 1, 8) FROM t WHERE id = 2999"), "row-2998");
        // This write is the point where the copy must already be back, so the insert lands on the
        // old pages.
        ASSERT_EQ(beside.exec("INSERT INTO t(v) VALUES('after')"), SQLITE_OK);
        EXPECT_FALSE(file_exists(db + "-rekey"));
        EXPECT_EQ(beside.value("SELECT count(*) FROM t"), "3001");
        // A new connection with the old key sees the insert, so it was not undone by recovery.
        EXPECT_EQ(count_with_key(db, "old"), "3001");
        EXPECT_EQ(beside.value("PRAGMA integrity_check"), "ok");
    }
}

} // namespace
