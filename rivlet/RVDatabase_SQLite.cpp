// The SQLite database layer: the process-wide manager with its table observers, schema version,
// backup and restore; prepared statements; and the row base of persisted objects.
#include "Rivlet/RVCodec_SQLite.h"
#include "Rivlet/RVDatabase.h"

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/files.h"
#include "winapi/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace rivlet {
namespace database {

namespace {

std::string& vfs_storage() {
    static std::string name;
    return name;
}
bool vfs_set = false;

smart_ref<manager>& process_manager() {
    static smart_ref<manager> instance;
    return instance;
}

std::atomic<bool> lost_changes{false};

// How many changed rows a loss line names; the rest are counted.
constexpr std::size_t named_rows = 16;
// How many damaged rows and such are told once each; past it, no more are told in this run.
constexpr std::size_t max_notices = 4096;

// A row read from memory: the values a kept write binds, in the table's column order.
class kept_row_statement : public statement {
public:
    explicit kept_row_statement(parameters values) : m_values(std::move(values)) {}
    bool step() override { return false; }
    bool column_bool(int column) const override { return column_int64(column) != 0; }
    std::int32_t column_int(int column) const override {
        return static_cast<std::int32_t>(column_int64(column));
    }
    std::int64_t column_int64(int column) const override {
        const parameter::variant* found = at(column);
        if (found == nullptr)
            return 0;
        if (const auto* number = std::get_if<std::int64_t>(found))
            return *number;
        if (const auto* real = std::get_if<double>(found))
            return static_cast<std::int64_t>(*real);
        if (const auto* text = std::get_if<std::string>(found))
            return std::strtoll(text->c_str(), nullptr, 10);
        return 0;
    }
    std::string column_text(int column) const override {
        const parameter::variant* found = at(column);
        if (found == nullptr || std::holds_alternative<std::nullptr_t>(*found))
            return std::string();
        if (const auto* text = std::get_if<std::string>(found))
            return *text;
        if (const auto* number = std::get_if<std::int64_t>(found))
            return std::to_string(*number);
        // As SQLite itself writes a real as text, so that a kept row reads as the stored one would.
        char text[32];
        sqlite3_snprintf(sizeof text, text, "%!.15g", std::get<double>(*found));
        return text;
    }

private:
    const parameter::variant* at(int column) const {
        if (column < 0 || static_cast<std::size_t>(column) >= m_values.size())
            return nullptr;
        return &m_values[static_cast<std::size_t>(column)].value();
    }
    parameters m_values;
};

// Text that may carry a key (a key pragma, ATTACH ... KEY) is never traced, and its failures are
// logged without SQLite's message, which can quote the text.
bool may_hold_key(const std::string& sql) {
    std::string lower(sql.size(), '\0');
    std::transform(sql.begin(), sql.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("key") != std::string::npos &&
           (lower.find("pragma") != std::string::npos || lower.find("attach") != std::string::npos);
}

bool only_separators(const char* text) {
    for (; *text != '\0'; ++text)
        if (!std::isspace(static_cast<unsigned char>(*text)) && *text != ';')
            return false;
    return true;
}

// Another connection's lock kept the statement from its work.
bool is_busy(int result) {
    return (result & 0xFF) == SQLITE_BUSY || (result & 0xFF) == SQLITE_LOCKED;
}

storage_waiter& process_waiter() {
    static storage_waiter waiter;
    return waiter;
}

// A statement that another connection's lock refused. Where a waiter serves, the work that made it waits
// for the database and the waiter tells the busy spell: the statements, which a busy database refuses by
// the hundred, are a detail, written at most once a second.
void tell_refused(const char* what, int result, const char* message) {
    if (process_waiter())
        RV_LOG_LIMITED(log::debug, "%s: %d, %s", what, result, message);
    else
        RV_LOG(log::error, "%s: %d, %s", what, result, message);
}

// Whether a statement ends a transaction when it succeeds: COMMIT, END, or the RELEASE of a savepoint
// (which commits when it is the outermost).
bool ends_transaction(sqlite3_stmt* handle) {
    const char* text = sqlite3_sql(handle);
    if (text == nullptr)
        return false;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    for (const char* word : {"commit", "end", "release"}) {
        const std::size_t length = std::strlen(word);
        if (sqlite3_strnicmp(text, word, static_cast<int>(length)) == 0 &&
            !std::isalnum(static_cast<unsigned char>(text[length])))
            return true;
    }
    return false;
}

// Whether the file system that holds the file has no block, or no file, left for this process.
bool folder_full(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    struct statvfs room {};
    if (::statvfs(folder.c_str(), &room) != 0)
        return false;
    // The blocks and files kept for the administrator are this process's too when it runs as one.
    const bool administrator = ::geteuid() == 0;
    const fsblkcnt_t blocks = administrator ? room.f_bfree : room.f_bavail;
    const fsfilcnt_t files = administrator ? room.f_ffree : room.f_favail;
    return blocks == 0 || (room.f_files != 0 && files == 0);
}

// Whether SQLite's code on a connection says that the disk of its file has no room: SQLITE_FULL, or an I/O
// error or a file it could not make, for want of space or of the owner's quota.
bool lacks_room_on(sqlite3* connection, int result) {
    const int primary = result & 0xFF;
    if (primary == SQLITE_FULL)
        return true;
    if ((primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) || connection == nullptr)
        return false;
    const int error = sqlite3_system_errno(connection);
    if (error == ENOSPC || error == EDQUOT)
        return true;
    // SQLite keeps the errno the system had when it asked, which the calls after a failed open of the
    // journal have often replaced: the file system tells whether it has a block or a file left.
    const char* name = sqlite3_db_filename(connection, "main");
    return name != nullptr && *name != '\0' && folder_full(name);
}

// Files that SQLite would not create itself as a plain file.
bool is_plain_file(const std::string& path) {
    return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

int open_connection(const std::string& path, int flags, sqlite3** connection) {
    *connection = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), connection, flags, vfs_name());
    if (result != SQLITE_OK) {
        sqlite3_close(*connection);
        *connection = nullptr;
    }
    return result;
}

// Closes a side connection when it goes out of scope.
struct connection_guard {
    sqlite3* connection = nullptr;
    ~connection_guard() {
        if (connection != nullptr)
            sqlite3_close(connection);
    }
};

// Removes a temporary file, and the journal SQLite may have left beside it, when it goes out of scope,
// unless released.
struct file_guard {
    std::string path;
    ~file_guard() {
        if (path.empty())
            return;
        winapi::delete_file(path);
        winapi::delete_file(path + "-journal");
    }
};

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
}

// Runs the key statement on a connection and proves that the key reads the file.
// Applies the key and reads the schema with it: SQLITE_OK when the file opens as a database with that key.
int keyed_read(sqlite3* connection, const key_statement_function& key_statement) {
    int result = SQLITE_OK;
    if (key_statement) {
        std::string text = key_statement();
        result = sqlite3_exec(connection, text.c_str(), nullptr, nullptr, nullptr);
        wipe(text);
    }
    if (result == SQLITE_OK)
        result = sqlite3_exec(connection, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    return result;
}

bool apply_key(sqlite3* connection, const key_statement_function& key_statement) {
    if (!key_statement)
        return true;
    const int result = keyed_read(connection, key_statement);
    if (result != SQLITE_OK) {
        RV_LOG(log::error, "sqlite3_exec() failed: %d, %s", result, sqlite3_errstr(result));
        return false;
    }
    return true;
}

int bind_values(sqlite3_stmt* handle, const parameters& values) {
    if (sqlite3_bind_parameter_count(handle) != static_cast<int>(values.size()))
        return SQLITE_RANGE;
    int index = 1;
    for (const parameter& value : values) {
        int result = SQLITE_OK;
        const parameter::variant& v = value.value();
        if (std::holds_alternative<std::nullptr_t>(v))
            result = sqlite3_bind_null(handle, index);
        else if (const auto* number = std::get_if<std::int64_t>(&v))
            result = sqlite3_bind_int64(handle, index, *number);
        else if (const auto* real = std::get_if<double>(&v))
            result = sqlite3_bind_double(handle, index, *real);
        else if (const auto* text = std::get_if<std::string>(&v))
            result =
                sqlite3_bind_text64(handle, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (result != SQLITE_OK)
            return result;
        ++index;
    }
    return SQLITE_OK;
}

expected<std::int32_t> read_version(sqlite3* connection) {
    sqlite3_stmt* handle = nullptr;
    int result = sqlite3_prepare_v2(connection, "PRAGMA user_version;", -1, &handle, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_step(handle);
        if (result == SQLITE_ROW) {
            const std::int32_t version = sqlite3_column_int(handle, 0);
            sqlite3_finalize(handle);
            return version;
        }
    }
    const std::string message = sqlite3_errmsg(connection);
    sqlite3_finalize(handle);
    return expected<std::int32_t>(std::runtime_error(message));
}

// SQLite's quick check on a connection: true when its one row says "ok"; otherwise the first line it
// reported, or SQLite's error when it could not run (a page too damaged to read stops it there).
bool run_quick_check(sqlite3* connection, std::string& problem) {
    sqlite3_stmt* handle = nullptr;
    int result = sqlite3_prepare_v2(connection, "PRAGMA quick_check;", -1, &handle, nullptr);
    if (result == SQLITE_OK)
        result = sqlite3_step(handle);
    bool intact = false;
    if (result == SQLITE_ROW) {
        const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(handle, 0));
        problem = verdict != nullptr ? verdict : "no verdict";
        intact = problem == "ok";
    } else {
        problem = sqlite3_errmsg(connection);
    }
    sqlite3_finalize(handle);
    if (intact)
        problem.clear();
    return intact;
}

// Whether a file is fit to become the database: it is not empty, opens with the key, passes a quick
// check and has a readable schema version, which is not 0 unless the live database's is (an empty or
// new file would wipe everything). Its failure is told in one line naming the file as shown.
bool check_restore_source(const std::string& path, const key_statement_function& key_statement,
                          const expected<std::int32_t>& live_version, const std::string& shown) {
    // Said in the restore's own words, naming the file as its caller gave it (shown), not its copy.
    const auto refuse = [&shown](const std::string& why) {
        RV_LOG(log::error, "the database is not restored: %s %s", shown.c_str(), why.c_str());
        return false;
    };
    std::error_code unknown;
    if (std::filesystem::file_size(path, unknown) == 0 && !unknown)
        return refuse("is empty (0 bytes): it is no backup");
    connection_guard source;
    const int result = open_connection(path, SQLITE_OPEN_READONLY, &source.connection);
    if (result != SQLITE_OK)
        return refuse(std::string("cannot be opened (") + sqlite3_errstr(result) + ")");
    // A file that the key does not read as a database is no backup of this one (or of its key).
    if (keyed_read(source.connection, key_statement) != SQLITE_OK)
        return refuse("is not a backup of this service's database: it does not open as one with the "
                      "database's key");
    std::string problem;
    if (!run_quick_check(source.connection, problem))
        return refuse("is damaged: it fails its integrity check (" + problem + ")");
    const expected<std::int32_t> version = read_version(source.connection);
    if (!version)
        return refuse("is not a backup of this service's database: its version cannot be read (" +
                      version.error_message() + ")");
    if (version.value() == 0 && live_version.value_or(0) != 0)
        return refuse("is not a backup of this service's database: it holds no set-up database");
    return true;
}

} // namespace

class statement_impl;

// The manager over one connection. The update hook only records the changed rows: SQLite forbids
// running SQL inside it, and observers may query. The records are reported once the statement that
// made them has stepped.
class manager_impl : public manager {
public:
    explicit manager_impl(sqlite3* connection) : db(connection) { install_hook(); }
    ~manager_impl() override;

