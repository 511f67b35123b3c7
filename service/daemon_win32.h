// The one daemon of the process: its storage below the common application-data folder (folders, the
// keyed database, crash-dump settings, the spool folder), the set-up and clean-up runs, and the stop
// event that ends the run loop.
#pragma once

#include "airprint_host.h"
#include "daemon.h"
#include "user_token.h"

#include "winapi/registry_watch.h"
#include "winapi/spooler_notify.h"
#include "winapi/synch.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel {

// What the threads waiting for task processes share with the daemon (see daemon_win32.cpp).
struct reaper_gate;

class daemon_win32 : public daemon_impl {
public:
    // The access given to what the service stores: its folders are the service account's and writable
    // by nobody else; the database, crash dumps and spooled files are readable only by it, and the spool
    // folder can be passed through (not listed) by the tasks that are handed a job file.
    struct security_descriptor {
        enum kind { shared_folder, passable_folder, private_folder, private_file };
        unsigned mode(kind what) const;

        long owner_uid = -1;
        long owner_gid = -1;
    };

    // Below the common application-data folder.
    static constexpr const char* maker_folder_name = "Marnwick";
    static constexpr const char* service_folder_name = "Tavrel";
    static constexpr const char* database_file_name = "data";
    static constexpr const char* crash_dump_folder_name = "CrashDumps";
    static constexpr const char* spool_folder_name = "Spooler";
    static constexpr const char* legacy_folder_name = "Trellane";
    static constexpr const char* legacy_copy_name = "data.v0";
    // The TLS certificate the listener keeps beside the database, and its key.
    static constexpr const char* certificate_file_name = "tls-certificate.pem";
    static constexpr const char* certificate_key_file_name = "tls-key.pem";
    // Held by every run that opens the storage, so that a set-up, set-proxy, backup or restore run
    // never works on the storage of a service that is running, nor two runs on one storage at once.
    static constexpr const char* storage_lock_name = "lock";
    // Below the local machine: the service's key, and the value that replaces the built-in database
    // pass phrase.
    static constexpr const char* parameters_key = "SOFTWARE\\Marnwick\\Tavrel";
    static constexpr const char* database_key_value = "DatabaseKey";
    // How long a failed start-up waits before it tries again, in seconds.
    static constexpr std::uint32_t retry_seconds = 300;
    // How long the printer notifications wait for an absent spooler before they try again, in seconds:
    // the first pause, doubled after each try up to the last.
    static constexpr std::uint32_t spooler_retry_seconds = 5;
    static constexpr std::uint32_t spooler_retry_limit_seconds = 60;

    daemon_win32();
    ~daemon_win32() override;

    // The statement that keys a connection to the service's database; never logged.
    static std::string key_statement();

    rivlet::status will_initialize(const std::vector<std::string>& arguments) override;
    rivlet::status did_initialize() override;
    // After this no task's exit reaches the run loop.
    void will_terminate() override;

    bool setup(const std::string& helper_path, const std::string& document_root) override;
    bool cleanup() override;
    bool take_storage() override;
    bool init_storage() override;
    rivlet::database::key_statement_function database_key() override { return &daemon_win32::key_statement; }
    void setup_printer_notifications() override;
    std::string legacy_database_path() override;
    std::string temp_file_name() override;
    std::string spool_folder() override;
    bool rename(const std::string& from, const std::string& to) override;
    void exec(const std::vector<std::string>& arguments, const std::string& user, const std::string& password,
              bool interactive, std::function<void(int)> completion) override;
    void exec(const std::vector<std::string>& arguments, const rivlet::smart_ref<user_token>& user,
              bool interactive, std::function<void(int)> completion) override;
    task_ender exec_print_task(const std::vector<std::string>& arguments,
                               const rivlet::smart_ref<user_token>& user, bool interactive,
                               file_hand_over hand_over, std::uint64_t report_interval_ms,
                               std::function<void(int)> completion) override;

