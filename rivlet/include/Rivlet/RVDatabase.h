// The database layer: one SQLite database behind a counted manager, prepared statements with typed
// column reads, forward cursors that build one object per row, and the base of persisted objects.
#pragma once

#include "Rivlet/RVExpected.h"
#include "Rivlet/RVObject.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rivlet {

namespace json {
class value;
}

namespace database {

// A value bound to one "?" of a statement. Text goes in as it is: nothing is quoted or escaped.
class parameter {
public:
    using variant = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

    parameter() : m_value(nullptr) {}
    parameter(std::nullptr_t) : m_value(nullptr) {}
    parameter(bool flag) : m_value(std::int64_t{flag ? 1 : 0}) {}
    parameter(int number) : m_value(std::int64_t{number}) {}
    parameter(unsigned int number) : m_value(std::int64_t{number}) {}
    parameter(long number) : m_value(std::int64_t{number}) {}
    parameter(long long number) : m_value(std::int64_t{number}) {}
    parameter(unsigned long number) : m_value(static_cast<std::int64_t>(number)) {}
    parameter(unsigned long long number) : m_value(static_cast<std::int64_t>(number)) {}
    parameter(double number) : m_value(number) {}
    parameter(const char* text) : m_value(std::string(text)) {}
    parameter(std::string text) : m_value(std::move(text)) {}
    // The compact JSON text of the value.
    parameter(const json::value& value);

    const variant& value() const { return m_value; }

private:
    variant m_value;
};

using parameters = std::vector<parameter>;

// A prepared statement. One that could not be prepared has no rows and reads every column empty.
class statement : public rivlet::object {
public:
    // True while the statement yields a row; false when done, on an error, and without a statement.
    // A statement that changes rows does its work on the first step, and the table observers hear of
    // those changes before step returns.
    virtual bool step() = 0;
    virtual bool column_bool(int column) const = 0;
    virtual std::int32_t column_int(int column) const = 0;
    virtual std::int64_t column_int64(int column) const = 0;
    // UTF-8 text; a NULL column reads as "".
    virtual std::string column_text(int column) const = 0;
};

// A function that returns the statement that keys a database connection ("PRAGMA key='...';").
using key_statement_function = std::function<std::string()>;

// One SQLite database. Used from one thread.
class manager : public rivlet::object {
public:
    // Observer kinds.
    enum : int { rows_changed = 0, rows_deleted = 1 };
    using observer_callback = std::function<void(int kind, const std::list<unsigned long long>& oids)>;

    virtual bool is_open() const = 0;

    // Registers an observer of a table and at once reports every existing row to it in one call of
    // kind 0 (none for an empty or missing table). Afterwards every inserted or updated row is
    // reported with kind 0 and every deleted row with kind 1, one id per call, after the statement
    // that changed it has stepped and before exec or step returns. With a registration pointer the
    // observer ends when that cookie goes; without, it lasts as long as the manager.
    virtual void observe(std::shared_ptr<cookie>* registration, const std::string& table,
                         observer_callback callback) = 0;
    // While set, row changes are not reported.
    virtual void suppress_notifications(bool flag) = 0;

    // Runs one or more statements. 0 on success, else SQLite's result code (logged). Unless quiet,
    // the text is traced at the SQL level first; a key statement is never traced or logged.
    virtual int exec(const std::string& sql, bool quiet = false) = 0;
    // Runs one statement with its "?" bound to values in order.
    virtual int exec(const std::string& sql, const parameters& values, bool quiet = false) = 0;
    virtual smart_ref<statement> select(const std::string& sql) = 0;
    virtual smart_ref<statement> select(const std::string& sql, const parameters& values) = 0;

    virtual std::int64_t last_insert_rowid() const = 0;
    // Whether a transaction is open: a BEGIN or a savepoint not yet ended (a held commit too).
    virtual bool in_transaction() const = 0;