    bool is_open() const override { return db != nullptr; }
    void observe(std::shared_ptr<cookie>* registration, const std::string& table,
                 observer_callback callback) override;
    void suppress_notifications(bool flag) override { suppressed = flag; }
    int exec(const std::string& sql, bool quiet) override { return run(sql, nullptr, quiet); }
    int exec(const std::string& sql, const parameters& values, bool quiet) override {
        return run(sql, &values, quiet);
    }
    smart_ref<statement> select(const std::string& sql) override { return prepare(sql, nullptr); }
    smart_ref<statement> select(const std::string& sql, const parameters& values) override {
        return prepare(sql, &values);
    }
    std::int64_t last_insert_rowid() const override {
        return db != nullptr ? sqlite3_last_insert_rowid(db) : 0;
    }
    bool in_transaction() const override { return db != nullptr && sqlite3_get_autocommit(db) == 0; }
    void set_busy_wait(std::uint32_t milliseconds) override;
    void keep_busy_writes(std::function<void()> keeper) override { busy_keeper = std::move(keeper); }
    smart_ref<statement> kept_row(const std::string& table, std::int64_t oid) override;
    std::vector<parameters> rows_kept(const std::string& table) const override;
    bool commit_held() const override { return held || !kept_rows.empty(); }
    bool row_waits(const std::string& table, std::int64_t oid) const override;
    bool short_of_room() const override { return room_short; }
    int retry_commit(std::uint32_t wait_ms) override;
    void abandon_held(const std::string& why) override;
    int begin_write_set() override;
    int commit_write_set() override;
    int drop_write_set() override;
    bool refused_busy() const override { return refused; }
    std::uint64_t busy_refusals() const override { return refusals; }
    bool first_notice(const std::string& what) override {
        return notices.size() < max_notices && notices.insert(what).second;
    }
    void log_failures(bool flag) override { failures_logged = flag; }
    int last_failure(std::string& message) const override {
        message = failure_message;
        return failure_code;
    }
    // Puts back a failure that statements run after it (its undoing) took for success.
    void restore_failure(int code, std::string message) {
        failure_code = code;
        failure_message = std::move(message);
    }
    bool is_writable() override { return db != nullptr && sqlite3_db_readonly(db, "main") == 0; }
    expected<std::int32_t> user_version() override;
    bool set_version(std::int32_t version) override;
    bool quick_check(std::string& problem) override;
    bool backup(const std::string& target, const key_statement_function& key_statement) override;
    bool restore(const std::string& source, const key_statement_function& key_statement) override;
    bool copy_short_of_room() const override { return copy_room_short; }
    bool close() override;

