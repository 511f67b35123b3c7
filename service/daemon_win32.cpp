// The process-wide daemon: storage below the common application-data folder, the keyed database, the
// set-up and clean-up, job-file names and renames, job users qualified by directory-service domain,
// task processes and the console session they may run in, and the stop event that ends the run loop.
#include "daemon_win32.h"

#include "api.h"

#include "airprint.h"
#include "cloudprint.h"
#include "configuration.h"
#include "user_profile.h"
#include "user_token.h"

#include "Rivlet/RVComponent.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/errors.h"
#include "winapi/files.h"
#include "winapi/folders.h"
#include "winapi/logon.h"
#include "winapi/process_create.h"
#include "winapi/profile.h"
#include "winapi/registry.h"
#include "winapi/service_control.h"
#include "winapi/session.h"
#include "winapi/text.h"
#include "winapi/token.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

using rivlet::smart_ref;

namespace {

// Where each program's crash dumps go.
const char* const dump_keys[] = {
    "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\TavrelService.exe",
    "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\Tavrel.exe",
};
const char* const dump_folder_value = "DumpFolder";
// The prefix of the spool folder's temporary files.
const char* const temp_file_prefix = "X";

// The pass phrase of a database whose key was not configured; its codec takes the first 32 characters.
std::string default_pass_phrase() {
    static const char letters[] = {'M', 'a', 'r', 'n', 'w', 'i', 'c', 'k', ' ', 'T', 'a',
                                   'v', 'r', 'e', 'l', ' ', 'p', 'a', 'g', 'e', ' ', 'c',
                                   'o', 'd', 'e', 'c', ' ', '9', '6', '3', '1', '!', '!'};
    return std::string(letters, sizeof letters);
}

std::string join(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

bool is_file(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored));
}

smart_ref<daemon_impl>& process_daemon() {
    static smart_ref<daemon_impl> daemon;
    return daemon;
}

// Cloud jobs take the daemon's print road. Given when the daemon starts, not while the process's statics
// are made.
void give_cloudprint_the_daemon() {
    cloudprint::manager::road() = {
        [] { return daemon_impl::instance()->temp_file_name(); },
        [](const smart_ref<tavrel::printer>& printer, const smart_ref<tavrel::printer::job>& job,
           const std::string& path, const std::string& extension,
           cloudprint::print_road::job_file_completion done) {
            using result = cloudprint::print_road::job_file_result;
            daemon_impl::instance()->make_job_filename(
                printer, job, path, extension,
                [done = std::move(done)](const airprint::job_file_outcome& outcome) {
                    switch (outcome.result) {
                    case airprint::job_file_result::made:
                        return done(result::made, outcome.message);
                    case airprint::job_file_result::storage_busy:
                        return done(result::storage_busy, outcome.message);
                    case airprint::job_file_result::folder_silent:
                        return done(result::folder_silent, outcome.message);
                    case airprint::job_file_result::failed:
                        break;
                    }
                    done(result::failed, outcome.message);
                });
        },
        [](const smart_ref<tavrel::printer::job>& job) {
            daemon_impl::instance()->discard_job_file(job->oid);
        },
        [](const smart_ref<tavrel::printer>& printer, const smart_ref<tavrel::printer::job>& job,
           bool preflight, cloudprint::print_road::print_completion completion) {
            daemon_impl::instance()->print_file(printer, job, preflight, std::move(completion));
        },
    };
}

// The process's components, built before main in the order in which they start and stop: the AirPrint
// manager, the Cloud Print manager, the daemon.
const bool components_built = [] {
    airprint::manager::instance();
    cloudprint::manager::instance();
    process_daemon() = rivlet::make_ref<tavrel::daemon_win32>();
    return true;
}();

tavrel::daemon_win32* console_daemon = nullptr;

bool console_ctrl_handler(std::uint32_t control_type) {
    switch (control_type) {
    case winapi::CTRL_C_EVENT:
    case winapi::CTRL_BREAK_EVENT:
    case winapi::CTRL_CLOSE_EVENT:
    case winapi::CTRL_LOGOFF_EVENT:
    case winapi::CTRL_SHUTDOWN_EVENT:
        if (console_daemon != nullptr)
            console_daemon->service_stop();
        return true;
    default:
        return false;
    }
}

} // namespace

smart_ref<daemon_impl> daemon_impl::instance() {
    (void)components_built;
    return process_daemon();
}