    // How long a statement waits for the lock another connection holds (a reader, a backup tool)
    // before it fails busy; default_busy_wait_ms until set.
    static constexpr std::uint32_t default_busy_wait_ms = 50;
    virtual void set_busy_wait(std::uint32_t milliseconds) = 0;
    // While a keeper is set, a write that another connection's lock keeps from committing within the
    // busy wait is held instead of failing: its transaction stays open on this connection, every later
    // statement runs inside it and sees it, and it is stored by retry_commit once the lock is gone.
    // The keeper is called each time a commit comes to be held, to arrange that retry. Without a keeper
    // (the default) such a write fails busy.
    virtual void keep_busy_writes(std::function<void()> keeper) = 0;
    // A stored object's rewrite (object::save of a row it has, outside any transaction) that another
    // connection's write lock keeps from even beginning, or that the disk has no room for, is kept in
    // memory instead, under the same keeper: kept_row gives it as its row reads (columns as the table's,
    // nothing to step), and readers take it in place of what the file still holds. A later write of that
    // row on this connection replaces it.
    virtual smart_ref<statement> kept_row(const std::string& table, std::int64_t oid) = 0;
    // Every row of table kept in memory (kept_row), as the values of its columns in the table's order,
    // by oid: what a query that picks rows by their columns reads in place of the stored ones.
    virtual std::vector<parameters> rows_kept(const std::string& table) const = 0;
    // Whether written changes wait for a commit that the lock of another connection holds back, or for
    // that lock to let them begin, or for room on the disk (kept rows).
    virtual bool commit_held() const = 0;
    // Whether what this connection last wrote of the row is not stored yet: kept in memory, or inside
    // the held transaction (for a row among many changed there, whenever one is held).
    virtual bool row_waits(const std::string& table, std::int64_t oid) const = 0;
    // Whether the last write that failed here failed for want of room on the disk (SQLite's "database
    // or disk is full", or an I/O error or a file it could not make for want of space or quota), with no
    // write stored since: changes kept then wait for room, not for a lock.
    virtual bool short_of_room() const = 0;
    // Writes the kept rows and tries the held commit again, waiting at most wait_ms for the other
    // connection at each step (0: one try): 0 once the changes are stored (also when none were held),
    // else SQLite's code. While that is busy, or the disk has no room, the changes stay held or kept; any
    // other failure loses them, and a held transaction that SQLite ended itself (as a commit without room
    // is undone whole, or after an I/O error) loses what it held, logged in one line naming those rows:
    // kept rows it was storing are kept again, and only rows kept nowhere are named. The lock SQLite
    // keeps after a refused commit lets no new reader in, so a try soon after the readers of the moment
    // are done succeeds.
    virtual int retry_commit(std::uint32_t wait_ms = 0) = 0;
    // Gives up the changes still held or kept: one error-level line with why and the rows they held.
    virtual void abandon_held(const std::string& why) = 0;
    // The writes of a client's change, stored together or not at all (see write_set): begins their
    // transaction at once, without waiting. 0 once begun; else SQLite's code, nothing begun: another
    // connection's write lock (a refusal, as refused_busy tells), changes still held or kept here (a
    // refusal too, or SQLITE_FULL while they wait for room), or another failure (last_failure).
    virtual int begin_write_set() = 0;
    // Stores the open write set without waiting: 0 once stored, its rows then told to the observers;
    // else SQLite's code (a refusal, no room, an I/O error, or the first failure of a write in it), with
    // nothing of it stored.
    virtual int commit_write_set() = 0;
    // Undoes the open write set, if any: nothing of it is stored, and the observers hear nothing of it.
    // The first failure of a write in it (0: none), which last_failure then gives too.
    virtual int drop_write_set() = 0;
    // Whether the last statement (an exec, a select's step, a quick check) failed because another
    // connection's lock refused it: the database is busy, not the row missing.
    virtual bool refused_busy() const = 0;
    // How many statements another connection's lock has refused here so far (a write held or kept
    // instead is not refused): work that finds it moved knows that it read or wrote nothing.
    virtual std::uint64_t busy_refusals() const = 0;
    // True the first time it is asked about what on this database (until a restore replaces it): a
    // damaged row is told once a run, however often it is read.
    virtual bool first_notice(const std::string& what) = 0;
    // While off, failed statements are not logged: the caller tells the failure in its own words, from
    // last_failure.
    virtual void log_failures(bool flag) = 0;
    // SQLite's code and message of the last failed exec; 0 and "" when the last one succeeded. A failed
    // object::save leaves its write's failure here, past the statements that undid it.
    virtual int last_failure(std::string& message) const = 0;
    // Whether the database file may be written through this connection: false for a file SQLite
    // could open only for reading.
    virtual bool is_writable() = 0;
    // The schema version; an error when it cannot be read (a closed database, a wrong key, a file that
    // is not a database), so that such a file never looks like a new one.
    virtual expected<std::int32_t> user_version() = 0;
    // False (and logged) when the version could not be stored.
    virtual bool set_version(std::int32_t version) = 0;
    // SQLite's quick check of the whole file (its pages and records, not its indexes' contents): true
    // when it passes; otherwise false, with what it found first (or why it could not run) in problem.
    // The page cipher has no authentication: this is what tells a damaged file from a sound one.
    virtual bool quick_check(std::string& problem) = 0;

