// The daemon's life cycle: the schema created and upgraded at start with the older product's import
// and the default namespace, the start-up of every component, the clean-up of services and jobs left
// by an earlier run, and the job states that print tasks report.
#include "daemon.h"
#include "airprint_host.h"

#include "api.h"
#include "configuration.h"
#include "request.h"

#include "airprint.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

using rivlet::smart_ref;

namespace {

// Longest display name, in bytes.
constexpr std::size_t max_display_name_bytes = 63;
// The variable that overrides the configured log level.
const char* const log_level_variable = "TAVREL_LOG_LEVEL";

// How often a stop looks whether the requests under way have been answered.
constexpr std::uint64_t stop_poll_ms = 20;
// The part of a stop's time that the answers of the jobs it ends have to reach their clients.
constexpr std::int64_t stop_answer_margin_ms = 1000;

// The longest single try at the held changes while a stop waits for them: the wait is spent in tries.
constexpr std::uint32_t final_commit_try_ms = 250;

// When this process was asked to stop; the end waits for held changes until the stop's time is spent.
std::chrono::steady_clock::time_point stop_asked_at{};
bool stop_asked = false;

smart_ref<configuration> load_configuration() {
    return rivlet::database::object::find<configuration>();
}

// The level as the C runtime reads a decimal number: blanks and a sign first, digits up to the first
// other character; no number at all gives 0. Out-of-range numbers stop at the int range.
int parse_level(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(value);
}

// The length of the longest prefix of text that is at most limit bytes and does not end inside a
// UTF-8 sequence.
std::size_t utf8_prefix_length(const std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    std::size_t length = limit;
    // A continuation byte at the cut belongs to a character that started before it.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

} // namespace

daemon_impl::daemon_impl() = default;

// The acceptors go first: the last reference to one closes its listening socket. Callbacks still
// queued are dropped without being called.
daemon_impl::~daemon_impl() {
    acceptors.clear();
    print_callbacks.clear();
    discovery_queue.clear();
}

bool daemon_impl::initialize(bool normalize_display_names, bool abort_unfinished_jobs) {
    const smart_ref<daemon_impl> daemon = instance();
    daemon->normalize_display_names = normalize_display_names;
    daemon->abort_unfinished_jobs = abort_unfinished_jobs;
    // Each step that fails says why in one line of its own.
    if (!daemon->take_storage() || !daemon->open_listeners() || !daemon->init_storage())
        return false;
    daemon->attend_busy_storage();
    if (!daemon->prepare_schema())
        return false;
    // From here on a serving run's start waits storage_busy_wait_ms a statement: its writes are held.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (database && daemon->serving_run())
        database->set_busy_wait(daemon->busy_wait_ms_);
    // What only serving needs: the runs that use the database alone make no certificate, and a backup
    // is not kept from a full disk that it does not write.
    if (daemon->serving_run() && (!daemon->keep_certificate() || !daemon->storage_takes_writes()))
        return false;
    if (rivlet::component::initialize_all())
        return true;
    RV_LOG(rivlet::log::error, "component initialization failed");
    return false;
}

bool daemon_impl::open_storage() {
    const smart_ref<daemon_impl> daemon = instance();
    daemon->normalize_display_names = false;
    daemon->abort_unfinished_jobs = false;
    if (!daemon->init_storage())
        return false;
    daemon->attend_busy_storage();
    return daemon->prepare_schema();
}

bool daemon_impl::apply_log_level_variable() {
    const char* level = std::getenv(log_level_variable);
    if (level == nullptr)
        return false;
    rivlet::log::set_level(parse_level(level));
    return true;
}

bool daemon_impl::may_open_database(const std::string& path,
                                    const std::vector<std::string>& earlier_run_traces) {
    std::error_code failed;
    const std::filesystem::file_status found = std::filesystem::status(path, failed);
    if (std::filesystem::is_regular_file(found)) {
        if (std::filesystem::file_size(path, failed) != 0 || failed)
            return true;
        RV_LOG(
            rivlet::log::error,
            "the database %s is empty (0 bytes), so it holds nothing to serve: it is kept as it is and the "
            "service does not start. Move it away to start with a new database, or to restore a backup "
            "with --restore",
            path.c_str());
        return false;
    }
    // Anything else that stands there is SQLite's to refuse.
    if (found.type() != std::filesystem::file_type::not_found)
        return true;
    std::string traces;
    for (const std::string& trace : earlier_run_traces) {
        std::error_code unknown;
        if (std::filesystem::exists(std::filesystem::symlink_status(trace, unknown)))
            traces += (traces.empty() ? "" : ", ") + trace;
    }
    if (!traces.empty())
        RV_LOG(rivlet::log::error,
               "the database %s is missing, though an earlier run left %s: starting with a new, empty "
               "database (no printers, jobs or settings of that run)",
               path.c_str(), traces.c_str());
    return true;
}

namespace {

// The tables of each schema version, those of the versions before it included.
struct schema_table {
    std::int32_t since;
    const char* name;
};
constexpr schema_table schema_tables[] = {
    {1, "configuration"}, {1, "namespace"}, {1, "service"}, {1, "job"}, {2, "share"},
};

bool has_table(rivlet::database::manager& database, const char* name) {
    return database.select("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?;", {name})->step();
}

// The first table of the version's schema that the database lacks; null when it has them all.
const char* missing_table(rivlet::database::manager& database, std::int32_t version) {
    for (const schema_table& table : schema_tables)
        if (table.since <= version && !has_table(database, table.name))
            return table.name;
    return nullptr;
}

std::string database_file(rivlet::database::manager& database) {
    const smart_ref<rivlet::database::statement> file =
        database.select("SELECT file FROM pragma_database_list WHERE name = 'main';");
    return file->step() ? file->column_text(0) : std::string();
}

// Failed statements are told by the schema's writes in their own words, not one line each.
using rivlet::database::quiet_failures;

// One transaction of the schema's writes, each step checked: a step that failed, or after which SQLite
// ended the transaction itself (as it may on a full disk, when every later statement would be stored
// on its own), fails the whole, and nothing of it is stored.
class schema_writes {
public:
    explicit schema_writes(rivlet::database::manager& database) : database_(database) {
        if (database_.exec("BEGIN IMMEDIATE;", true) != 0)
            fail("the database cannot be written");
    }
    ~schema_writes() {
        if (!committed_ && database_.in_transaction())
            database_.exec("ROLLBACK;", true);
    }
    schema_writes(const schema_writes&) = delete;
    schema_writes& operator=(const schema_writes&) = delete;