namespace tavrel {

unsigned daemon_win32::security_descriptor::mode(kind what) const {
    switch (what) {
    case shared_folder:
        return 0755;
    case passable_folder:
        return 0711;
    case private_folder:
        return 0700;
    case private_file:
        break;
    }
    return 0600;
}

daemon_win32::daemon_win32() {
    make_security_descriptor();
}

daemon_win32::~daemon_win32() {
    will_terminate_tasks();
    teardown_printer_notifications();
    teardown_notifications();
    if (stop_event != winapi::INVALID_HANDLE)
        winapi::close_handle(stop_event);
    if (storage_lock_ >= 0)
        ::close(storage_lock_);
    security_descriptor_.reset();
}

bool daemon_win32::make_security_descriptor() {
    security_descriptor_ = std::make_shared<security_descriptor>();
    security_descriptor_->owner_uid = static_cast<long>(::geteuid());
    security_descriptor_->owner_gid = static_cast<long>(::getegid());
    return true;
}

std::string daemon_win32::key_statement() {
    std::string phrase;
    winapi::registry_key key;
    if (winapi::reg_open_key(winapi::registry_root::local_machine, parameters_key, key) !=
            winapi::ERROR_SUCCESS ||
        winapi::reg_query_string(key, database_key_value, phrase) != winapi::ERROR_SUCCESS || phrase.empty())
        phrase = default_pass_phrase();
    std::string statement = "PRAGMA key='" + rivlet::database::escape(phrase) + "';";
    std::fill(phrase.begin(), phrase.end(), '\0');
    return statement;
}

// ---- storage

bool daemon_win32::apply_security(const std::string& path, security_descriptor::kind what) {
    if (!security_descriptor_)
        return false;
    const winapi::error_code result =
        winapi::set_file_security(path, security_descriptor_->mode(what), security_descriptor_->owner_uid,
                                  security_descriptor_->owner_gid);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "SetNamedSecurityInfo failed: %d", static_cast<int>(result));
        return false;
    }
    return true;
}

std::uint32_t daemon_win32::make_folder(const std::string& path, security_descriptor::kind what) {
    const unsigned mode = security_descriptor_ ? security_descriptor_->mode(what) : 0700;
    const winapi::error_code result = winapi::create_folder(path, mode);
    if (result != winapi::ERROR_SUCCESS && result != winapi::ERROR_ALREADY_EXISTS)
        return result;
    apply_security(path, what);
    return winapi::ERROR_SUCCESS;
}

void daemon_win32::write_dump_folders(const std::string& dump_folder) {
    for (const char* subkey : dump_keys) {
        winapi::registry_key key;
        if (winapi::reg_create_key(winapi::registry_root::local_machine, subkey, key) !=
            winapi::ERROR_SUCCESS)
            continue;
        const winapi::error_code result =
            winapi::reg_set_string(key, dump_folder_value, winapi::REG_SZ, dump_folder);
        if (result != winapi::ERROR_SUCCESS)
            RV_LOG(rivlet::log::warning, "RegSetValueEx() failed: %d", static_cast<int>(result));
    }
}

namespace {

// The folder that holds path.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Who waits when another program's lock keeps this run from the database.
const char* waiting_run() {
    return backup_mode ? "the backup" : restore_mode ? "the restore" : "the start";
}

// A run's first statements on the database, which another program's lock may refuse: each is tried at
// once, and when refused, again, waiting for the lock until the storage limit has passed since the first
// refusal, which is told in one line. Their failures are left to the caller's words.
class lock_wait {
public:
    lock_wait(rivlet::database::manager& database, std::string file, const char* waiting)
        : database_(database), file_(std::move(file)), waiting_(waiting) {}