    // Records whether SQLite's result says another connection's lock refused the statement.
    void note_refusal(int result) {
        refused = is_busy(result);
        if (refused)
            ++refusals;
    }

    // Called by a statement after each step with SQLite's result.
    void stepped(sqlite3_stmt* handle, int result) {
        note_refusal(result);
        note_room(handle, result);
        if (result == SQLITE_ROW || result == SQLITE_DONE)
            report_changes();
        else
            pending.clear(); // the failed statement's changes were undone
        after_statement(result);
    }

    // The stored row's rewrite that save_row is about to run, while it runs: what a write lock of
    // another connection keeps from beginning is kept as it is.
    struct row_write {
        std::string table;
        std::int64_t oid;
        std::string sql;
        parameters values;
    };
    const row_write* saving = nullptr;

private:
    struct observer : cookie {
        observer(std::function<void(cookie*)> unregister_function, std::string table_name,
                 observer_callback function, std::uint64_t number)
            : cookie(std::move(unregister_function)), table(std::move(table_name)),
              callback(std::move(function)), serial(number) {}
        std::string table;
        observer_callback callback;
        std::uint64_t serial;
    };

    struct change {
        int kind;
        std::string table;
        sqlite3_int64 row;
    };

    static void on_update(void* self, int operation, const char* database, const char* table,
                          sqlite3_int64 row);
    // The update hook and the busy wait, on every connection the manager takes.
    void install_hook() {
        if (db == nullptr)
            return;
        sqlite3_update_hook(db, &manager_impl::on_update, this);
        sqlite3_busy_timeout(db, static_cast<int>(busy_wait_ms));
    }
    // Whether SQLite's code says the disk has no room: SQLITE_FULL, or an I/O error or a file it could
    // not make, for want of space or of the owner's quota.
    bool lacks_room(int result) const;
    // What a statement's end says of the room on the disk (short_of_room).
    void note_room(sqlite3_stmt* handle, int result);
    // After a statement failed busy or for want of room: SQLITE_DONE when its write is now held or kept
    // (or, made again, stored), else the code to report.
    int hold_refused_write(sqlite3_stmt* handle, int result);
    // A stored row's rewrite that failed for want of room, SQLite's transaction gone with it: kept.
    int keep_without_room(int result);
    void hold();
    void keep(const row_write& write);
    void arrange_retry();
    // Writes the kept rows into the open transaction, or into one it begins; 0 when all went in.
    int store_kept();
    // The held transaction ended without its commit: the kept rows it was storing are kept again, and
    // what else it held is gone, told in one line.
    void drop_held(const std::string& why);
    // Forgets the held transaction's changes (and with with_kept the kept rows too) and says in one line
    // which were lost; nothing when every change it held is still kept.
    void tell_lost(const std::string& why, bool with_kept);
    // After a statement: once no transaction is open, its changes are stored or undone; a held one
    // that ended so was undone.
    void after_statement(int result);
    // "job 3, job 4 and 2 more changes": the rows the held transaction changed that are kept nowhere,
    // and with with_kept the kept ones; "" when there are none, "no row" for changes of no row.
    std::string lost_rows(bool with_kept) const;
    void report_changes();
    void unregister(const std::string& table, const cookie* registration);
    int run(const std::string& sql, const parameters* values, bool quiet);
    int fail(int result, bool secret, const char* message);
    // Records a failure its caller tells in its own words (last_failure), without a line.
    int quiet_failure(int result, const std::string& message);
    smart_ref<statement> prepare(const std::string& sql, const parameters* values);
    bool copy_into(const std::string& path, const key_statement_function& key_statement);
    bool reopen(const std::string& path, const key_statement_function& key_statement);

    bool suppressed = false;
    // The cookie is kept beside its observer: the cookie's unregister runs after the observer part
    // is gone, so only the cookie pointer identifies it then.
    struct registration_entry {
        const cookie* key;
        observer* target;
        std::uint64_t serial;
    };
    std::map<std::string, std::list<registration_entry>> observers;
    sqlite3* db;
    std::vector<change> pending;
    std::vector<std::unique_ptr<observer>> owned; // registered without a cookie
    std::uint64_t next_serial = 1;
    std::uint32_t busy_wait_ms = default_busy_wait_ms;
    std::function<void()> busy_keeper;
    bool held = false;
    std::map<std::pair<std::string, std::int64_t>, row_write> kept_rows;
    // Kept rows written into the held transaction, until its commit stores them; kept again if SQLite
    // ends it instead.
    std::map<std::pair<std::string, std::int64_t>, row_write> committing_rows;
    bool room_short = false;
    bool copy_room_short = false; // the last backup or restore
    // A write set is open (begin_write_set): nothing is held or kept, and its rows are told once stored.
    bool in_write_set = false;
    // The first failure of a statement in the open write set; SQLITE_OK while none failed.
    int write_set_failure = SQLITE_OK;
    std::string write_set_failure_message;
    // The rows the open transaction changed, as many as a loss line names, and how many more.
    std::set<std::pair<std::string, std::int64_t>> changed_rows;
    std::size_t more_changed_rows = 0;
    bool refused = false;
    std::uint64_t refusals = 0;
    int lost_code = SQLITE_OK; // why changes held were lost since the last retry_commit
    std::set<std::string> notices;
    bool failures_logged = true;
    int failure_code = SQLITE_OK;
    std::string failure_message;
};

class statement_impl : public statement {
public:
    statement_impl(smart_ref<manager_impl> owner, sqlite3_stmt* handle)
        : m_owner(std::move(owner)), m_handle(handle) {}
    ~statement_impl() override {
        if (m_handle != nullptr)
            sqlite3_finalize(m_handle);
    }

    bool step() override {
        if (m_handle == nullptr)
            return false;
        const int result = sqlite3_step(m_handle);
        if (is_busy(result))
            tell_refused("sqlite3_step() failed", result, sqlite3_errmsg(sqlite3_db_handle(m_handle)));
        else if (result != SQLITE_ROW && result != SQLITE_DONE)
            RV_LOG(log::error, "sqlite3_step() failed: %d, %s", result,
                   sqlite3_errmsg(sqlite3_db_handle(m_handle)));
        m_owner->stepped(m_handle, result);
        return result == SQLITE_ROW;
    }
    bool column_bool(int column) const override { return column_int(column) != 0; }
    std::int32_t column_int(int column) const override {
        return m_handle != nullptr ? sqlite3_column_int(m_handle, column) : 0;
    }
    std::int64_t column_int64(int column) const override {
        return m_handle != nullptr ? sqlite3_column_int64(m_handle, column) : 0;
    }
    std::string column_text(int column) const override {
        if (m_handle == nullptr)
            return std::string();
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_handle, column));
        if (text == nullptr)
            return std::string();
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_handle, column)));
    }

private:
    smart_ref<manager_impl> m_owner; // keeps the connection open while the statement lives
    sqlite3_stmt* m_handle;
};