    // False from the first step that did not work on.
    bool step(bool done, const std::string& what) {
        if (!failure_.empty())
            return false;
        if (done && database_.in_transaction())
            return true;
        fail(what);
        return false;
    }
    // The version's tables made: each one is looked for, as their statements tell no failure.
    bool make_tables(std::int32_t version) {
        for (const schema_table& table : schema_tables)
            if (table.since == version &&
                !step(has_table(database_, table.name),
                      std::string("the table ") + table.name + " could not be made"))
                return false;
        return true;
    }
    bool commit() {
        if (!failure_.empty())
            return false;
        if (database_.exec("COMMIT;", true) != 0) {
            fail("its changes could not be stored");
            return false;
        }
        committed_ = true;
        return true;
    }
    const std::string& failure() const { return failure_; }

private:
    // SQLite's words for the last failed statement when there are some.
    void fail(const std::string& what) {
        std::string message;
        database_.last_failure(message);
        failure_ = message.empty() ? what : message;
    }

    rivlet::database::manager& database_;
    std::string failure_;
    bool committed_ = false;
};

} // namespace

bool daemon_impl::prepare_schema(std::string* failure) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    // The page cipher has no authentication: a damaged page decrypts to other bytes, which SQLite would
    // read as rows. Nothing is written to a file that fails the check.
    std::string problem;
    if (database && !database->quick_check(problem)) {
        if (database->refused_busy()) {
            tell_storage_held(nullptr);
            return false;
        }
        RV_LOG(rivlet::log::error,
               "the database %s fails its integrity check (%s): it is kept as it is and the service does not "
               "start. Move it away to start with a new database, or to restore a backup with --restore",
               database_file(*database).c_str(), problem.c_str());
        return false;
    }
    const rivlet::expected<std::int32_t> stored =
        database ? database->user_version() : std::runtime_error("no database");
    // A file that cannot be read is never taken for a new one.
    if (!stored) {
        RV_LOG(rivlet::log::error, "unable to read the database version: %s", stored.error_message().c_str());
        return false;
    }
    std::int32_t version = *stored;
    if (version < schema_version) {
        std::string why;
        bool written = false;
        {
            const quiet_failures quiet(*database);
            written = write_schema(version, why);
        }
        if (!written) {
            if (failure != nullptr)
                *failure = why;
            else if (database->refused_busy())
                tell_storage_held(nullptr);
            else
                RV_LOG(rivlet::log::error,
                       "unable to write the schema of the database %s (%s): the service "
                       "does not start",
                       database_file(*database).c_str(), why.c_str());
            return false;
        }
        version = schema_version;
    }
    // A version stored beside tables that never were (a start that passed over their failure) would
    // serve and fail every job.
    if (const char* missing = missing_table(*database, version)) {
        if (database->refused_busy()) {
            tell_storage_held(nullptr);
            return false;
        }
        RV_LOG(rivlet::log::error,
               "the database %s lacks its table %s of version %d: it is kept as it is and the service does "
               "not start. Move it away to start with a new database, or to restore a backup with --restore",
               database_file(*database).c_str(), missing, static_cast<int>(version));
        return false;
    }
    return true;
}