    // SQLite's result of sql, or of again (the same when empty) after a refusal; failure gets its words.
    int run(const std::string& sql, std::string& failure, const std::string& again = std::string()) {
        const rivlet::database::quiet_failures quiet(database_);
        int result = database_.exec(sql, true);
        if (daemon_impl::another_programs_lock(result)) {
            const auto now = std::chrono::steady_clock::now();
            if (!refused_) {
                refused_ = true;
                deadline_ = now + std::chrono::milliseconds(daemon_impl::storage_wait_limit_ms);
                RV_LOG(rivlet::log::warning,
                       "another program holds the database %s: %s waits for it, up to %u s", file_.c_str(),
                       waiting_, daemon_impl::storage_wait_limit_ms / 1000);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
            database_.set_busy_wait(static_cast<std::uint32_t>(std::max<long long>(left, 0)));
            result = database_.exec(again.empty() ? sql : again, true);
            database_.set_busy_wait(rivlet::database::manager::default_busy_wait_ms);
        }
        database_.last_failure(failure);
        return result;
    }

private:
    rivlet::database::manager& database_;
    std::string file_;
    const char* waiting_;
    bool refused_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

// The statement that proves the key, run again on its own once the key is set.
const char* const key_proof = "SELECT count(*) FROM sqlite_master;";

} // namespace

void daemon_win32::refuse_storage(const char* what, const std::string& path, const std::string& cause) {
    RV_LOG(rivlet::log::error, "the %s %s cannot be written (%s): the service does not start", what,
           path.c_str(), cause.c_str());
}

std::string daemon_win32::service_folder() const {
    winapi::error_code error = winapi::ERROR_SUCCESS;
    const std::string data_folder = winapi::common_app_data_folder(error);
    if (data_folder.empty())
        return std::string();
    return join(join(data_folder, maker_folder_name), service_folder_name);
}

bool daemon_win32::make_storage_folder(const std::string& path, security_descriptor::kind what) {
    std::error_code ignored;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
    // Looked at before its access is set: a folder that cannot be written gets one line, and nothing
    // is tried on it.
    std::string cause;
    if (existed && std::filesystem::is_directory(path, ignored) &&
        !winapi::may_create_files_in(path, cause)) {
        refuse_storage("folder", path, cause);
        return false;
    }
    const std::uint32_t error = make_folder(path, what);
    if (error == winapi::ERROR_SUCCESS)
        return true;
    if (existed)
        cause = "it is not a folder";
    else if (winapi::may_create_files_in(folder_of(path), cause))
        cause = "error " + std::to_string(error);
    refuse_storage("folder", path, cause);
    return false;
}

bool daemon_win32::take_storage() {
    winapi::error_code error = winapi::ERROR_SUCCESS;
    const std::string data_folder = winapi::common_app_data_folder(error);
    if (data_folder.empty()) {
        RV_LOG(rivlet::log::error, "SHGetFolderPath() failed: %u", error);
        return false;
    }
    const std::string service = service_folder();
    const std::string lock = join(service, storage_lock_name);
    if (storage_lock_ >= 0 && storage_lock_path_ == lock)
        return true;
    // The service's own folder is what it writes: looked at first, before anything is set on the
    // folder above it.
    std::error_code ignored;
    std::string cause;
    if (std::filesystem::is_directory(service, ignored) && !winapi::may_create_files_in(service, cause)) {
        refuse_storage("folder", service, cause);
        return false;
    }
    if (!make_storage_folder(join(data_folder, maker_folder_name), security_descriptor::shared_folder) ||
        !make_storage_folder(service, security_descriptor::passable_folder))
        return false;
    return lock_storage(lock);
}

bool daemon_win32::init_storage() {
    if (!take_storage())
        return false;
    const std::string service = service_folder();
    const std::string database = join(service, database_file_name);
    if (!may_open_database(database, {join(service, spool_folder_name), join(service, crash_dump_folder_name),
                                      join(service, certificate_file_name)}))
        return false;
    std::error_code ignored;
    const bool is_new = !std::filesystem::exists(std::filesystem::symlink_status(database, ignored));
    std::string cause;
    if (!is_new && !winapi::may_write_file(database, cause)) {
        refuse_storage("database", database, cause);
        return false;
    }
    if (is_new && !make_database(database))
        return false;
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(database))) {
        RV_LOG(rivlet::log::error, "unable to create database");
        return false;
    }

    const std::string dumps = join(service, crash_dump_folder_name);
    if (!make_storage_folder(dumps, security_descriptor::private_folder))
        return false;
    write_dump_folders(dumps);

    apply_security(database, security_descriptor::private_file);

    // The manager proves the key by reading the file: a wrong key fails here instead of making a new
    // database. Another program's lock on the file is waited for, up to the storage limit.
    const smart_ref<rivlet::database::manager> opened = rivlet::database::manager::instance();
    database_path_ = database;
    std::string failure;
    const int keyed = lock_wait(*opened, database, waiting_run()).run(key_statement(), failure, key_proof);
    if (another_programs_lock(keyed)) {
        tell_storage_held(nullptr);
        return false;
    }
    if (keyed != 0) {
        RV_LOG(rivlet::log::error, "unable to initialize database (%s)", failure.c_str());
        return false;
    }
    if (!opened->is_writable()) {
        refuse_storage("database", database, "it opens for reading only");
        return false;
    }

    // Without its spool folder the service would take no job: it does not start.
    const std::string spool = join(service, spool_folder_name);
    if (!make_storage_folder(spool, security_descriptor::passable_folder))
        return false;
    spool_folder_ = spool;
    // The leftovers of an earlier run go once its jobs can be read (daemon_impl::did_initialize): the
    // files that printers without a folder of their own keep there stay.
    return true;
}

bool daemon_win32::make_database(const std::string& database) {
    // Made under a temporary name beside its own and given that name only once its schema is written:
    // a start that cannot write it (a full disk) leaves no empty file that every later start refuses.
    // A start killed meanwhile leaves the temporary file, which the next start removes.
    std::string made;
    if (winapi::create_temp_file_beside(database, made) != winapi::ERROR_SUCCESS) {
        std::string cause;
        winapi::may_create_files_in(folder_of(database), cause);
        refuse_storage("folder", folder_of(database), cause.empty() ? "no file can be made there" : cause);
        return false;
    }
    std::string failure;
    bool written = rivlet::database::manager::create(winapi::utf8_to_utf16(made));
    if (written) {
        const smart_ref<rivlet::database::manager> fresh = rivlet::database::manager::instance();
        fresh->log_failures(false);
        written = fresh->exec(key_statement()) == 0 && prepare_schema(&failure) &&
                  fresh->user_version().value_or(0) == schema_version;
        if (!written && failure.empty() && fresh->last_failure(failure) == 0)
            failure.clear();
        fresh->log_failures(true);
        // Closed before it is renamed: a journal left open would belong to the old name.
        rivlet::database::manager::create(u":memory:");
    }
    if (written)
        written = winapi::flush_file(made) == winapi::ERROR_SUCCESS &&
                  winapi::move_file_no_replace(made, database) == winapi::ERROR_SUCCESS &&
                  winapi::flush_file(folder_of(database)) == winapi::ERROR_SUCCESS;
    if (!written) {
        winapi::delete_file(made);
        winapi::delete_file(made + "-journal");
        RV_LOG(rivlet::log::error, "unable to make the database %s (%s): the service does not start",
               database.c_str(), failure.empty() ? "it could not be written" : failure.c_str());
        return false;
    }
    return true;
}