manager_impl::~manager_impl() {
    retry_commit(busy_wait_ms);
    abandon_held("the database closed before they could be stored");
    if (db != nullptr)
        sqlite3_close(db);
    for (auto& [table, list] : observers)
        for (const registration_entry& entry : list)
            entry.target->live = false;
    owned.clear();
}

void manager_impl::on_update(void* self, int operation, const char*, const char* table, sqlite3_int64 row) {
    auto* manager = static_cast<manager_impl*>(self);
    const std::pair<std::string, std::int64_t> key(table, row);
    // This connection's own later write of a kept row replaces it.
    manager->kept_rows.erase(key);
    manager->committing_rows.erase(key);
    if (manager->changed_rows.size() < named_rows)
        manager->changed_rows.insert(key);
    else if (manager->changed_rows.count(key) == 0)
        ++manager->more_changed_rows;
    if (manager->suppressed)
        return;
    int kind;
    if (operation == SQLITE_DELETE)
        kind = rows_deleted;
    else if (operation == SQLITE_INSERT || operation == SQLITE_UPDATE)
        kind = rows_changed;
    else
        return;
    const auto found = manager->observers.find(table);
    if (found == manager->observers.end() || found->second.empty())
        return;
    manager->pending.push_back(change{kind, table, row});
}

void manager_impl::report_changes() {
    // A write set's rows are told once it is stored: a refused one never reached a reader.
    if (pending.empty() || in_write_set)
        return;
    const smart_ref<manager_impl> keep(this); // an observer may drop the last reference
    std::vector<change> changes;
    changes.swap(pending); // an observer's own statements report their changes themselves
    for (const change& made : changes) {
        const auto found = observers.find(made.table);
        if (found == observers.end())
            continue;
        const std::vector<registration_entry> targets(found->second.begin(), found->second.end());
        const std::list<unsigned long long> oids{static_cast<unsigned long long>(made.row)};
        for (const registration_entry& target : targets) {
            // Skip observers that an earlier callback ended.
            const auto& now = observers[made.table];
            const bool still_there =
                std::any_of(now.begin(), now.end(), [&](const registration_entry& entry) {
                    return entry.key == target.key && entry.serial == target.serial;
                });
            if (!still_there)
                continue;
            const observer_callback callback = target.target->callback;
            if (callback)
                callback(made.kind, oids);
        }
    }
}

void manager_impl::unregister(const std::string& table, const cookie* registration) {
    const auto found = observers.find(table);
    if (found == observers.end())
        return;
    auto& list = found->second;
    const auto position = std::find_if(
        list.begin(), list.end(), [&](const registration_entry& entry) { return entry.key == registration; });
    if (position != list.end())
        list.erase(position);
}

void manager_impl::observe(std::shared_ptr<cookie>* registration, const std::string& table,
                           observer_callback callback) {
    const std::uint64_t serial = next_serial++;
    auto made = std::make_unique<observer>([this, table](cookie* ending) { unregister(table, ending); },
                                           table, callback, serial);
    observers[table].push_back(registration_entry{made.get(), made.get(), serial});

    std::list<unsigned long long> oids;
    {
        const smart_ref<statement> rows = select("SELECT oid from " + table);
        while (rows->step())
            oids.push_back(static_cast<unsigned long long>(rows->column_int64(0)));
    }
    if (registration != nullptr)
        *registration = std::shared_ptr<cookie>(made.release());
    else
        owned.push_back(std::move(made));
    if (!oids.empty() && callback)
        callback(rows_changed, oids);
}

int manager_impl::fail(int result, bool secret, const char* message) {
    failure_code = result;
    failure_message = secret ? sqlite3_errstr(result) : message != nullptr ? message : "";
    if (failures_logged && is_busy(result))
        tell_refused("sqlite3_exec() failed", result, failure_message.c_str());
    else if (failures_logged)
        RV_LOG(log::error, "sqlite3_exec() failed: %d, %s", result, failure_message.c_str());
    return result;
}

void manager_impl::set_busy_wait(std::uint32_t milliseconds) {
    busy_wait_ms = milliseconds;
    if (db != nullptr)
        sqlite3_busy_timeout(db, static_cast<int>(milliseconds));
}

void manager_impl::arrange_retry() {
    if (busy_keeper) {
        // A copy: the keeper may set another.
        const std::function<void()> keeper = busy_keeper;
        keeper();
    }
}

void manager_impl::hold() {
    if (std::exchange(held, true))
        return;
    arrange_retry();
}

void manager_impl::keep(const row_write& write) {
    kept_rows[{write.table, write.oid}] = write;
    // Observers hear of the row now, as readers already read it so.
    const auto found = observers.find(write.table);
    if (!suppressed && found != observers.end() && !found->second.empty())
        pending.push_back(change{rows_changed, write.table, write.oid});
    arrange_retry();
}

smart_ref<statement> manager_impl::kept_row(const std::string& table, std::int64_t oid) {
    const auto found = kept_rows.find({table, oid});
    if (found == kept_rows.end())
        return nullptr;
    return make_ref<kept_row_statement>(found->second.values);
}

std::vector<parameters> manager_impl::rows_kept(const std::string& table) const {
    std::vector<parameters> rows;
    for (auto at = kept_rows.lower_bound({table, std::numeric_limits<std::int64_t>::min()});
         at != kept_rows.end() && at->first.first == table; ++at)
        rows.push_back(at->second.values);
    return rows;
}

bool manager_impl::row_waits(const std::string& table, std::int64_t oid) const {
    const std::pair<std::string, std::int64_t> key(table, oid);
    if (kept_rows.count(key) != 0)
        return true;
    return held && (changed_rows.count(key) != 0 || more_changed_rows != 0);
}

bool manager_impl::lacks_room(int result) const {
    return lacks_room_on(db, result);
}

void manager_impl::note_room(sqlite3_stmt* handle, int result) {
    if (result == SQLITE_ROW || db == nullptr)
        return;
    if (result != SQLITE_DONE) {
        if (lacks_room(result))
            room_short = true;
        else if (handle != nullptr && sqlite3_stmt_readonly(handle) == 0)
            room_short = false;
        return;
    }
    // Stored: a write on its own, or the end of a transaction.
    if (handle != nullptr && sqlite3_get_autocommit(db) != 0 &&
        (sqlite3_stmt_readonly(handle) == 0 || ends_transaction(handle)))
        room_short = false;
}

std::string manager_impl::lost_rows(bool with_kept) const {
    std::set<std::pair<std::string, std::int64_t>> rows;
    std::size_t more = 0;
    if (held) {
        for (const auto& key : changed_rows)
            if (with_kept || kept_rows.count(key) == 0)
                rows.insert(key);
        more = more_changed_rows;
    }
    if (with_kept)
        for (const auto& [key, write] : kept_rows) {
            if (rows.size() < named_rows)
                rows.insert(key);
            else if (rows.count(key) == 0)
                ++more;
        }
    std::string text;
    for (const auto& [table, oid] : rows)
        text += (text.empty() ? "" : ", ") + table + " " + std::to_string(oid);
    if (more != 0)
        text += (text.empty() ? "" : " and ") + std::to_string(more) + " more changes";
    // A held transaction that changed no row still held a change (a version, a table).
    if (text.empty() && held && changed_rows.empty())
        return "no row";
    return text;
}

