// The service daemon: daemon_impl, the service's side of the service API (daemon_api.h) and the
// component that prepares storage and the schema, runs the start-up of every component and holds the
// hooks through which the daemon reaches the operating system.
#pragma once

#include "RUDaziziz.h"
#include "Rivlet/RVComponent.h"
#include "Rivlet/RVError.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVSocket.h"
#include "daemon_api.h"
#include "folder_files.h"
#include "host.h"
#include "user_token.h"

#include "winapi/token.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// Moves a file to a name, never replacing one: false for a name another file took (its caller takes
// the next one, and no line says so) and for any other failure (written at most once a second).
bool move_no_replace(const std::string& from, const std::string& to);

class daemon_impl : public rivlet::component, public tavrel::daemon {
public:
    // The port of the listener that carries IPP, the service API and "/ping".
    static constexpr int service_port = 9631;
    // The namespace every new database starts with.
    static constexpr const char* default_namespace_uri = "air://local.";
    // The schema version a database reaches at start.
    static constexpr std::int32_t schema_version = 2;
    // How long a stop waits for the requests already taken in to be answered: longer than a Print-Job
    // waits for its task's first report, so that every job taken in is answered.
    static constexpr std::uint32_t stop_limit_ms = 10000;

    using discovery_request = std::tuple<std::int32_t, bool, std::function<void(int)>>;
    using print_completion = std::function<void(int state, int native_job_id)>;
    // Ends a task process while it runs (it is killed); does nothing once it has ended.
    using task_ender = std::function<void()>;

    // Discovery types, a bit set: the local spooler's printers, the network printer connections of the
    // account the task runs as.
    static constexpr std::int32_t discover_local_printers = 1;
    static constexpr std::int32_t discover_network_printers = 2;

    // Who a backup or a restore acts for. The service's own command line may use any path; a client of
    // the service API only a file it could read (restore) or create and replace (backup) itself, and a
    // backup it asked for becomes its own.
    struct file_client {
        bool unrestricted = false;
        winapi::token account;

        static file_client command_line() {
            file_client client;
            client.unrestricted = true;
            return client;
        }
        static file_client of(const winapi::token& account) {
            file_client client;
            client.account = account;
            return client;
        }
    };

    // What the service API's server tells these operations about the request under way. Empty until
    // that server fills it in: killall then reaches nobody, set_springboard marks nothing, and backup
    // and restore over the API are refused.
    struct request_hooks {
        // Sends a notification to every connection but the one whose request is being handled.
        std::function<void(const rivlet::smart_ref<rivlet::json::value>& notification)> notify_others;
        // The connection whose request is being handled; null outside a request.
        std::function<rivlet::smart_ref<rivlet::object>()> current_connection;
        // The account of the client whose request is being handled; false when it is not known.
        std::function<bool(winapi::token& account)> current_client;
    };

    // Keys of the stored values that the service sets for itself; clients may read them only.
    static const std::vector<std::string>& reserved_keys();
    // The stored value that bounds the document of one IPP request, in bytes.
    static constexpr const char* document_limit_key = "max-document-size";
    // Takes the bound of a document from the configuration row: the stored value when it is a number
    // above 0, else the default. Read at start and again whenever a client stores or deletes the value.
    static void read_document_limit();
    // The stored values that bound a print task, in whole seconds: the wait for its first report, and
    // the silence after a report while its spooler job does not move. Read when a task starts.
    static constexpr const char* first_report_limit_key = "print-task-first-report-limit";
    static constexpr const char* silence_limit_key = "print-task-silence-limit";
    static constexpr std::uint32_t default_first_report_limit_seconds = 900;
    static constexpr std::uint32_t default_silence_limit_seconds = 600;
    // The environment variable that tells a print task how often to report while it follows its spooler
    // job, in milliseconds: a quarter of the silence limit.
    static constexpr const char* report_interval_variable = "TAVREL_REPORT_INTERVAL_MS";