bool daemon_win32::lock_storage(const std::string& path) {
    if (storage_lock_ >= 0 && storage_lock_path_ == path)
        return true;
    int descriptor = -1;
    const winapi::error_code result = winapi::lock_file(path, descriptor);
    if (result == winapi::ERROR_LOCK_VIOLATION) {
        RV_LOG(rivlet::log::error, "the service's storage is in use by another run");
        return false;
    }
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "LockFileEx() failed: %d", static_cast<int>(result));
        return false;
    }
    if (storage_lock_ >= 0)
        ::close(storage_lock_);
    storage_lock_ = descriptor;
    storage_lock_path_ = path;
    apply_security(path, security_descriptor::private_file);
    return true;
}

std::string daemon_win32::legacy_database_path() {
    winapi::error_code error = winapi::ERROR_SUCCESS;
    const std::string data_folder = winapi::common_app_data_folder(error);
    if (data_folder.empty())
        return std::string();
    const std::string legacy_folder = join(data_folder, legacy_folder_name);
    const std::string legacy = join(legacy_folder, database_file_name);
    if (!is_file(legacy))
        return std::string();

    const std::string moved =
        join(join(join(data_folder, maker_folder_name), service_folder_name), legacy_copy_name);
    const winapi::error_code result = winapi::replace_file(legacy, moved);
    if (result != winapi::ERROR_SUCCESS) {
        // The older folder still holds the only copy: read it where it is and leave it there.
        RV_LOG(rivlet::log::error, "MoveFileEx() failed: %d", static_cast<int>(result));
        return legacy;
    }
    apply_security(moved, security_descriptor::private_file);
    winapi::delete_tree(legacy_folder);
    return moved;
}

std::string daemon_win32::temp_file_name() {
    std::string name;
    const winapi::error_code result = winapi::get_temp_file_name(spool_folder_, temp_file_prefix, name);
    if (result == winapi::ERROR_SUCCESS)
        return name;
    RV_LOG(rivlet::log::error, "GetTempFileName() failed: %d", static_cast<int>(result));
    // A new private file elsewhere rather than a bare name that another process could take first.
    std::error_code ignored;
    if (winapi::get_temp_file_name(std::filesystem::temp_directory_path(ignored).string(), temp_file_prefix,
                                   name) != winapi::ERROR_SUCCESS)
        return std::string();
    return name;
}

std::string daemon_win32::spool_folder() {
    return spool_folder_;
}

bool daemon_win32::rename(const std::string& from, const std::string& to) {
    // The access is set before the move, on the file that moves: once under its new name nothing is left
    // to fail, so no file arrives that its caller then has to account for. A file that was there already
    // is another's and is never touched.
    if (security_descriptor_ && !apply_security(from, security_descriptor::private_file))
        return false;
    return ::move_no_replace(from, to);
}

// ---- set-up and clean-up

bool daemon_win32::setup(const std::string& helper_path, const std::string& document_root) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database) {
        RV_LOG(rivlet::log::error, "daemon_impl::setup() failed");
        return false;
    }
    // What the database cannot take is told in one plain line, not in its words and then in ours.
    const rivlet::database::quiet_failures quiet(*database);
    const auto unrecorded = [&database] {
        std::string cause;
        database->last_failure(cause);
        RV_LOG(rivlet::log::error, "the set-up could not be recorded%s%s (%s)",
               database->short_of_room() ? ": " : "",
               database->short_of_room() ? tavrel::api::storage_full_message : "",
               cause.empty() ? "the database refused it" : cause.c_str());
        return false;
    };
    if (!daemon_impl::setup(helper_path, document_root))
        return unrecorded();
    winapi::token token;
    const winapi::error_code result = winapi::open_process_token(token);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "OpenProcessToken() failed: %d", static_cast<int>(result));
        return false;
    }
    if (token.sid.empty()) {
        RV_LOG(rivlet::log::error, "not a valid token");
        return false;
    }
    RV_LOG(rivlet::log::info, "tracking user %s\\%s (%s)", token.domain.c_str(), token.name.c_str(),
           token.sid.c_str());
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    if (!settings)
        return false;
    (*settings)["sid"] = token.sid;
    return settings->save(true) || unrecorded();
}

bool daemon_win32::database_let_go(const std::string& database) {
    if (!is_file(database) || !rivlet::database::manager::create(winapi::utf8_to_utf16(database)))
        return true;
    database_path_ = database;
    int result = 0;
    {
        const smart_ref<rivlet::database::manager> opened = rivlet::database::manager::instance();
        lock_wait wait(*opened, database, "the clean-up");
        std::string failure;
        // The exclusive lock is taken only once the key reads the file; a file it does not read (a key
        // changed, damage) is removed as it is.
        result = wait.run(key_statement(), failure, key_proof);
        if (result == 0) {
            result = wait.run("BEGIN EXCLUSIVE;", failure);
            if (opened->in_transaction())
                opened->exec("ROLLBACK;", true);
        }
    }
    rivlet::database::manager::create(u":memory:");
    if (!another_programs_lock(result))
        return true;
    tell_storage_held("nothing is removed");
    return false;
}