    // Copies the whole database into target, keyed by key_statement when given. The copy is built in a
    // temporary file beside target and takes its name only once complete, on the disk and through its
    // quick check: a damaged database gives no backup, and target stays as it was. Pages another
    // connection's lock keeps from being read fail it as a refusal (busy_refusals), without a line; so
    // does a disk without room for the copy (copy_short_of_room).
    virtual bool backup(const std::string& target, const key_statement_function& key_statement) = 0;
    // Replaces the database by a copy of source, which must not be empty, open with key_statement,
    // pass a quick check and have a readable schema version. The file is replaced only while no other
    // connection holds a lock on it: one that still holds it after the busy wait fails the restore as a
    // refusal, without a line, as does a disk without room for the copies (copy_short_of_room). On any
    // failure the database stays as it was, open.
    virtual bool restore(const std::string& source, const key_statement_function& key_statement) = 0;
    // Whether the last backup or restore failed for want of room on the disk it wrote to.
    virtual bool copy_short_of_room() const = 0;
    // False while statements are alive (the database stays open) and when already closed.
    virtual bool close() = 0;

    // Opens (creating it readable only by its owner when missing) the database file and makes it the
    // process-wide manager, releasing the previous one. False, with the previous manager kept, when
    // the file cannot be opened. ":memory:" gives an in-memory database.
    static bool create(const std::u16string& path);
    // The process-wide manager; null before a successful create.
    static smart_ref<manager> instance();
};

// Whether another connection's lock refused a statement of the process-wide manager since the watch was
// made (or restarted): a read it refused is not an empty or missing row.
class refusal_watch {
public:
    refusal_watch() { restart(); }
    void restart() {
        const smart_ref<manager> database = manager::instance();
        m_at = database ? database->busy_refusals() : 0;
    }
    bool refused() const {
        const smart_ref<manager> database = manager::instance();
        return database && database->busy_refusals() != m_at;
    }

private:
    std::uint64_t m_at = 0;
};

// How work that another connection's lock refused waits for the database: the process that serves sets
// a waiter, which calls then(true) once the database may answer, or then(false) once it stayed busy for
// the process's storage limit since first_refused (run-loop clock). Without a waiter then(false) comes.
// then runs on the run loop, never inside the call.
using storage_waiter =
    std::function<void(std::int64_t first_refused, std::function<void(bool answers)> then)>;
void set_storage_waiter(storage_waiter waiter);
void when_storage_answers(std::int64_t first_refused, std::function<void(bool answers)> then);

// Runs attempt, which returns false when another connection's lock refused it (it did nothing that
// stands), then again each time the database may answer, until it returns true; busy runs instead once
// the storage limit has passed since its first refusal. Every door's work on the database goes this way,
// so that no door waits on the run loop nor answers from a read the lock refused.
void attempt_storage(std::function<bool()> attempt, std::function<void()> busy,
                     std::int64_t first_refused = 0);

// Keeps a database's failed statements (by default the process-wide manager's, when there is one) out
// of the log while it lives, for a caller that tells them in its own words.
class quiet_failures {
public:
    quiet_failures() : quiet_failures(manager::instance()) {}
    explicit quiet_failures(smart_ref<manager> database) : m_database(std::move(database)) {
        if (m_database)
            m_database->log_failures(false);
    }
    explicit quiet_failures(manager& database) : quiet_failures(smart_ref<manager>(&database)) {}
    ~quiet_failures() {
        if (m_database)
            m_database->log_failures(true);
    }
    quiet_failures(const quiet_failures&) = delete;
    quiet_failures& operator=(const quiet_failures&) = delete;

private:
    smart_ref<manager> m_database;
};

// The writes of one client's change on the process-wide manager, while it lives: one transaction that
// is stored whole or not at all. Nothing written in it is held or kept in memory (a commit another
// connection's lock refuses, or the disk has no room for, fails, and so does every write after a
// failed one), and the table observers hear of its rows only once they are stored, so that nothing
// that reads them, in the database or in memory, keeps a change that was refused. Undone when it goes
// uncommitted.
class write_set {
public:
    write_set() : m_database(manager::instance()) {
        m_result = m_database ? m_database->begin_write_set() : 21; // SQLITE_MISUSE
    }
    ~write_set() {
        if (m_database && m_result == 0 && !m_committed)
            m_database->drop_write_set();
    }
    write_set(const write_set&) = delete;
    write_set& operator=(const write_set&) = delete;