    // A database that another program reads (a backup or indexing tool holding SQLite's lock) is waited
    // for, never taken for a failure. Once a serving run serves, no statement waits on the run loop: its
    // writes are held in the connection's open transaction, where every read sees them, and its commit is
    // tried again every storage_retry_ms without waiting, off any request's way: the lock SQLite keeps
    // after a refused commit lets no new reader in, so the changes are stored as soon as the readers
    // of the moment are done. A request whose read or write the lock refused waits off the run loop
    // (rivlet::database::attempt_storage), storage_wait_limit_ms at most. Every run's reads of the key
    // and the schema wait for such a lock up to storage_wait_limit_ms (tell_storage_held past it); then
    // a serving run's start waits storage_busy_wait_ms a statement, and a run that does not serve
    // storage_wait_limit_ms.
    static constexpr std::uint32_t storage_busy_wait_ms = 50;
    static constexpr std::uint32_t storage_retry_ms = 100;
    // A rewrite the disk has no room for is kept in memory the same way; it is tried again every
    // storage_room_retry_ms, so that room made on the disk is taken without a restart.
    static constexpr std::uint32_t storage_room_retry_ms = 1000;
    // How long a request whose work must first be stored (a Print-Job's row, a backup) waits for it.
    static constexpr std::uint32_t storage_wait_limit_ms = 30000;
    // How long the end of a run waits for changes still held, at least: a stop waits for them until
    // stop_limit_ms and this have passed since it was asked.
    static constexpr std::uint32_t final_commit_wait_ms = 5000;

    daemon_impl();
    ~daemon_impl() override;

    // Prepares storage and the schema, then initialises every component. False when storage cannot
    // be prepared (nothing else runs then) or when a component fails.
    static bool initialize(bool normalize_display_names, bool abort_unfinished_jobs);
    // Prepares storage and the schema alone, for a run that only records settings; nothing serves.
    static bool open_storage();
    // Sets the log level from the variable TAVREL_LOG_LEVEL; false, with the level unchanged, when it
    // is not set.
    static bool apply_log_level_variable();
    // Whether the database file at path may be opened (and created when missing). An empty file never
    // is: it holds no database, and taking it for a new one would start with nothing stored; it is
    // kept as it is. A missing file is created, after an error-level line when any of
    // earlier_run_traces (files and folders an earlier run leaves beside it) shows that there was one.
    static bool may_open_database(const std::string& path,
                                  const std::vector<std::string>& earlier_run_traces);
    // The process-wide daemon.
    static rivlet::smart_ref<daemon_impl> instance();
    // Whether SQLite's result code says that another connection's lock refused the statement.
    static bool another_programs_lock(int result);
    // The one line of a run that another program's lock on the database kept waiting past the storage
    // limit, with what it leaves undone ("nothing is removed"; null: the run's own, "the service does
    // not start", "the backup is not made").
    void tell_storage_held(const char* undone) const;
    // What a backup or restore that another program's lock outlasted says: a run of its own in one
    // line (tell_storage_held), a serving run in its busy spell's shared line.
    void tell_storage_gave_up(const char* undone);

    // Brings a service's display name to its shown form and marks the service dirty when it changed;
    // does not save.
    static void normalize_display_name(tavrel::service& target);

    rivlet::status will_initialize(const std::vector<std::string>& arguments) override;
    rivlet::status did_initialize() override;
    void will_terminate() override;

    // The graceful stop: no request is taken in from now on, those already taken in are answered
    // (within stop_limit_ms), then stopped runs. A second stop while waiting runs it at once.
    void stop_serving(std::function<void()> stopped);
    // The line that tells that the service serves, and where; said when the run loop starts.
    void log_ready() const;

    virtual void update_jobs(const job_list& jobs, status_completion completion);
    // Records the desktop application's path and the document root.
    virtual bool setup(const std::string& helper_path, const std::string& document_root);
    // Removes what the service stored.
    virtual bool cleanup();
    // The service's folders and the lock that keeps other runs off them; true when there is nothing to
    // take. init_storage takes them too, then opens the database.
    virtual bool take_storage() { return true; }
    virtual bool init_storage() = 0;
    // The statement that keys a connection to the service's database; backups are keyed with it too.
    virtual rivlet::database::key_statement_function database_key() = 0;
    virtual void setup_printer_notifications() = 0;
    // The older product's database, made ready for the import; empty when there is none.
    virtual std::string legacy_database_path() = 0;
    // A new, empty, private file in the spool folder.
    virtual std::string temp_file_name() = 0;
    virtual std::string spool_folder() = 0;
    // Never replaces an existing file.
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    // Starts one task process of the desktop application with these arguments, one value each; the
    // completion gets its exit code on the run-loop thread, or a status when it cannot start. With a user
    // name and a password the task runs as that user once the password passed (checked here, on this
    // thread: not_authorized when refused).
    virtual void exec(const std::vector<std::string>& arguments, const std::string& user,
                      const std::string& password, bool interactive, std::function<void(int)> completion) = 0;
    // As exec, as the job user whose logon passed already (null: none).
    virtual void exec(const std::vector<std::string>& arguments, const rivlet::smart_ref<user_token>& user,
                      bool interactive, std::function<void(int)> completion) = 0;