bool daemon_win32::cleanup() {
    const std::string service =
        join(join(winapi::common_app_data_folder(), maker_folder_name), service_folder_name);
    std::error_code ignored;
    bool removed = true;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(service, ignored))) {
        RV_LOG(rivlet::log::info, "nothing to remove: %s does not exist", service.c_str());
    } else {
        // A service that runs on the folder holds its lock: what it stores is not taken from under it.
        const std::string lock = join(service, storage_lock_name);
        if (!lock_storage(lock) || !database_let_go(join(service, database_file_name)))
            return false;
        // Named before they go, so that the run says what it took away.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(service, ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string listed;
        for (const std::string& name : names)
            listed += (listed.empty() ? "" : ", ") + name;
        // The lock goes last: a run that starts meanwhile finds it held and stays off.
        winapi::error_code deleted = winapi::ERROR_SUCCESS;
        for (const std::string& name : names)
            if (name != storage_lock_name && deleted == winapi::ERROR_SUCCESS)
                deleted = winapi::delete_tree(join(service, name.c_str()));
        if (deleted == winapi::ERROR_SUCCESS)
            deleted = winapi::delete_tree(service);
        removed = deleted == winapi::ERROR_SUCCESS;
        if (removed)
            RV_LOG(rivlet::log::info, "removed %s with what it held: %s", service.c_str(),
                   listed.empty() ? "nothing" : listed.c_str());
        else
            RV_LOG(rivlet::log::error, "unable to remove %s: %d", service.c_str(), static_cast<int>(deleted));
    }
    RV_LOG(rivlet::log::info, "kept: the settings below %s (the database key among them)",
           winapi::registry_root_folder(winapi::registry_root::local_machine).c_str());
    // The lock went with its file: a later start takes a new one.
    if (storage_lock_ >= 0)
        ::close(storage_lock_);
    storage_lock_ = -1;
    storage_lock_path_.clear();
    return removed;
}

// ---- task processes

struct reaper_gate {
    std::mutex mutex;
    bool open = true;
};

namespace {

// A started task process as the run loop and its reaper share it: the run loop may end it until the
// reaper has closed its handle, which it does on the run-loop thread, or on its own once the daemon has
// terminated.
struct task_process;

// A task between its start and the making of its process, which waits for its file's hand-over.
struct pending_task {
    bool ended = false; // ended before it was made: it is not made
    std::shared_ptr<task_process> task;
};

struct task_process {
    std::mutex mutex;
    winapi::process_information process;

    void close() {
        const std::lock_guard<std::mutex> lock(mutex);
        winapi::close_process_handle(process);
    }
    void end() {
        const std::lock_guard<std::mutex> lock(mutex);
        if (process.pidfd < 0)
            return;
        const winapi::error_code result = winapi::terminate_process(process.pidfd);
        if (result == winapi::ERROR_SUCCESS)
            RV_LOG(rivlet::log::info, "ended task process %d", process.pid);
        else if (result != winapi::ERROR_INVALID_PARAMETER)
            RV_LOG(rivlet::log::error, "TerminateProcess(%d) failed: %d", process.pid,
                   static_cast<int>(result));
    }
};

// Waits for one task process and hands its exit code to the run loop, where the handle is closed and
// the completion runs. After the daemon has terminated nothing is handed over, and a hand-over that
// was already queued no longer calls the completion.
void reap(std::shared_ptr<reaper_gate> gate, smart_ref<rivlet::runloop> loop,
          std::shared_ptr<task_process> task, std::function<void(int)> completion) {
    std::int32_t exit_code = winapi::WAIT_FAILED_EXIT_CODE;
    // The handle stays open while this waits: only this thread closes it, or the run loop after the wait.
    const winapi::error_code waited = winapi::wait_for_process(task->process.pidfd, exit_code);
    const int pid = task->process.pid;
    if (waited == winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::debug, "reaping process %d", pid);
    else
        RV_LOG(rivlet::log::error, "WaitForSingleObject() failed: %d", static_cast<int>(waited));

    const std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->open) {
        task->close();
        return;
    }
    loop->dispatch([gate, task, completion = std::move(completion), exit_code]() mutable {
        task->close();
        bool open = false;
        {
            const std::lock_guard<std::mutex> relock(gate->mutex);
            open = gate->open;
        }
        if (open && completion)
            completion(exit_code);
    });
}

// The first active session; logged when there is none or the records cannot be read.
bool find_active_session(winapi::session_info& active) {
    std::vector<winapi::session_info> sessions;
    const winapi::error_code result = winapi::enumerate_sessions(sessions);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "WTSEnumerateSessions() failed: %d", static_cast<int>(result));
        return false;
    }
    for (winapi::session_info& session : sessions) {
        if (session.active) {
            active = std::move(session);
            return true;
        }
    }
    RV_LOG(rivlet::log::debug, "no active session");
    return false;
}