int manager_impl::keep_without_room(int result) {
    if (!lacks_room(result) || saving == nullptr || in_write_set || sqlite3_get_autocommit(db) == 0)
        return result;
    pending.clear();
    room_short = true;
    keep(*saving);
    return SQLITE_DONE;
}

int manager_impl::hold_refused_write(sqlite3_stmt* handle, int result) {
    if (!busy_keeper || in_write_set)
        return result;
    if (!is_busy(result))
        return keep_without_room(result);
    if (sqlite3_get_autocommit(db) == 0) {
        // A COMMIT, or the RELEASE of the outermost savepoint, could not end its transaction: it stays
        // open, with everything in it, as the held one. A write inside a caller's transaction that did
        // not get its lock is the caller's to handle.
        if (!ends_transaction(handle))
            return result;
        hold();
        return SQLITE_DONE;
    }
    if (sqlite3_stmt_readonly(handle) != 0)
        return result;
    // SQLite undid the write when its commit was refused: it is made again inside a transaction of
    // this connection's own, which needs only the reserved lock that readers leave free.
    pending.clear();
    sqlite3_reset(handle);
    const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (begun != SQLITE_OK) {
        // Another connection writes: a stored row's rewrite waits in memory, read in its row's place.
        if (!is_busy(begun) || saving == nullptr)
            return result;
        keep(*saving);
        return SQLITE_DONE;
    }
    int stepped;
    do
        stepped = sqlite3_step(handle);
    while (stepped == SQLITE_ROW);
    if (stepped != SQLITE_DONE) {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        pending.clear();
        return keep_without_room(stepped);
    }
    // The wait for the readers was spent on the first try.
    sqlite3_busy_timeout(db, 0);
    const int committed = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(busy_wait_ms));
    if (committed == SQLITE_OK)
        return SQLITE_DONE;
    if (is_busy(committed) && sqlite3_get_autocommit(db) == 0) {
        hold();
        return SQLITE_DONE;
    }
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    pending.clear();
    return keep_without_room(committed);
}

int manager_impl::store_kept() {
    const bool begins = sqlite3_get_autocommit(db) != 0;
    if (begins) {
        const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        if (begun != SQLITE_OK)
            return begun;
    }
    const int saved = sqlite3_exec(db, "SAVEPOINT rivlet_kept_rows;", nullptr, nullptr, nullptr);
    if (saved != SQLITE_OK) {
        if (begins)
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return saved;
    }
    // Taken out first: each write's update hook removes its row from the map.
    std::map<std::pair<std::string, std::int64_t>, row_write> writes;
    writes.swap(kept_rows);
    int result = SQLITE_OK;
    for (const auto& [key, write] : writes) {
        sqlite3_stmt* handle = nullptr;
        result = sqlite3_prepare_v2(db, write.sql.c_str(), -1, &handle, nullptr);
        if (result == SQLITE_OK)
            result = bind_values(handle, write.values);
        if (result == SQLITE_OK) {
            result = sqlite3_step(handle);
            if (result == SQLITE_DONE)
                result = SQLITE_OK;
        }
        sqlite3_finalize(handle);
        if (result != SQLITE_OK)
            break;
    }
    if (result == SQLITE_OK)
        result = sqlite3_exec(db, "RELEASE rivlet_kept_rows;", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK TO rivlet_kept_rows; RELEASE rivlet_kept_rows;", nullptr, nullptr,
                         nullptr);
        if (begins && sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        pending.clear();
        // Rows written again meanwhile stay as written.
        for (auto& [key, write] : writes)
            kept_rows.emplace(key, std::move(write));
        return result;
    }
    // Their observers heard of them when they were kept.
    pending.clear();
    for (auto& [key, write] : writes)
        committing_rows[key] = std::move(write);
    held = true;
    return SQLITE_OK;
}

int manager_impl::retry_commit(std::uint32_t wait_ms) {
    // Changes lost since the last try were not stored: the try says so once.
    if (!commit_held())
        return std::exchange(lost_code, SQLITE_OK);
    if (db == nullptr) {
        abandon_held("the database is closed");
        return SQLITE_MISUSE;
    }
    if (held && sqlite3_get_autocommit(db) != 0) {
        // SQLite itself rolled the held transaction back (a full disk, an I/O error, no memory).
        drop_held("SQLite ended their transaction: " + std::string(sqlite3_errmsg(db)));
        if (kept_rows.empty())
            return std::exchange(lost_code, SQLITE_OK);
    }
    sqlite3_busy_timeout(db, static_cast<int>(wait_ms));
    int result = kept_rows.empty() ? SQLITE_OK : store_kept();
    if (result == SQLITE_OK)
        result = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(busy_wait_ms));
    if (result == SQLITE_OK) {
        held = false;
        changed_rows.clear();
        more_changed_rows = 0;
        committing_rows.clear();
        room_short = false;
        report_changes();
        return std::exchange(lost_code, SQLITE_OK);
    }
    const bool full = lacks_room(result);
    if (is_busy(result) || full) {
        room_short = full;
        // A commit without room is undone whole: what only the transaction held is lost, the kept rows
        // wait on. This try's failure tells that the changes are not stored.
        if (held && sqlite3_get_autocommit(db) != 0)
            drop_held("SQLite ended their transaction: " + std::to_string(result) + ", " +
                      sqlite3_errstr(result));
        lost_code = SQLITE_OK;
        return result;
    }
    const std::string why = "they could not be stored: " + std::to_string(result) + ", " + sqlite3_errmsg(db);
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    abandon_held(why);
    lost_code = SQLITE_OK;
    return result;
}

void manager_impl::drop_held(const std::string& why) {
    if (!held)
        return;
    for (auto& [key, write] : committing_rows)
        kept_rows.emplace(key, std::move(write));
    committing_rows.clear();
    tell_lost(why, false);
    if (!kept_rows.empty())
        arrange_retry();
}

void manager_impl::abandon_held(const std::string& why) {
    if (!commit_held())
        return;
    if (held && db != nullptr && sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    tell_lost(why, true);
    kept_rows.clear();
    committing_rows.clear();
}

int manager_impl::quiet_failure(int result, const std::string& message) {
    failure_code = result;
    failure_message = message;
    return result;
}

int manager_impl::begin_write_set() {
    if (db == nullptr)
        return quiet_failure(SQLITE_MISUSE, "database is closed");
    if (in_write_set)
        return quiet_failure(SQLITE_MISUSE, "a write set is open already");
    // Changes held or kept here go first: a write set inside the held transaction would be stored with
    // it, or lost with it. They wait for a lock, as a refusal does, or for room.
    if (commit_held() || sqlite3_get_autocommit(db) == 0) {
        if (room_short)
            return quiet_failure(SQLITE_FULL, "database or disk is full");
        note_refusal(SQLITE_BUSY);
        return quiet_failure(SQLITE_BUSY, "changes held earlier wait to be stored");
    }
    sqlite3_busy_timeout(db, 0);
    const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(busy_wait_ms));
    note_refusal(begun);
    if (begun != SQLITE_OK) {
        if (lacks_room(begun))
            room_short = true;
        const int failed = quiet_failure(begun, sqlite3_errmsg(db));
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return failed;
    }
    pending.clear();
    in_write_set = true;
    write_set_failure = SQLITE_OK;
    write_set_failure_message.clear();
    return SQLITE_OK;
}