    // Hands a job's file to the account (uid, gid) its task is about to run as, then calls handed on the
    // run-loop thread, with whether the file is that account's now (its owner, readable by it alone).
    using file_hand_over =
        std::function<void(std::uint32_t uid, std::uint32_t gid, std::function<void(bool handed)> handed)>;
    // As exec, and when the task is to run as an account other than the service's, the job file is first
    // handed to that account by hand_over (when one is given): a task whose file could not be handed
    // over is not started (its completion gets internal_error). The task is told its report interval;
    // what is returned ends it, also while it waits for its file.
    virtual task_ender exec_print_task(const std::vector<std::string>& arguments,
                                       const rivlet::smart_ref<user_token>& user, bool interactive,
                                       file_hand_over hand_over, std::uint64_t report_interval_ms,
                                       std::function<void(int)> completion);

    // Moves the spooled document at source_path to a job file named after the job in the printer's
    // folder (the spool folder when it has none), after the job's row naming it is stored, then calls
    // done once, on the run-loop thread, never inside this call. The work in the folder is done by the
    // folder helper process (folder_helper.h): a folder that has not answered within the printer folder
    // limit fails the job (folder_silent), and a file of it that appears later is removed. A database
    // that another program holds is waited for, storage_wait_limit_ms at most (storage_busy after it).
    // Never replaces a file; on any failure the job's file name is as it was, no row of a new job is left
    // and the spooled document stays. A folder printer's file in a folder of its own takes the folder's owner
    // and group, who may read it; a folder reached through a user's link to where that user may not
    // write is refused.
    void make_job_filename(const rivlet::smart_ref<tavrel::printer>& printer,
                           const rivlet::smart_ref<tavrel::printer::job>& job, const std::string& source_path,
                           const std::string& extension, airprint::job_file_completion done);
    // The stored value that bounds, in whole seconds, how long a job's file waits for its printer's
    // folder in all; the default is also the most.
    static constexpr const char* folder_limit_key = "printer-folder-limit";
    static constexpr std::uint32_t default_folder_limit_seconds = 30;
    // Calls then later on the run-loop thread (never inside this call) with true once nothing waits to
    // be stored, or with false when the database stays busy for storage_wait_limit_ms.
    void when_storage_free(std::function<void(bool free)> then);
    // The file name a job's document gets (without folder and extension): the job's name made safe.
    static std::string job_file_base_name(const std::string& job_name, std::size_t limit);
    // Starts the print task for the job. completion runs on the run-loop thread for each state the task
    // reports, and once more with the job's end when the service ends it: the task failed, ended
    // without a report, or kept silent past its limits (see print_jobs.cpp).
    void print_file(const rivlet::smart_ref<tavrel::printer>& printer,
                    const rivlet::smart_ref<tavrel::printer::job>& job, bool preflight,
                    print_completion completion);
    // Whether a job's file is in its printer's folder: the very file made for it (held since it was
    // made, else recorded with the job) still shows at its name, looked at off the run loop with the
    // folder owner's rights: then gets the answer on the run-loop thread, never inside this call; false
    // too when the folder gave no answer within its limit (said in one line). The answer waits for the
    // turn of the peer whose job it is.
    void look_for_job_file(const rivlet::smart_ref<tavrel::printer>& printer,
                           const rivlet::smart_ref<tavrel::printer::job>& job,
                           std::function<void(bool there)> then);
    // The printer folder limit in whole seconds, as stored (see folder_limit_key).
    static std::uint32_t folder_limit_seconds();
    // Ends a job that has not ended, at a client's or an administrator's word, with end_state (canceled
    // or aborted), and calls done once on the run-loop thread (inside this call when it can tell at
    // once) with what became of it. The job ends only while its document has gone nowhere a cancel
    // cannot reach: before its task was let hand it over (it then never is), or, for a spooler printer,
    // once the spooler has deleted it; a document a program was handed, or that the spooler printed, came
    // too late to cancel, and the job keeps the end it gets. Its end is stored before anything else
    // changes and before done hears canceled: while another program's lock keeps it from the database
    // the job goes on as if no cancel had come (storage_busy past the storage limit), and a full disk
    // answers storage_full at once. What the job kept in a printer's folder goes with it.
    void cancel_job(std::int64_t job_oid, std::int32_t end_state, airprint::cancel_completion done);
    // Why the service ended the job aborted, in words for its client, while its run lasts; empty when it
    // knows no more than that the print job failed.
    std::string why_aborted(std::int64_t job_oid) const;
    // What a print task that could not start because nobody is logged in at the desktop (a program
    // printer's, whose program opens the document there) ends with, and what its job's client hears.
    static constexpr int no_one_at_the_desktop = -32013;
    static constexpr const char* no_one_at_the_desktop_words =
        "nobody is logged in at this computer's desktop to open it";
    // The job's file was made, but the job will not print (its row could not be stored): the file goes,
    // from where it was made.
    void discard_job_file(std::int64_t job_oid);
    // Hands the job's held file to uid and gid (see file_hand_over): handed(false) without a hold.
    void hand_over_held_file(std::int64_t job_oid, std::uint32_t uid, std::uint32_t gid,
                             std::function<void(bool handed)> handed);
    // Removes the job's file through its hold when its name still shows it, and lets the hold go; then
    // (when given) runs on the run-loop thread once that is done or could not be, never inside this call.
    void remove_held_file(std::int64_t job_oid, std::function<void()> then);
    void release_held_file(std::int64_t job_oid);
    // The cancel of a job whose spooler job no task follows: deleted there, then looked at.
    void cancel_unfollowed_spooler_job(std::int64_t job_oid, const std::string& printer_name,
                                       std::int32_t native_id, std::int32_t end_state,
                                       airprint::cancel_completion done);
    // Keeps a cancel that waits for the spooler's word: told not_confirmed at the storage limit when the
    // word has not come, and canceled only once the end the word made is stored (busy or full when it is
    // not within the storage limit). Its serial.
    std::uint64_t wait_for_cancel(std::int64_t job_oid, airprint::cancel_completion done);
    // Tells the cancel waiting under serial what became of its job, once.
    void settle_cancel_wait(std::uint64_t serial, airprint::cancel_result result, int state);
    // Stores a job's end that a cancel made, as a client's change: stored, or nothing of it (never held in
    // memory). False when it is not stored: with done told why (full, a disk that fails), or, when another
    // program's lock refused it (refused set), with nothing told, for the cancel to try again.
    bool store_cancel_end(const rivlet::smart_ref<tavrel::printer::job>& row,
                          const airprint::cancel_completion& done, bool& refused);
    // What a look at a spooler job whose deletion a cancel asked for found.
    void spooler_cancel_looked(std::int64_t job_oid, const void* entry_tag, std::uint32_t error,
                               std::uint32_t status);
    // The limit of the print task started for a job passed: with no report at all, or after one with
    // no other (see print_jobs.cpp). For the run loop's timers only.
    void print_task_overdue(std::int64_t job_oid, const void* entry_tag);
    // What the service's own look at a silent task's spooler job found, reports being the number of the
    // task's reports when the look began.
    void spooler_job_looked_at(std::int64_t job_oid, const void* entry_tag, std::uint64_t reports,
                               std::uint32_t error, std::uint32_t status);
    // The print task's options, one value per argument.
    static std::vector<std::string> print_task_arguments(const tavrel::printer& printer,
                                                         const tavrel::printer::job& job, bool preflight);
    // Starts a discovery task, or queues the request while one runs: requests queued meanwhile with the
    // same interactive flag become one task of their types together. completion gets the task's exit
    // code or the launch status, once, on the run-loop thread.
    void discover_printers(std::int32_t type, bool interactive, std::function<void(int)> completion);