// SQLITE_BUSY and SQLITE_LOCKED.
bool daemon_impl::another_programs_lock(int result) {
    return (result & 0xff) == 5 || (result & 0xff) == 6;
}

void daemon_impl::tell_storage_held(const char* undone) const {
    if (undone == nullptr)
        undone = backup_mode    ? "the backup is not made"
                 : restore_mode ? "the database is not restored"
                                : "the service does not start";
    RV_LOG(rivlet::log::error,
           "another program holds the service's storage: the database %s stayed locked for %u s; %s",
           database_path_.c_str(), storage_wait_limit_ms / 1000, undone);
}

void daemon_impl::tell_storage_gave_up(const char* undone) {
    if (serving_run())
        tell_storage_busy(undone);
    else
        tell_storage_held(undone);
}

bool daemon_impl::storage_takes_writes() {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return true;
    const rivlet::expected<std::int32_t> version = database->user_version();
    if (!version)
        return true; // told by the schema's checks
    int result = 0;
    std::string failure;
    {
        const quiet_failures quiet(*database);
        // The smallest write there is, the version as it stands, goes through the journal as every job's
        // row does: a disk without room for it would serve and fail every job.
        result = database->exec(
            "BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(*version) + "; COMMIT;", true);
        if (result != 0) {
            database->last_failure(failure);
            if (database->in_transaction() && !database->commit_held())
                database->exec("ROLLBACK;", true);
        }
    }
    // Another program's lock is waited for while serving, as every write waits for it.
    if (result == 0 || another_programs_lock(result))
        return true;
    RV_LOG(rivlet::log::error, "the database %s cannot be written (%s): the service does not start",
           database_file(*database).c_str(), failure.empty() ? "a write failed" : failure.c_str());
    return false;
}

bool daemon_impl::write_schema(std::int32_t version, std::string& failure) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (version == 0) {
        const std::string legacy = legacy_database_path();
        std::error_code ignored;
        if (!legacy.empty() && std::filesystem::is_regular_file(legacy, ignored)) {
            // SQLite attaches no database inside a transaction: the import's tables go in a transaction
            // of their own before it, and the version only at the end.
            schema_writes tables(*database);
            configuration::create_table();
            tavrel::nomspace::create_table();
            tavrel::service::create_table();
            tavrel::printer::job::create_table();
            if (!tables.make_tables(1) || !tables.commit()) {
                failure = tables.failure();
                return false;
            }
            RV_LOG(rivlet::log::info, "upgrading database from version 0 to 1");
            tavrel::import_legacy_database(legacy);
        }
    }
    schema_writes writes(*database);
    if (version == 0) {
        configuration::create_table();
        tavrel::nomspace::create_table();
        tavrel::service::create_table();
        tavrel::printer::job::create_table();
        if (!writes.make_tables(1))
            return failure = writes.failure(), false;
        const smart_ref<configuration> settings = load_configuration();
        if (!writes.step(settings != nullptr, "its settings could not be stored"))
            return failure = writes.failure(), false;
        settings->set_uuid(rivlet::platform::machine_id());
        if (!writes.step(settings->save(false), "its settings could not be stored"))
            return failure = writes.failure(), false;
        if (tavrel::count<tavrel::nomspace>() == 0) {
            const smart_ref<tavrel::nomspace> local =
                rivlet::make_ref<tavrel::nomspace>(default_namespace_uri);
            local->enabled = true;
            if (!writes.step(local->save(true), "its default namespace could not be stored"))
                return failure = writes.failure(), false;
        }
        if (!writes.step(database->set_version(1), "its version could not be stored"))
            return failure = writes.failure(), false;
    }
    RV_LOG(rivlet::log::info, "upgrading database from version 1 to 2");
    tavrel::share::create_table();
    if (!writes.make_tables(2) || !writes.step(database->set_version(2), "its version could not be stored") ||
        !writes.commit()) {
        failure = writes.failure();
        return false;
    }
    return true;
}