// The scheduler the service watches, when it was started with one of its own: a task of another
// account prints there too, not to the default scheduler.
constexpr const char* scheduler_variable = "CUPS_SERVER";

// Appends the environment of the token's account, whose profile is loaded under the given name, and
// the service's scheduler.
bool append_user_environment(const smart_ref<user_token>& token, const std::string& user,
                             std::vector<std::string>& environment) {
    const smart_ref<user_profile> profile = rivlet::make_ref<user_profile>(token, user);
    if (!profile->is_loaded()) {
        RV_LOG(rivlet::log::error, "unable to load user profile for '%s'", user.c_str());
        return false;
    }
    std::vector<std::string> block;
    const winapi::error_code result = winapi::create_environment_block(*token->handle, block);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "CreateEnvironmentBlock() failed: %d\n", static_cast<int>(result));
        return false;
    }
    environment.insert(environment.end(), block.begin(), block.end());
    if (const char* scheduler = std::getenv(scheduler_variable))
        environment.push_back(std::string(scheduler_variable) + "=" + scheduler);
    return true;
}

} // namespace

void daemon_win32::exec(const std::vector<std::string>& arguments, const std::string& user,
                        const std::string& password, bool interactive, std::function<void(int)> completion) {
    // The user's password is checked here and the task runs as that user: the password itself never
    // reaches the task, its environment or its arguments.
    smart_ref<user_token> job_user;
    if (!user.empty() && !password.empty()) {
        winapi::token logon;
        const winapi::error_code result = winapi::logon_user(user, password, logon);
        if (result != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::error, "LogonUser() failed for '%s': %d\n", user.c_str(),
                   static_cast<int>(result));
            if (completion)
                completion(rivlet::error::not_authorized);
            return;
        }
        job_user = rivlet::make_ref<user_token>(logon);
        if (!job_user->is_valid()) {
            RV_LOG(rivlet::log::error, "impersonation token for '%s' is not valid", user.c_str());
            if (completion)
                completion(rivlet::error::internal_error);
            return;
        }
    }
    start_task(arguments, job_user, interactive, nullptr, {}, std::move(completion));
}

void daemon_win32::exec(const std::vector<std::string>& arguments, const smart_ref<user_token>& user,
                        bool interactive, std::function<void(int)> completion) {
    start_task(arguments, user, interactive, nullptr, {}, std::move(completion));
}

daemon_impl::task_ender daemon_win32::exec_print_task(const std::vector<std::string>& arguments,
                                                      const smart_ref<user_token>& user, bool interactive,
                                                      file_hand_over hand_over,
                                                      std::uint64_t report_interval_ms,
                                                      std::function<void(int)> completion) {
    return start_task(arguments, user, interactive, hand_over,
                      {std::string(report_interval_variable) + "=" + std::to_string(report_interval_ms)},
                      std::move(completion));
}