    // The service API. login gives a token only to an administrator of this machine.
    void login(const std::string& user, const std::string& password, text_completion completion) override;
    void set_directory_services(const domain_list& domains, status_completion completion) override;
    void set_proxy(const rivlet::smart_ref<rivlet::proxy>& proxy, status_completion completion) override;
    void set_log_level(std::int32_t level, status_completion completion) override;
    void update_namespaces(const namespace_list& namespaces, status_completion completion) override;
    void delete_namespaces(const namespace_list& namespaces, status_completion completion) override;
    void update_services(const service_list& services, status_completion completion) override;
    void refresh_services(status_completion completion) override;
    void delete_services(const service_list& services, status_completion completion) override;
    void delete_jobs(const job_list& jobs, status_completion completion) override;
    void store_string_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                              status_completion completion) override;
    void store_integer_for_key(const std::string& key, std::int32_t value, std::int32_t flag,
                               status_completion completion) override;
    void retrieve_integer_for_key(const std::string& key, integer_completion completion) override;
    void retrieve_string_for_key(const std::string& key, text_completion completion) override;
    void delete_value_for_key(const std::string& key, status_completion completion) override;
    void killall(std::int32_t signal_number, status_completion completion) override;
    void ping(const std::string& user, const std::string& password, status_completion completion) override;
    // For the client of the request under way (request_hooks::current_client).
    void backup(const std::string& path, status_completion completion) override;
    void restore(const std::string& path, status_completion completion) override;
    // The backup: the Cloud Print accounts' access lists stored first, then an encrypted copy of the
    // database at path. The restore: the database replaced by the file at path once it has proved
    // sound, then every Cloud Print account cleared.
    void backup(const file_client& client, const std::string& path, status_completion completion);
    void restore(const file_client& client, const std::string& path, status_completion completion);
    void noop(status_completion completion) override;
    // A report the job's run no longer takes (its end was told, the job is gone, the run ended) is
    // answered job_ended: the task ends without handing anything over.
    void print_file_update(std::int64_t job_oid, std::int32_t state, std::int32_t native_job_id,
                           status_completion completion) override;
    static constexpr int job_ended = rivlet::error::expired;
    void on_properties_changed(properties_callback callback, status_completion completion) override;
    void on_namespaces_changed(update_callback<tavrel::nomspace> updated, delete_callback deleted,
                               status_completion completion) override;
    void on_services_changed(update_callback<tavrel::service> updated, delete_callback deleted,
                             status_completion completion) override;
    void on_jobs_changed(std::uint32_t state_mask, std::int64_t start_after,
                         update_callback<tavrel::printer::job> updated, delete_callback deleted,
                         status_completion completion) override;
    void set_springboard(bool flag, status_completion completion) override;

    std::deque<discovery_request> discovery_queue;
    bool discovering = false;
    std::map<std::int64_t, std::function<void(int state, int native_job_id)>> print_callbacks;
    // The words of why_aborted, by job oid, kept while the job's run lasts.
    std::map<std::int64_t, std::string> aborted_words_;
    bool normalize_display_names = true;
    bool abort_unfinished_jobs = true;
    std::vector<rivlet::smart_ref<rivlet::ip::tcp::acceptor>> acceptors;
    request_hooks requests;