int manager_impl::commit_write_set() {
    if (!in_write_set)
        return fail(SQLITE_MISUSE, false, "no write set is open");
    int result = write_set_failure;
    std::string message = write_set_failure_message;
    if (result == SQLITE_OK && sqlite3_get_autocommit(db) != 0) {
        result = SQLITE_ABORT;
        message = "the transaction ended before its commit";
    }
    if (result == SQLITE_OK) {
        // No wait: the run loop runs this; a reader's lock refuses it, and the change waits off the loop.
        sqlite3_busy_timeout(db, 0);
        result = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, static_cast<int>(busy_wait_ms));
        note_refusal(result);
        message = result == SQLITE_OK ? "" : sqlite3_errmsg(db);
        if (result != SQLITE_OK && lacks_room(result))
            room_short = true;
    }
    if (result != SQLITE_OK) {
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        in_write_set = false;
        pending.clear();
        changed_rows.clear();
        more_changed_rows = 0;
        return quiet_failure(result, message);
    }
    in_write_set = false;
    room_short = false;
    changed_rows.clear();
    more_changed_rows = 0;
    failure_code = SQLITE_OK;
    failure_message.clear();
    report_changes();
    return SQLITE_OK;
}

int manager_impl::drop_write_set() {
    if (!in_write_set)
        return SQLITE_OK;
    in_write_set = false;
    if (write_set_failure != SQLITE_OK)
        quiet_failure(write_set_failure, write_set_failure_message);
    if (db != nullptr && sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    pending.clear();
    changed_rows.clear();
    more_changed_rows = 0;
    return write_set_failure;
}

void manager_impl::tell_lost(const std::string& why, bool with_kept) {
    const std::string rows = lost_rows(with_kept);
    held = false;
    changed_rows.clear();
    more_changed_rows = 0;
    if (rows.empty())
        return;
    lost_changes = true;
    lost_code = SQLITE_ABORT;
    RV_LOG(log::error, "the changes held while %s are lost: %s; they held %s",
           room_short ? "the disk was full" : "the database was busy", why.c_str(), rows.c_str());
}

void manager_impl::after_statement(int result) {
    if (db == nullptr || sqlite3_get_autocommit(db) == 0)
        return;
    if (held)
        drop_held(result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW
                      ? std::string("a rollback ended them")
                      : "SQLite ended their transaction: " + std::string(sqlite3_errstr(result)));
    changed_rows.clear();
    more_changed_rows = 0;
}

int manager_impl::run(const std::string& sql, const parameters* values, bool quiet) {
    const bool secret = may_hold_key(sql);
    if (!quiet && !secret)
        RV_LOG(log::sql, "exec: %s", sql.c_str());
    if (db == nullptr)
        return fail(SQLITE_MISUSE, secret, "database is closed");

    const char* tail = sql.c_str();
    bool ran = false;
    while (*tail != '\0') {
        sqlite3_stmt* handle = nullptr;
        int result = sqlite3_prepare_v2(db, tail, -1, &handle, &tail);
        if (result != SQLITE_OK) {
            note_refusal(result);
            return fail(result, secret, sqlite3_errmsg(db));
        }
        if (handle == nullptr)
            continue; // a comment or blanks
        if (values != nullptr) {
            if (ran || !only_separators(tail)) {
                sqlite3_finalize(handle);
                return fail(SQLITE_MISUSE, secret, "bound values need exactly one statement");
            }
            result = bind_values(handle, *values);
            if (result != SQLITE_OK) {
                sqlite3_finalize(handle);
                return fail(result, secret, "values do not match the statement's parameters");
            }
        }
        ran = true;
        // A write set whose transaction SQLite ended (after a full disk or an I/O error) takes no more
        // writes: on their own they would be stored, apart from the rest of the change.
        if (in_write_set && sqlite3_get_autocommit(db) != 0) {
            sqlite3_finalize(handle);
            const int failed = fail(write_set_failure != SQLITE_OK ? write_set_failure : SQLITE_ABORT, secret,
                                    "the change's transaction ended: nothing of it is stored");
            if (write_set_failure == SQLITE_OK) {
                write_set_failure = failed;
                write_set_failure_message = failure_message;
            }
            return failed;
        }
        do
            result = sqlite3_step(handle);
        while (result == SQLITE_ROW);
        note_room(handle, result);
        if (result != SQLITE_DONE)
            result = hold_refused_write(handle, result);
        if (result != SQLITE_DONE) {
            const std::string message = sqlite3_errmsg(db);
            sqlite3_finalize(handle);
            pending.clear();
            note_refusal(result);
            const int failed = fail(result, secret, message.c_str());
            if (in_write_set && write_set_failure == SQLITE_OK) {
                write_set_failure = failed;
                write_set_failure_message = message;
            }
            after_statement(result);
            return failed;
        }
        sqlite3_finalize(handle);
        report_changes();
    }
    refused = false;
    if (values != nullptr && !ran)
        return fail(SQLITE_MISUSE, secret, "no statement for the bound values");
    if (secret) {
        // A wrong key shows only when the file is read: make it fail here, not later.
        const int result = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        if (result != SQLITE_OK)
            return fail(result, secret, nullptr);
    }
    // A ROLLBACK of the caller's ended the held transaction with everything in it.
    after_statement(SQLITE_OK);
    failure_code = SQLITE_OK;
    failure_message.clear();
    return SQLITE_OK;
}

smart_ref<statement> manager_impl::prepare(const std::string& sql, const parameters* values) {
    const smart_ref<manager_impl> self(this);
    if (!may_hold_key(sql))
        RV_LOG(log::sql, "%s\n", sql.c_str());
    if (db == nullptr)
        return make_ref<statement_impl>(self, nullptr);
    sqlite3_stmt* handle = nullptr;
    const int prepared = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &handle, nullptr);
    note_refusal(prepared);
    if (prepared != SQLITE_OK) {
        sqlite3_finalize(handle);
        handle = nullptr;
    }
    if (handle != nullptr && values != nullptr) {
        const int result = bind_values(handle, *values);
        if (result != SQLITE_OK) {
            RV_LOG(log::error, "sqlite3_bind() failed: %d, %s", result, sqlite3_errstr(result));
            sqlite3_finalize(handle);
            handle = nullptr;
        }
    }
    return make_ref<statement_impl>(self, handle);
}

expected<std::int32_t> manager_impl::user_version() {
    if (db == nullptr)
        return expected<std::int32_t>(std::runtime_error("database is closed"));
    const expected<std::int32_t> version = read_version(db);
    if (!version)
        RV_LOG(log::error, "unable to read the database version: %s", version.error_message().c_str());
    return version;
}