rivlet::status daemon_impl::will_initialize(const std::vector<std::string>&) {
    if (status == rivlet::error::none)
        return status;

    const smart_ref<configuration> settings = load_configuration();
    if (!apply_log_level_variable() && !backup_mode && !restore_mode && settings)
        rivlet::log::set_level(settings->log_level());

    if (settings)
        rivlet::proxy::set_current(settings->proxy());
    read_document_limit();

    status = listen();
    if (status != rivlet::error::none) {
        RV_LOG(rivlet::log::error, "unable to listen on port %d", service_port);
        return status;
    }
    install_routes();
    install_method_table();
    status = rivlet::error::none;
    return status;
}

rivlet::status daemon_impl::did_initialize() {
    if (status != rivlet::error::none)
        return status;

    if (normalize_display_names) {
        // Read every row first: a save while the query still walks the table could meet it again.
        std::list<smart_ref<tavrel::service>> services;
        for (tavrel::service::cursor rows = tavrel::service::all(); rows.get(); rows.next())
            services.push_back(rows.get());
        for (const smart_ref<tavrel::service>& row : services) {
            normalize_display_name(*row);
            row->save(false);
        }
    }

    // A run that only uses the database leaves the files and jobs of a service that may run meanwhile.
    if (serving_run()) {
        remove_spool_leftovers();
        settle_unfinished_jobs();
        take_job_file_leftovers_of_earlier_run();
    }

    const smart_ref<configuration> settings = load_configuration();
    if (settings && !settings->helper_path().empty() && !backup_mode && !restore_mode) {
        RV_LOG(rivlet::log::info, "setting up print notifications");
        setup_printer_notifications();
    }
    serve_without_busy_waits();
    return status;
}