protected:
    // Binds the listening sockets of service_port, before anything is stored, so that a start without
    // its port makes nothing: false, said in one line, when no socket can listen. True without a
    // socket when the local addresses cannot be looked up (the service then runs without its port).
    bool open_listeners();
    // Serves on the sockets open_listeners bound (binding them now when it did not run): 0 when at
    // least one listens.
    rivlet::status listen();
    // Where service_port serves, for the ready line: every interface, or the families that listen and
    // why the others do not.
    std::string port_description() const;
    // From now on every request is refused (503), but the service API's own handshake: the print tasks
    // of the jobs under way still report through it.
    void stop_taking_requests();
    // The daemon's HTTP routes and the service API's method table, after a successful listen.
    void install_routes();
    void install_method_table();

    // A run that serves clients (console or service), as opposed to the set-up, set-proxy, backup and
    // restore runs, which only use the database.
    bool serving_run() const;

    // Creates or upgrades the schema to schema_version, each version's writes as one transaction with
    // the version last; false, said in one line, when the database cannot be read, fails its integrity
    // check, cannot take the schema's writes or lacks a table of its version. With failure given, why
    // the writes failed goes there instead of the log.
    bool prepare_schema(std::string* failure = nullptr);
    // Settles the certificate the listener serves with, kept beside the database; false, said in one
    // line, when it cannot be kept there.
    bool keep_certificate();
    // Whether the database takes a write now (a full disk takes none); false, said in one line, when
    // not. Another program's lock passes: serving waits for it.
    bool storage_takes_writes();
    // The database file, once init_storage has opened it; said in the lines about it.
    std::string database_path_;