bool manager_impl::set_version(std::int32_t version) {
    return run("PRAGMA user_version = " + std::to_string(version) + ";", nullptr, true) == SQLITE_OK;
}

bool manager_impl::quick_check(std::string& problem) {
    if (db == nullptr) {
        problem = "database is closed";
        return false;
    }
    const bool intact = run_quick_check(db, problem);
    note_refusal(intact ? SQLITE_OK : sqlite3_errcode(db));
    return intact;
}

bool manager_impl::copy_into(const std::string& path, const key_statement_function& key_statement) {
    connection_guard target;
    int result = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &target.connection);
    if (result != SQLITE_OK) {
        RV_LOG(log::error, "the backup is not made: its copy %s cannot be opened (%s)", path.c_str(),
               sqlite3_errstr(result));
        return false;
    }
    if (!apply_key(target.connection, key_statement))
        return false;
    sqlite3_backup* copy = sqlite3_backup_init(target.connection, "main", db, "main");
    if (copy == nullptr) {
        RV_LOG(log::error, "sqlite3_backup_init failed: %d", sqlite3_errcode(target.connection));
        return false;
    }
    result = sqlite3_backup_step(copy, -1);
    const int finished = sqlite3_backup_finish(copy);
    // Another program's lock kept the pages from being read: a refusal, which the caller may wait out.
    if (is_busy(result) || is_busy(finished)) {
        note_refusal(SQLITE_BUSY);
        return false;
    }
    // The copy's disk has no room for it: its caller tells that in words of its own.
    if (lacks_room_on(target.connection, result) || lacks_room_on(target.connection, finished)) {
        copy_room_short = true;
        return false;
    }
    if (result != SQLITE_DONE || finished != SQLITE_OK) {
        RV_LOG(log::error, "the backup is not made: its copy %s could not be written (%s)", path.c_str(),
               sqlite3_errstr(result != SQLITE_DONE ? result : finished));
        return false;
    }
    // The copy takes pages as they are: a damaged page of the database would be a damaged backup.
    std::string problem;
    if (!run_quick_check(target.connection, problem)) {
        RV_LOG(log::error, "the backup fails its integrity check, the database is damaged: %s",
               problem.c_str());
        return false;
    }
    result = sqlite3_close(std::exchange(target.connection, nullptr));
    if (result != SQLITE_OK) {
        RV_LOG(log::error, "sqlite3_close() failed: %d", result);
        return false;
    }
    return true;
}

bool manager_impl::backup(const std::string& target, const key_statement_function& key_statement) {
    // Said of this copy only, whichever way it ends.
    copy_room_short = false;
    if (db == nullptr) {
        RV_LOG(log::error, "database is closed");
        return false;
    }
    // A copy is taken of stored pages only: changes still held would be missing from it.
    if (retry_commit(busy_wait_ms) != SQLITE_OK) {
        RV_LOG(log::error, "%s",
               room_short ? "the database's disk is full: changes it keeps are not stored yet"
                          : "the database is busy: another program holds its lock");
        return false;
    }
    file_guard temporary;
    const winapi::error_code made = winapi::create_temp_file_beside(target, temporary.path);
    if (made != winapi::ERROR_SUCCESS) {
        const int cause = errno;
        copy_room_short = made == winapi::ERROR_DISK_FULL;
        if (!copy_room_short)
            RV_LOG(log::error, "the backup is not made: no file can be written beside %s (%s)",
                   target.c_str(), std::strerror(cause));
        return false;
    }
    if (!copy_into(temporary.path, key_statement))
        return false;
    winapi::error_code written = winapi::flush_file(temporary.path);
    if (written == winapi::ERROR_SUCCESS)
        written = winapi::replace_file(temporary.path, target);
    if (written != winapi::ERROR_SUCCESS) {
        const int cause = errno;
        copy_room_short = written == winapi::ERROR_DISK_FULL;
        if (!copy_room_short)
            RV_LOG(log::error, "the backup is not made: %s cannot be written (%s)", target.c_str(),
                   std::strerror(cause));
        return false;
    }
    temporary.path.clear();
    return true;
}

bool manager_impl::reopen(const std::string& path, const key_statement_function& key_statement) {
    sqlite3* connection = nullptr;
    const int result = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &connection);
    if (result != SQLITE_OK) {
        RV_LOG(log::error, "sqlite3_open('%s') failed: %d", path.c_str(), result);
        return false;
    }
    if (!apply_key(connection, key_statement)) {
        sqlite3_close(connection);
        return false;
    }
    db = connection;
    install_hook();
    return true;
}

bool manager_impl::restore(const std::string& source, const key_statement_function& key_statement) {
    copy_room_short = false;
    if (db == nullptr) {
        RV_LOG(log::error, "database is closed");
        return false;
    }
    const char* name = sqlite3_db_filename(db, "main");
    if (name == nullptr || *name == '\0') {
        RV_LOG(log::error, "unable to get backing filename");
        return false;
    }
    const std::string live = name;
    // A copy beside the database that its disk has no room for: the caller tells that in its own words.
    const auto copied = [this, &source](winapi::error_code result) {
        if (result == winapi::ERROR_SUCCESS)
            return true;
        const int cause = errno;
        copy_room_short = result == winapi::ERROR_DISK_FULL;
        if (!copy_room_short)
            RV_LOG(log::error, "the database is not restored: %s could not be copied beside it (%s)",
                   source.c_str(), std::strerror(cause));
        return false;
    };
    // No other connection may hold a lock when the file is replaced under it: its transaction would go on
    // in the old file, and a journal it leaves would be played into the new one. Taking the exclusive
    // lock waits for theirs as any statement does; one still held refuses the restore, and its caller may
    // wait. Looked at before the copy is made, and again before the file is replaced.
    const auto others_let_go = [this] {
        if (sqlite3_get_autocommit(db) == 0)
            return true; // this connection's own held changes, which the restore abandons
        const int locked = sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        if (is_busy(locked)) {
            note_refusal(locked);
            return false;
        }
        if (locked != SQLITE_OK)
            RV_LOG(log::error, "unable to lock the database: %d, %s", locked, sqlite3_errstr(locked));
        return locked == SQLITE_OK;
    };
    if (!others_let_go())
        return false;

    // The copy that will take the live file's name is checked before anything is replaced.
    file_guard incoming;
    winapi::error_code made = winapi::create_temp_file_beside(live, incoming.path);
    if (made == winapi::ERROR_SUCCESS)
        made = winapi::copy_file(source, incoming.path);
    if (!copied(made))
        return false;
    if (!check_restore_source(incoming.path, key_statement, read_version(db), source))
        return false;

    retry_commit(busy_wait_ms);
    if (!others_let_go())
        return false;
    const int closed = sqlite3_close(db);
    if (closed != SQLITE_OK) {
        RV_LOG(log::error, "sqlite3_close() failed: %d", closed);
        return false;
    }
    db = nullptr;
    abandon_held("a restore replaced the database");
    notices.clear();

    // The old file is kept until the new one has opened with the key.
    file_guard previous;
    made = winapi::create_temp_file_beside(live, previous.path);
    if (made == winapi::ERROR_SUCCESS)
        made = winapi::copy_file(live, previous.path);
    if (made == winapi::ERROR_SUCCESS)
        made = winapi::replace_file(incoming.path, live);
    if (!copied(made)) {
        reopen(live, key_statement);
        return false;
    }
    incoming.path.clear();
    if (reopen(live, key_statement))
        return true;
    if (winapi::replace_file(previous.path, live) == winapi::ERROR_SUCCESS)
        previous.path.clear();
    reopen(live, key_statement);
    return false;
}