void daemon_impl::will_terminate() {
    RV_LOG(rivlet::log::debug, "%s", "");
    // The last chance for what a busy database held back: the process ends after this. It waits as long
    // as the stop may still take (what the requests under way left of it), at least
    // final_commit_wait_ms; what stays held then is lost, said in one line, and the run ends failed.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (database && database->commit_held()) {
        using std::chrono::milliseconds;
        const auto now = std::chrono::steady_clock::now();
        const auto deadline =
            std::max(now + milliseconds(final_commit_wait_ms),
                     (stop_asked ? stop_asked_at : now) + milliseconds(stop_limit_ms + final_commit_wait_ms));
        if (!database->short_of_room())
            RV_LOG(rivlet::log::info,
                   "stopping: waiting up to %lld ms for the changes held back while the database "
                   "is busy",
                   static_cast<long long>(std::chrono::duration_cast<milliseconds>(deadline - now).count()));
        int result = 0;
        while (database->commit_held()) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            const bool room = database->short_of_room();
            result = database->retry_commit(
                static_cast<std::uint32_t>(std::min<long long>(left.count(), final_commit_try_ms)));
            // Waiting makes no room on a full disk: one try.
            if (room && database->short_of_room())
                break;
        }
        if (database->commit_held())
            database->abandon_held(
                database->short_of_room()
                    ? "the service stopped while the database's disk had no room for them"
                    : "the service stopped while another program still held the database's "
                      "lock");
        else if (result == 0)
            RV_LOG(rivlet::log::info, "the database took the changes it held back while it was busy");
    }
    storage_waiters_.clear();
    rivlet::database::set_storage_waiter(nullptr);
    tell_unfinished_job_files();
    keep_job_file_leftovers_for_next_start();
}

void daemon_impl::log_ready() const {
    std::string where = port_description();
    where += ", " + airprint::manager::instance()->dns_description();
    RV_LOG(rivlet::log::info, "ready: %s", where.c_str());
}

// A client that was sent no answer may send its job again: a job taken in before the stop is answered
// before the process ends, and none is taken in after it.
void daemon_impl::stop_serving(std::function<void()> stopped) {
    if (stopping_) {
        if (pending_stop_) {
            RV_LOG(rivlet::log::info, "asked again to stop: stopping at once");
            finish_stop();
        }
        return;
    }
    stopping_ = true;
    stop_asked = true;
    stop_asked_at = std::chrono::steady_clock::now();
    pending_stop_ = std::move(stopped);
    stop_taking_requests();
    // A job whose file still waits (for its folder, for the database) hears how it ended in time.
    end_job_files_by(rivlet::runloop::clock() + stop_limit_ms - stop_answer_margin_ms);
    const std::size_t under_way = rivlet::http::server::requests_under_way();
    if (under_way != 0)
        RV_LOG(rivlet::log::info,
               "stopping: no new requests are taken; waiting up to %u ms for %zu under way", stop_limit_ms,
               under_way);
    wait_for_answers(rivlet::runloop::clock() + stop_limit_ms);
}

void daemon_impl::wait_for_answers(std::int64_t deadline) {
    if (!pending_stop_)
        return; // a second stop ended the wait
    const std::size_t under_way = rivlet::http::server::requests_under_way();
    if (under_way == 0) {
        finish_stop();
        return;
    }
    if (rivlet::runloop::clock() >= deadline) {
        RV_LOG(rivlet::log::warning, "stopping with %zu requests unanswered after %u ms", under_way,
               stop_limit_ms);
        finish_stop();
        return;
    }
    const smart_ref<daemon_impl> self(this);
    rivlet::runloop::instance()->dispatch_after(
        stop_poll_ms, [self, deadline](void*) { self->wait_for_answers(deadline); });
}

void daemon_impl::finish_stop() {
    // Requests no longer waited for end here, and with them the spool files of documents that were
    // still coming: nothing reads them after the stop.
    rivlet::http::server::close_requests_under_way();
    const std::function<void()> stopped = std::exchange(pending_stop_, nullptr);
    if (stopped)
        stopped();
    // The run loop ends with this pass; should it run again (a daemon stopped and run once more in
    // one process, which the daemon outlives), it serves again from its first pass on.
    rivlet::runloop::instance()->dispatch([this] {
        stopping_ = false;
        rivlet::http::server::take_requests_again();
    });
}