    // 0 when begun, else why it could not be (begin_write_set).
    int begun() const { return m_result; }
    // 0 once stored; else why not (commit_write_set), nothing of it stored.
    int commit() {
        if (m_result != 0 || m_committed)
            return m_result;
        m_committed = true;
        m_result = m_database->commit_write_set();
        return m_result;
    }
    // Undoes it: the first failure of a write in it (drop_write_set).
    int drop() {
        if (m_result != 0 || m_committed)
            return m_result;
        m_committed = true;
        m_result = m_database->drop_write_set();
        return m_result;
    }

private:
    smart_ref<manager> m_database;
    int m_result = 0;
    bool m_committed = false;
};

// The SQLite VFS through which every connection is opened; by default (and after setting null) the
// page-encryption codec's.
void set_vfs_name(const char* name);
const char* vfs_name();

// The text with every "'" doubled, for an SQL string literal.
std::string escape(const std::string& text);

// What a cursor does at a row from which its factory builds nothing.
enum class unbuilt_row { ends_cursor, is_skipped };

// A forward cursor over the rows of one query, building one object per row with T's row constructor
// (T(statement&)) or with the given factory. A row whose factory returns null ends the cursor, or,
// when the cursor was opened with unbuilt_row::is_skipped, is passed over.
template <class T>
class cursor {
public:
    using factory = std::function<smart_ref<T>(statement&)>;

    explicit cursor(factory make = default_factory(), unbuilt_row policy = unbuilt_row::ends_cursor)
        : m_make(std::move(make)), m_policy(policy) {}
    cursor(const std::string& sql, const parameters& values = {}, factory make = default_factory(),
           unbuilt_row policy = unbuilt_row::ends_cursor)
        : m_make(std::move(make)), m_policy(policy) {
        open(sql, values);
    }

    // Runs the query on the process-wide manager and stands on the first row.
    void open(const std::string& sql, const parameters& values = {}) {
        m_current = nullptr;
        m_statement = nullptr;
        const smart_ref<manager> database = manager::instance();
        if (!database)
            return;
        m_statement = values.empty() ? database->select(sql) : database->select(sql, values);
        next();
    }
    // The current object; null past the last row.
    smart_ref<T> get() const { return m_current; }
    smart_ref<T> next() {
        m_current = nullptr;
        while (m_statement && m_make && m_statement->step()) {
            m_current = m_make(*m_statement);
            if (m_current || m_policy == unbuilt_row::ends_cursor)
                break;
        }
        if (!m_current)
            m_statement = nullptr; // lets the connection close
        return m_current;
    }

private:
    static factory default_factory() {
        if constexpr (std::is_constructible_v<T, statement&>)
            return [](statement& row) { return make_ref<T>(row); };
        else
            return nullptr;
    }

    factory m_make;
    unbuilt_row m_policy;
    smart_ref<statement> m_statement;
    smart_ref<T> m_current;
};

// Whether this process has lost changes it had taken as stored (held or kept while the database was
// busy or its disk full), so that its end can say so.
bool changes_lost();

// The base of every object stored as one row of a table whose first column "oid" is the row id.
class object : public rivlet::object {
public:
    object() = default;
    // The attributes from "___attrs" and oid from "oid" when that is an integer, else 0. The lookups
    // add null members to source when they are missing.
    explicit object(json::value& source);
    // oid from column 0; each class reads its own columns.
    explicit object(statement& row);

    // The attributes as "___attrs", then "oid".
    void to_json(json::value& target) const override;

    // The same string object on every call.
    virtual const std::string& table_name() const = 0;
    // Writes the row when dirty or forced; true when the object is clean afterwards.
    virtual bool save(bool force) = 0;

    // The one row of a single-row table: T::table(), keyed T::row_id, built by T::from_row; null when
    // the row is missing or there is no database.
    template <class T>
    static smart_ref<T> find() {
        const smart_ref<manager> database = manager::instance();
        if (!database)
            return nullptr;
        const smart_ref<statement> row =
            database->select("SELECT * FROM " + T::table() + " WHERE oid = ?;", parameters{T::row_id});
        if (!row->step())
            return nullptr;
        return T::from_row(*row);
    }

    std::int64_t oid = 0;
    bool dirty = false;

protected:
    // The shared way to write the row of table_name(): nothing when clean and not forced; otherwise
    // "INSERT INTO <table> VALUES(NULL, ...)" with notifications off for a new object, which then
    // takes the new row id and is written again, or "REPLACE INTO <table> VALUES(<oid>, ...)". columns
    // gives the values after the oid, last the JSON; it is asked again after the oid changed. dirty
    // is cleared only when the write succeeded; false when it failed.
    bool save_row(bool force, const std::function<parameters()>& columns);
};

} // namespace database
} // namespace rivlet