    // The watches of the local spooler and of the recorded user's printer connections; each change
    // starts a discovery.
    void setup_local_printer_notifications();
    void setup_network_printer_notifications();
    void schedule_printer_notifications();
    void teardown_printer_notifications();
    // HKEY_USERS\<recorded sid>\Printers\Connections: empty (and logged) when no valid SID is recorded
    // or the user has no such key.
    winapi::registry_key printer_connections_key();

    // A token of the active console session's user; null when nobody is active there.
    rivlet::smart_ref<user_token> steal_token();
    // Whether the user who ran the set-up is the active console session's user.
    bool is_our_sid_active();

    // Signals the stop event; safe from any thread.
    void service_stop();
    rivlet::status setup_notifications();
    void teardown_notifications();
    // Runs the run loop until the stop event ends it; 0.
    int service_specific_run();
    // Stops on Ctrl+C, SIGINT and SIGTERM. A Windows error when the handler cannot be installed.
    int run_console();
    int run();
    // Creates (or opens) the service's key below the local machine.
    std::uint32_t service_parameters();
    bool make_security_descriptor();

    // The event exists once will_initialize has run.
    winapi::handle stop_event_handle() const { return stop_event; }

private:
    // Creates a folder unless it exists and applies the descriptor; the Windows error of the creation.
    std::uint32_t make_folder(const std::string& path, security_descriptor::kind what);
    // make_folder for a folder the service writes in: false, said in one line, when it cannot be made
    // or written.
    bool make_storage_folder(const std::string& path, security_descriptor::kind what);
    // The one line of a start that cannot write its storage: what (a folder, the database) and why.
    static void refuse_storage(const char* what, const std::string& path, const std::string& cause);
    // $ProgramData/Marnwick/Tavrel; empty when the data folder is not known.
    std::string service_folder() const;
    // A new database at path with its schema written; false, said in one line, when it cannot be made.
    bool make_database(const std::string& path);
    // Logged when it fails; the start goes on.
    bool apply_security(const std::string& path, security_descriptor::kind what);
    void write_dump_folders(const std::string& dump_folder);
    void create_stop_event();
    // Takes the storage lock at path unless this daemon holds it already; false when another run holds it.
    bool lock_storage(const std::string& path);
    // Whether no other program holds a lock on the database file (none there counts too), waiting for
    // one up to the storage limit; false, said in one line, when it held on past it.
    bool database_let_go(const std::string& database);
    // Task processes that end from now on report nothing.
    void will_terminate_tasks();
    // Starts a task with these variables added to its environment, once hand_over (when given) has
    // handed the job's file to the account it runs as; what ends it (nothing when it did not start).
    task_ender start_task(const std::vector<std::string>& arguments,
                          const rivlet::smart_ref<user_token>& job_user, bool interactive,
                          const file_hand_over& hand_over, const std::vector<std::string>& variables,
                          std::function<void(int)> completion);
    void local_printers_changed();
    void network_printers_changed();
    // Asks for one notification of the next change below connections_key; false (logged) on failure.
    bool watch_printer_connections();

    void* stop_event_source = nullptr;
    std::string spool_folder_;
    winapi::handle stop_event = winapi::INVALID_HANDLE;
    std::shared_ptr<security_descriptor> security_descriptor_;
    // What the IPP server reaches of this daemon; handed to the airprint manager at start.
    airprint_host airprint_host_{*this};
    // Shared with the threads that wait for task processes; closed when the daemon terminates.
    std::shared_ptr<reaper_gate> reapers_;
    int storage_lock_ = -1;
    std::string storage_lock_path_;

    winapi::print_server* print_server = nullptr;
    winapi::printer_change_handle printer_change = winapi::INVALID_PRINTER_CHANGE_HANDLE;
    void* printer_change_source = nullptr;
    winapi::registry_key connections_key;
    winapi::handle connections_event = winapi::INVALID_HANDLE;
    void* connections_source = nullptr;
    // The next try of a set-up that found no spooler.
    void* spooler_retry = nullptr;
    // The console hears once that no scheduler answers, not at every retry.
    bool spooler_missing_told = false;
    // The pause before the next try, in seconds.
    std::uint32_t spooler_retry_pause = spooler_retry_seconds;
};

} // namespace tavrel