daemon_impl::task_ender daemon_win32::start_task(const std::vector<std::string>& arguments,
                                                 const smart_ref<user_token>& job_user, bool interactive,
                                                 const file_hand_over& hand_over,
                                                 const std::vector<std::string>& variables,
                                                 std::function<void(int)> completion) {
    const auto fail = [&completion](int status) -> task_ender {
        if (completion)
            completion(status);
        return {};
    };
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    const std::string application = settings ? settings->helper_path() : std::string();

    smart_ref<user_token> session;
    if (interactive && is_local_system()) {
        session = steal_token();
        if (!session) {
            // A program printer's program opens the document on the desktop of the user logged in there.
            // Outside text (a job's name) may read "--id" too, but only before the service's own.
            const auto job = std::find(arguments.rbegin(), arguments.rend(), "--id");
            if (job != arguments.rend() && job != arguments.rbegin())
                RV_LOG(
                    rivlet::log::error,
                    "unable to find token from active session: job %s fails, as nobody is logged in at this "
                    "computer's desktop to open it",
                    (job - 1)->c_str());
            else
                RV_LOG(rivlet::log::error,
                       "unable to find token from active session: nobody is logged in at this computer's "
                       "desktop");
            return fail(no_one_at_the_desktop);
        }
    }

    // The task's own login token: it allows only what this task does (its job, or discovery of the
    // spooler's printers), and lapses when the task ends.
    const std::string task_token = tavrel::api::issue_task_token(tavrel::api::scope_of_task(arguments));
    completion = [task_token, completion = std::move(completion)](int status) {
        tavrel::api::revoke_token(task_token);
        if (completion)
            completion(status);
    };
    std::vector<std::string> environment = {"TAVREL_LOG_LEVEL=" + std::to_string(rivlet::get_log_level()),
                                            std::string(tavrel::api::token_variable) + "=" + task_token};
    environment.insert(environment.end(), variables.begin(), variables.end());
    if (job_user) {
        if (!job_user->is_valid()) {
            RV_LOG(rivlet::log::error, "impersonation token is not valid");
            return fail(rivlet::error::internal_error);
        }
        if (!append_user_environment(job_user, job_user->name, environment)) {
            return fail(rivlet::error::internal_error);
        }
    } else if (session) {
        if (!append_user_environment(session, session->name, environment)) {
            return fail(rivlet::error::internal_error);
        }
    } else {
        const std::vector<std::string> own = winapi::current_environment_block();
        if (own.empty()) {
            RV_LOG(rivlet::log::error, "no environment for user '%s'", rivlet::platform::user_name().c_str());
            return fail(rivlet::error::internal_error);
        }
        environment.insert(environment.end(), own.begin(), own.end());
    }

    const smart_ref<user_token> account = job_user ? job_user : session;
    if (!reapers_)
        reapers_ = std::make_shared<reaper_gate>();
    const auto start = std::make_shared<pending_task>();
    const auto done = std::make_shared<std::function<void(int)>>(std::move(completion));
    const auto create = [start, done, account, application, arguments, environment, reapers = reapers_] {
        if (start->ended)
            return (*done)(rivlet::error::internal_error);
        winapi::process_information process;
        const winapi::error_code created = winapi::create_process(
            account ? account->handle.get() : nullptr, application, arguments, environment, "", process);
        if (created != winapi::ERROR_SUCCESS) {
            if (account)
                RV_LOG(rivlet::log::error, "CreateProcessAsUser() failed: %d", static_cast<int>(created));
            else
                RV_LOG(rivlet::log::error, "CreateProcess() failed: %d", static_cast<int>(created));
            return (*done)(rivlet::error::internal_error);
        }
        RV_LOG(rivlet::log::debug, "created new process %d", process.pid);
        const std::shared_ptr<task_process> task = std::make_shared<task_process>();
        task->process = process;
        try {
            std::thread(reap, reapers, rivlet::runloop::instance(), task, *done).detach();
        } catch (const std::system_error& error) {
            // The task runs on unwatched: its outcome is unknown, which is a failure.
            RV_LOG(rivlet::log::error, "CreateThread() failed: %s", error.what());
            task->end();
            task->close();
            return (*done)(rivlet::error::internal_error);
        }
        start->task = task;
    };
    // The task is made once its file is its account's: one that could not read it would only fail.
    if (account && hand_over) {
        const std::string name = account->name;
        hand_over(account->handle->uid, account->handle->gid, [create, done, name](bool handed) {
            if (handed)
                return create();
            RV_LOG(rivlet::log::error, "the job's file could not be handed to '%s': its task does not start",
                   rivlet::log_text(name).c_str());
            (*done)(rivlet::error::internal_error);
        });
    } else {
        create();
    }
    return [start] {
        start->ended = true;
        if (start->task)
            start->task->end();
    };
}

smart_ref<user_token> daemon_win32::steal_token() {
    winapi::session_info active;
    if (!find_active_session(active))
        return nullptr;
    winapi::token token;
    const winapi::error_code result = winapi::query_user_token(active, token);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "WTSQueryUserToken() failed: %d", static_cast<int>(result));
        return nullptr;
    }
    const smart_ref<user_token> queried = rivlet::make_ref<user_token>(token);
    if (!queried->is_valid()) {
        RV_LOG(rivlet::log::error, "not a valid token");
        return nullptr;
    }
    smart_ref<user_token> duplicate = queried->duplicate();
    if (!duplicate)
        RV_LOG(rivlet::log::error, "token->duplicate() failed");
    return duplicate;
}

bool daemon_win32::is_our_sid_active() {
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    if (!settings)
        return false;
    const auto recorded = settings->attributes.find("sid");
    if (recorded == settings->attributes.end())
        return false;
    winapi::session_info active;
    if (!find_active_session(active))
        return false;

    winapi::token token;
    if (is_local_system()) {
        const winapi::error_code result = winapi::query_user_token(active, token);
        if (result != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::debug, "WTSQueryUserToken() failed: %d", static_cast<int>(result));
            return false;
        }
    } else {
        const winapi::error_code result = winapi::open_process_token(token);
        if (result != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::debug, "OpenProcessToken() failed: %d", static_cast<int>(result));
            return false;
        }
    }
    const smart_ref<user_token> wrapped = rivlet::make_ref<user_token>(token);
    if (!wrapped->is_valid()) {
        RV_LOG(rivlet::log::debug, "token->is_valid() failed");
        return false;
    }
    return wrapped->sid == recorded->second;
}

// ---- start-up and the stop event