void daemon_impl::read_document_limit() {
    const smart_ref<configuration> settings = load_configuration();
    tavrel::airprint_host::set_document_limit(
        settings ? settings->positive_value(document_limit_key, airprint::request::default_document_limit)
                 : airprint::request::default_document_limit);
}

void daemon_impl::normalize_display_name(tavrel::service& target) {
    std::string name = target.display_name;
    const std::size_t at = name.find('@');
    if (at != std::string::npos)
        name.erase(at);
    const std::size_t last = name.find_last_not_of(" \t");
    if (last != std::string::npos)
        name.erase(last + 1);
    for (char& c : name)
        if (c == '\\')
            c = '/';
    name.erase(utf8_prefix_length(name, max_display_name_bytes));
    if (name == target.display_name)
        return;
    target.display_name = name;
    target.dirty = true;
}

bool daemon_impl::serving_run() const {
    return abort_unfinished_jobs && !backup_mode && !restore_mode;
}

void daemon_impl::install_method_table() {
    tavrel::api::install(*this);
}

// ---- a busy database

void daemon_impl::attend_busy_storage() {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return;
    // The schema's reads wait for another program's lock as the first read did (initialize shortens
    // the wait of a serving run's start afterwards).
    database->set_busy_wait(storage_wait_limit_ms);
    if (!serving_run())
        return;
    busy_wait_ms_ = storage_busy_wait_ms;
    const smart_ref<daemon_impl> self(this);
    database->keep_busy_writes([self] { self->storage_held(false); });
    rivlet::database::set_storage_waiter([self](std::int64_t first_refused, std::function<void(bool)> then) {
        const std::int64_t left = first_refused + storage_wait_limit_ms - rivlet::runloop::clock();
        self->wait_for_storage(static_cast<std::uint32_t>(std::max<std::int64_t>(left, 0)), true,
                               std::move(then));
    });
}

void daemon_impl::serve_without_busy_waits() {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database || !serving_run())
        return;
    busy_wait_ms_ = 0;
    database->set_busy_wait(busy_wait_ms_);
}

void daemon_impl::storage_held(bool still) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    const bool room = database && database->short_of_room();
    if (room) {
        if (!storage_room_told_)
            RV_LOG(rivlet::log::warning,
                   "the database's disk is full: changes are kept and stored as soon as it has room");
        storage_room_told_ = true;
    } else {
        storage_kept_ = true;
        if (still)
            tell_storage_busy("changes are kept and stored as soon as it lets go");
    }
    arm_storage_retry(room ? storage_room_retry_ms : storage_retry_ms);
}

void daemon_impl::tell_storage_busy(const char* consequence) {
    if (!storage_busy_told_)
        RV_LOG(rivlet::log::warning, "the database is busy: another program holds its lock; %s", consequence);
    storage_busy_told_ = true;
}

void daemon_impl::arm_storage_retry(std::uint32_t after_ms) {
    if (storage_retry_armed_)
        return;
    storage_retry_armed_ = true;
    const smart_ref<daemon_impl> self(this);
    rivlet::runloop::instance()->dispatch_after(after_ms, [self](void*) { self->retry_held_commit(); });
}