private:
    // The jobs an earlier run left unfinished end: completed when the spooler printed the document or
    // a folder holds its whole file, else aborted. A folder printer's job ends once its folder has
    // answered, off the start, however long that takes.
    void settle_unfinished_jobs();
    // Removes what an earlier run left in the spool folder, except the job files that folder and program
    // printers without a folder of their own keep there.
    void remove_spool_leftovers();
    // The end of the print task started for a job: a task that failed, or that ended without
    // reporting anything, aborts its job.
    void print_task_ended(const rivlet::smart_ref<tavrel::printer::job>& job, const void* entry_tag,
                          int exit_code);

    // The job files under way, by serial (see print_jobs.cpp); a run stays here while work of it runs
    // in its folder, also after its job was told how it ended.
    struct job_file_run;
    // What a job file's work does in the folder: reach it and stage the document there, move the
    // document to its name, or remove what a job that failed meanwhile left there.
    enum class job_file_step { prepare, move, clean };
    std::map<std::uint64_t, std::shared_ptr<job_file_run>> job_file_runs_;
    std::uint64_t next_job_file_run_ = 1;
    // While a stop is under way, the time by which every job file ends (run-loop clock); else 0.
    std::int64_t job_files_end_by_ = 0;
    // The size of each job file made, until its print task starts (by job oid): the run loop never
    // looks into a printer's folder.
    std::map<std::int64_t, std::uintmax_t> job_file_bytes_;
    void start_job_file(const std::shared_ptr<job_file_run>& run);
    void store_job_file_row(const std::shared_ptr<job_file_run>& run);
    bool job_file_to_folder(const std::shared_ptr<job_file_run>& run, job_file_step step);
    void arm_job_file_limit(const std::shared_ptr<job_file_run>& run);
    void job_file_back(std::uint64_t serial, const tavrel::folder_helper::fields& answer);
    void job_file_overdue(std::uint64_t serial, std::uint64_t generation);
    void wait_for_job_file_storage(const std::shared_ptr<job_file_run>& run, bool refused);
    // The database's disk has no room for the job's row: the client hears so at once, in one line a
    // second at most, as waiting makes no room.
    void refuse_job_without_room(const std::shared_ptr<job_file_run>& run);
    void end_job_file(const std::shared_ptr<job_file_run>& run, airprint::job_file_result result,
                      const std::string& message);
    void tell_job_file(job_file_run& run, const airprint::job_file_outcome& outcome);
    // The job files made in folders, by job oid, as the folder helper holds them since it made them
    // (the folder, the file): every later change of such a file goes through its hold, never by a path
    // that the folder's owner may lead elsewhere. Let go when the job's print run has ended.
    struct job_file_hold;
    std::map<std::int64_t, std::shared_ptr<job_file_hold>> job_file_holds_;
    // Cancels of spooler jobs whose spooler's word they wait for, by serial.
    std::map<std::uint64_t, airprint::cancel_completion> cancel_waits_;
    // The cancels that wait for the deletion of a spooler job no task follows, by job oid: one deletion
    // a job at a time, which every cancel meanwhile waits for.
    std::map<std::int64_t, std::vector<std::uint64_t>> unfollowed_cancels_;
    std::uint64_t next_cancel_wait_ = 1;
    // The looks for job files under way, by serial; the first of the answer and the limit takes one.
    std::map<std::uint64_t, std::function<void(bool there)>> file_looks_;
    std::uint64_t next_file_look_ = 1;
    void file_look_back(std::uint64_t serial, bool there);
    // Asks the folder helper where the look of serial stands: through what it holds of the work when
    // where names one, else by where the file is and which it is.
    void ask_for_job_file(std::uint64_t serial, const tavrel::folder_files::reach& where,
                          const std::string& peer_key);
    // How soon a look that found no folder helper asks again.
    static constexpr std::uint32_t retry_look_ms = 1000;
    void forget_new_job_row(job_file_run& run);
    // What a folder helper that ended under a step of a job's file may have made there: the staged name
    // and the name the file was given, each with the file made when it is known. Removed by a helper of
    // its own once no ended helper is held by a call any more (folder_helper::ended_helpers_held).
    struct folder_leftover {
        tavrel::folder_files::reach where;
        std::uintmax_t most_bytes = 0;
    };
    std::vector<folder_leftover> folder_leftovers_;
    bool watching_ended_helpers_ = false;
    void note_job_file_leftovers(const job_file_run& run, bool told = true);
    void watch_for_ended_helpers();
    void remove_job_file_leftovers();
    // At a stop, what may still appear of a job that failed (a step its folder still holds, or one a
    // helper that ended held) is written down for the next start, which removes it as a helper would.
    void keep_job_file_leftovers_for_next_start();
    void take_job_file_leftovers_of_earlier_run();
    std::string job_file_leftovers_path() const;
    // A stop is under way: every job file still waiting ends by deadline (run-loop clock), answered.
    void end_job_files_by(std::int64_t deadline);
    // The stop's lines for job files whose folders still hold their work.
    void tell_unfinished_job_files() const;

    // What became of a write a request waits for: stored, held in the open transaction while other
    // programs read (commit_held), refused while another program holds the write lock, refused for want
    // of room on the database's disk (short_of_room), or failed otherwise (said in one line).
    enum class write_outcome { stored, held, refused, full, failed };
    // Runs write (a row's save), with the failures of a busy database kept out of the log.
    write_outcome try_write(const std::function<bool()>& write);
    // Whether a write would wait now: changes are held, or another program holds the write lock.
    bool storage_write_locked();
    void discovery_ended(const std::function<void(int)>& completion, int status);

    // How the database's busy writes are handled in this run (see storage_busy_wait_ms).
    void attend_busy_storage();
    // From now on no statement waits for another program's lock: the run serves.
    void serve_without_busy_waits();
    // The database held a commit back, or kept a row for want of room: tried again shortly, and said
    // once when it is still held then (still), as another program's reads of a moment hold commits
    // back often.
    void storage_held(bool still);
    // Says once in a busy spell that the database is busy, and why it matters now: once it has lasted
    // past a retry.
    void tell_storage_busy(const char* consequence);
    void arm_storage_retry(std::uint32_t after_ms);
    void retry_held_commit();
    // Tells every request waiting for storage whether it may go on.
    void storage_freed(bool free);
    void wait_for_storage(std::uint32_t limit_ms, bool refused, std::function<void(bool)> then);
    std::map<std::uint64_t, std::function<void(bool)>> storage_waiters_;
    std::uint64_t next_storage_waiter_ = 1;
    bool storage_retry_armed_ = false;
    bool storage_busy_told_ = false;
    bool storage_kept_ = false;     // changes were held in this busy spell
    bool storage_refusals_ = false; // a waiter waits for another program's write lock to end
    bool storage_room_told_ = false;
    // How long a statement waits for another program's lock now: storage_busy_wait_ms while the run
    // starts, none once it serves.
    std::uint32_t busy_wait_ms_ = storage_busy_wait_ms;

    // The writes that bring the schema from version to schema_version; false with why in failure.
    bool write_schema(std::int32_t version, std::string& failure);
    // Waits for the requests under way to be answered, until deadline (run-loop clock), then stops.
    void wait_for_answers(std::int64_t deadline);
    void finish_stop();

    // What became of service_port on each address family open_listeners tried: 0 while it listens,
    // else the errno of its bind. Empty when the addresses could not be looked up.
    std::vector<std::pair<int, int>> port_families_;
    bool listeners_opened_ = false;

    // A stop is under way: requests are no longer taken in.
    bool stopping_ = false;
    // What ends the stop under way; null once it ran.
    std::function<void()> pending_stop_;
};