rivlet::status daemon_win32::will_initialize(const std::vector<std::string>& arguments) {
    airprint::manager::instance()->set_host(&airprint_host_);
    give_cloudprint_the_daemon();
    // Tasks started from now on report to this run; those of an earlier, terminated one never do.
    if (!reapers_ || !reapers_->open)
        reapers_ = std::make_shared<reaper_gate>();
    if (status == rivlet::error::none)
        return status;
    // A failed listen (already logged) does not stop the service, and the service must still stop
    // when asked: the stop event is set up on both paths.
    daemon_impl::will_initialize(arguments);
    status = rivlet::error::none;

    const std::uint32_t parameters = service_parameters();
    if (parameters != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::warning, "service_parameters() failed: %d", static_cast<int>(parameters));

    create_stop_event();

    for (;;) {
        RV_LOG(rivlet::log::info, "Service initializing");
        const rivlet::status result = setup_notifications();
        if (result == rivlet::error::none) {
            RV_LOG(rivlet::log::info, "Service initialized");
            RV_LOG(rivlet::log::info, "spool folder is %s", spool_folder_.c_str());
            status = rivlet::error::none;
            return status;
        }
        RV_LOG(rivlet::log::warning, "SetupNotifications() failed: %d", result);
        teardown_notifications();
        RV_LOG(rivlet::log::warning,
               "Service initialization failed with err %d. Waiting %d seconds to retry...", result,
               static_cast<int>(retry_seconds));
        const std::uint32_t waited = winapi::wait_for_multiple_objects_or_messages(
            {stop_event}, retry_seconds * 1000, winapi::QS_NONE);
        if (waited == winapi::WAIT_TIMEOUT)
            continue;
        if (waited == winapi::WAIT_OBJECT_0) {
            RV_LOG(rivlet::log::info, "Service received a stop event");
        } else {
            RV_LOG(rivlet::log::info, "Service received an error in WaitForSingleObject() : %d, %d",
                   static_cast<int>(waited), static_cast<int>(winapi::last_wait_error()));
        }
        return status;
    }
}

rivlet::status daemon_win32::did_initialize() {
    daemon_impl::did_initialize();
    return status;
}

void daemon_win32::will_terminate() {
    teardown_printer_notifications();
    will_terminate_tasks();
    daemon_impl::will_terminate();
}

void daemon_win32::will_terminate_tasks() {
    if (!reapers_)
        return;
    const std::lock_guard<std::mutex> lock(reapers_->mutex);
    reapers_->open = false;
}

void daemon_win32::create_stop_event() {
    if (stop_event != winapi::INVALID_HANDLE)
        return;
    stop_event = winapi::create_event(false, false);
    if (stop_event != winapi::INVALID_HANDLE)
        return;
    const winapi::error_code error = winapi::error_from_errno(errno);
    RV_LOG(rivlet::log::error, "CreateEvent() failed: %d", static_cast<int>(error));
    if (error != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::warning, "setup_service_events() failed: %d", static_cast<int>(error));
}

rivlet::status daemon_win32::setup_notifications() {
    if (stop_event == winapi::INVALID_HANDLE) {
        RV_LOG(rivlet::log::error, "internal error. stop event is NULL");
        teardown_notifications();
        return -1;
    }
    // The run loop closes the handle it waits on when the source ends; the daemon keeps its own.
    const winapi::handle waited = winapi::duplicate_handle(stop_event);
    if (waited == winapi::INVALID_HANDLE)
        return static_cast<rivlet::status>(winapi::error_from_errno(errno));
    const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    stop_event_source = loop->create_event(waited);
    if (stop_event_source == nullptr) {
        winapi::close_handle(waited);
        return -1;
    }
    loop->schedule(stop_event_source,
                   [this](void*) { stop_serving([] { rivlet::runloop::instance()->stop(); }); });
    return rivlet::error::none;
}

void daemon_win32::teardown_notifications() {
    if (stop_event_source == nullptr)
        return;
    rivlet::runloop::instance()->cancel(stop_event_source);
    stop_event_source = nullptr;
}

void daemon_win32::service_stop() {
    if (winapi::set_event(stop_event))
        return;
    const winapi::error_code error = winapi::error_from_errno(errno);
    RV_LOG(rivlet::log::error, "SetEvent() failed: %d", static_cast<int>(error));
    RV_LOG(rivlet::log::warning, "ServiceSpecificStop() returned an error: %d", static_cast<int>(error));
}

int daemon_win32::service_specific_run() {
    // Said once a stop is heard: a signal from now on stops the service gracefully.
    log_ready();
    RV_LOG(rivlet::log::info, "Starting run loop");
    rivlet::runloop::instance()->run(rivlet::runloop::until_stopped);
    RV_LOG(rivlet::log::info, "Finished run loop");
    return 0;
}

int daemon_win32::run_console() {
    console_daemon = this;
    const winapi::error_code result = winapi::set_console_ctrl_handler(console_ctrl_handler, true);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "SetConsoleCtrlHandler() failed: %d", static_cast<int>(result));
        return static_cast<int>(result);
    }
    RV_LOG(rivlet::log::info, "Running service directly");
    return service_specific_run();
}

int daemon_win32::run() {
    RV_LOG(rivlet::log::info, "Service started\n");
    const int result = service_specific_run();
    if (result == 0)
        RV_LOG(rivlet::log::info, "Service stopped (%d)\n", result);
    else
        RV_LOG(rivlet::log::error, "ServiceSpecificRun() failed: %d", result);
    return result;
}

std::uint32_t daemon_win32::service_parameters() {
    winapi::registry_key key;
    const winapi::error_code result =
        winapi::reg_create_key(winapi::registry_root::local_machine, parameters_key, key);
    if (result != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "RegCreateKey() failed: %d", static_cast<int>(result));
    return result;
}

} // namespace tavrel