void daemon_impl::retry_held_commit() {
    storage_retry_armed_ = false;
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    const int result = database ? database->retry_commit() : 0;
    if (database && database->commit_held()) {
        storage_held(true);
        return;
    }
    // A write refused by another program's lock is tried again only once that lock has ended.
    if (storage_refusals_ && !storage_waiters_.empty() && storage_write_locked()) {
        tell_storage_busy("requests wait for it");
        arm_storage_retry(storage_retry_ms);
        return;
    }
    // Changes that failed otherwise are lost, and the database said which.
    if (storage_kept_ && storage_busy_told_ && result == 0)
        RV_LOG(rivlet::log::info, "the database took the changes it held back while it was busy");
    if (storage_room_told_ && result == 0)
        RV_LOG(rivlet::log::info, "the database took the changes it kept while its disk was full");
    storage_busy_told_ = false;
    storage_room_told_ = false;
    storage_kept_ = false;
    storage_refusals_ = false;
    storage_freed(true);
}

void daemon_impl::when_storage_free(std::function<void(bool free)> then) {
    wait_for_storage(storage_wait_limit_ms, false, std::move(then));
}

void daemon_impl::wait_for_storage(std::uint32_t limit_ms, bool refused, std::function<void(bool)> then) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database || (!refused && !database->commit_held())) {
        rivlet::runloop::instance()->dispatch([then = std::move(then)] { then(true); });
        return;
    }
    const std::uint64_t serial = next_storage_waiter_++;
    storage_waiters_[serial] = std::move(then);
    if (refused) {
        storage_refusals_ = true;
        arm_storage_retry(storage_retry_ms);
    }
    const smart_ref<daemon_impl> self(this);
    rivlet::runloop::instance()->dispatch_after(limit_ms, [self, serial](void*) {
        const auto found = self->storage_waiters_.find(serial);
        if (found == self->storage_waiters_.end())
            return;
        const std::function<void(bool)> waiting = std::move(found->second);
        self->storage_waiters_.erase(found);
        const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
        // Every waiting client would add its own.
        RV_LOG_LIMITED(rivlet::log::warning,
                       "the database stayed %s for %u s: a request waiting for it is refused",
                       database && database->short_of_room() ? "without room on its disk" : "busy",
                       storage_wait_limit_ms / 1000);
        waiting(false);
    });
}

void daemon_impl::storage_freed(bool free) {
    // Each waiter may write, and a write may find the database busy again: those then wait anew.
    std::map<std::uint64_t, std::function<void(bool)>> waiting;
    waiting.swap(storage_waiters_);
    for (auto& [serial, then] : waiting)
        then(free);
}

bool daemon_impl::storage_write_locked() {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return false;
    if (database->commit_held())
        return true;
    // Tried without waiting: this runs on the run loop while another program may hold the lock for long.
    const quiet_failures quiet(*database);
    database->set_busy_wait(0);
    const int begun = database->exec("BEGIN IMMEDIATE;", true);
    if (begun == 0)
        database->exec("ROLLBACK;", true);
    database->set_busy_wait(busy_wait_ms_);
    return another_programs_lock(begun);
}

daemon_impl::write_outcome daemon_impl::try_write(const std::function<bool()>& write) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return write() ? write_outcome::stored : write_outcome::failed;
    bool written = false;
    std::string failure;
    {
        const quiet_failures quiet(*database);
        written = write();
        if (!written)
            database->last_failure(failure);
    }
    if (written)
        return database->commit_held() ? write_outcome::held : write_outcome::stored;
    // No wait makes room on the disk: the caller is told at once, and its client tries again.
    if (database->short_of_room())
        return write_outcome::full;
    // The save's own rollback has cleared what SQLite said: a write lock that another program holds
    // now is looked at instead.
    if (storage_write_locked())
        return write_outcome::refused;
    RV_LOG(rivlet::log::error, "a write failed%s%s", failure.empty() ? "" : ": ", failure.c_str());
    return write_outcome::failed;
}

// ---- set-up and clean-up

bool daemon_impl::setup(const std::string& helper_path, const std::string& document_root) {
    const smart_ref<configuration> settings = load_configuration();
    if (!settings)
        return false;
    settings->set_helper_path(helper_path);
    settings->set_document_root(document_root);
    return settings->save(true);
}

bool daemon_impl::cleanup() {
    return true;
}

// ---- the service API