bool manager_impl::close() {
    if (db == nullptr)
        return false;
    retry_commit(busy_wait_ms);
    const int result = sqlite3_close(db);
    if (result != SQLITE_OK) {
        RV_LOG(log::error, "sqlite3_close() failed: %d", result);
        return false;
    }
    db = nullptr;
    abandon_held("the database closed before they could be stored");
    return true;
}

parameter::parameter(const json::value& value) : m_value(value.to_string()) {}

void set_storage_waiter(storage_waiter waiter) {
    process_waiter() = std::move(waiter);
}

void when_storage_answers(std::int64_t first_refused, std::function<void(bool answers)> then) {
    // A copy: the waiter may set another.
    const storage_waiter waiter = process_waiter();
    if (waiter) {
        waiter(first_refused, std::move(then));
        return;
    }
    runloop::instance()->dispatch([then = std::move(then)] { then(false); });
}

void attempt_storage(std::function<bool()> attempt, std::function<void()> busy, std::int64_t first_refused) {
    if (attempt())
        return;
    if (first_refused == 0)
        first_refused = runloop::clock();
    when_storage_answers(first_refused, [attempt = std::move(attempt), busy = std::move(busy),
                                         first_refused](bool answers) mutable {
        if (answers)
            attempt_storage(std::move(attempt), std::move(busy), first_refused);
        else
            busy();
    });
}

bool changes_lost() {
    return lost_changes;
}

void set_vfs_name(const char* name) {
    vfs_set = name != nullptr;
    vfs_storage() = name != nullptr ? name : "";
}

const char* vfs_name() {
    // Unless told otherwise, every connection goes through the page-encryption codec.
    return vfs_set ? vfs_storage().c_str() : register_codec_vfs();
}

std::string escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        escaped += c;
        if (c == '\'')
            escaped += '\'';
    }
    return escaped;
}

bool manager::create(const std::u16string& path) {
    const std::string file = winapi::utf16_to_utf8(path);
    // A restore or backup killed beside this database left its copies: they hold the whole database.
    if (file != ":memory:")
        winapi::remove_stale_temp_files(file.find('/') == std::string::npos ? "."
                                        : file.rfind('/') == 0              ? "/"
                                                               : file.substr(0, file.rfind('/')));
    // SQLite would create the file readable by everyone; an existing file keeps its mode.
    if (is_plain_file(file))
        winapi::create_private_file(file);
    sqlite3* connection = nullptr;
    int result = open_connection(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &connection);
    if (result == SQLITE_OK) {
        // Text is stored as UTF-16 in a new database, as when opening with wide paths; an existing
        // database keeps its own encoding.
        result = sqlite3_exec(connection, "PRAGMA encoding = 'UTF-16le';", nullptr, nullptr, nullptr);
        // Temporary files (statement journals, sorts) have no name to tie them to the database's key:
        // keep them in memory so that nothing of the database reaches the disk in clear.
        if (result == SQLITE_OK)
            result = sqlite3_exec(connection, "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr);
        if (result != SQLITE_OK)
            sqlite3_close(connection);
    }
    if (result != SQLITE_OK) {
        RV_LOG(log::error, "sqlite3_open() failed: code = %d, message = %s", result, sqlite3_errstr(result));
        return false;
    }
    process_manager() = make_ref<manager_impl>(connection);
    return true;
}

smart_ref<manager> manager::instance() {
    return process_manager();
}

object::object(json::value& source) {
    from_json(source);
    const smart_ref<json::value> member = source["oid"];
    oid = member->type() == json::integer_type ? member->as_integer() : 0;
}

object::object(statement& row) : oid(row.column_int64(0)) {}

void object::to_json(json::value& target) const {
    rivlet::object::to_json(target);
    target["oid"]->assign(json::value(static_cast<long long>(oid)));
}

bool object::save_row(bool force, const std::function<parameters()>& columns) {
    if (!force && !dirty)
        return true;
    const smart_ref<manager> database = manager::instance();
    if (!database)
        return false;
    const bool is_new = oid == 0;
    // A new row's oid goes in as NULL, so that SQLite picks one. Set after the vector is made: a
    // conditional of two temporaries in its braces trips g++'s false maybe-uninitialized warning.
    parameters values(1);
    if (!is_new)
        values[0] = parameter(oid);
    for (parameter& value : columns())
        values.push_back(std::move(value));
    std::string sql = (is_new ? "INSERT INTO " : "REPLACE INTO ") + table_name() + " VALUES(";
    for (std::size_t i = 0; i < values.size(); ++i)
        sql += i == 0 ? "?" : ",?";
    sql += ");";

    auto* const connection = dynamic_cast<manager_impl*>(database.get());
    if (!is_new) {
        // Another connection's write lock, or a disk without room, keeps this rewrite in memory until it
        // can be written.
        const manager_impl::row_write write{table_name(), oid, sql, values};
        if (connection != nullptr && !database->in_transaction())
            connection->saving = &write;
        const int result = database->exec(sql, values);
        if (connection != nullptr)
            connection->saving = nullptr;
        if (result != 0)
            return false;
        dirty = false;
        return true;
    }
    // The row and its rewrite with the oid SQLite picked are one transaction (inside the caller's, if
    // any): one commit, one set of syncs, and never a row whose JSON says oid 0 on disk.
    static const std::string begin = "SAVEPOINT rivlet_new_row;";
    static const std::string release = "RELEASE rivlet_new_row;";
    static const std::string undo = "ROLLBACK TO rivlet_new_row; RELEASE rivlet_new_row;";
    static const std::string undo_all = "ROLLBACK;";
    const bool outermost = !database->in_transaction();
    if (database->exec(begin, true) != 0)
        return false;
    // Observers must never see the new row while its JSON still says oid 0.
    database->suppress_notifications(true);
    const int result = database->exec(sql, values);
    database->suppress_notifications(false);
    const bool was_dirty = dirty;
    bool saved = false;
    if (result == 0) {
        oid = database->last_insert_rowid();
        saved = save_row(true, columns) && database->exec(release, true) == 0;
    }
    if (!saved) {
        // An outermost savepoint whose commit was refused (another connection reading) stays open
        // after a RELEASE that is refused again: only ROLLBACK ends it. A transaction that an error
        // already ended needs nothing. The caller hears why the write failed, not how it was undone.
        std::string message;
        const int failure = database->last_failure(message);
        if (database->in_transaction())
            database->exec(outermost ? undo_all : undo, true);
        if (connection != nullptr)
            connection->restore_failure(failure, std::move(message));
        oid = 0;
        dirty = was_dirty;
    }
    return saved;
}

} // namespace database
} // namespace rivlet
