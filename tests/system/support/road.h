// The whole print road stood up once for the system test program: its own network and mount
// namespaces, a private D-Bus system bus with avahi-daemon, two ippeveprinters behind queues of a cupsd
// of the test's own, and TavrelService in a console with the real Tavrel as its task program.
#pragma once

#include "support/avahi_daemon.h"
#include "support/cups_daemon.h"
#include "support/print_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrel_system {

// Failure guards only.
constexpr int start_guard_ms = 60000;
constexpr int job_guard_ms = 120000;

// The test's wide-area domain, served by the service's port 53.
constexpr const char* wide_area_domain = "tavrel.test.";

// The administrator whose password pam_matrix knows.
constexpr const char* administrator = "root";
constexpr const char* administrator_password = "road-secret";

// A user whom pam_matrix knows and who has an account only inside the road's mount namespace: a
// secure printer's job runs as this user.
constexpr const char* job_user = "road-user";
constexpr const char* job_user_password = "road-user-secret";
constexpr unsigned job_user_id = 64242;

// An administrator who is not root: a member of the group sudo, known to pam_matrix, with an account
// only inside the road's mount namespace. The README's first job runs as this user.
constexpr const char* sudo_member = "road-admin";
constexpr const char* sudo_member_password = "road-admin-secret";
constexpr unsigned sudo_member_id = 64243;

// A printer behind a CUPS queue: the ippeveprinter's folder, and what the service shares.
struct queue {
    std::string name;  // the CUPS queue
    std::string spool; // the ippeveprinter's document folder
    bool colour = false;
    int port = 0;        // the ippeveprinter's
    std::string uuid;    // the shared printer's, once discovered
    std::string service; // its Bonjour instance name
};

// Output and exit code of a shell command.
struct command_result {
    int code = -1;
    std::string output;
};
command_result run_command(const std::string& command);

// Pages and first page size in points ("595x842") of a PDF, as pdfinfo sees it.
struct pdf_facts {
    int pages = 0;
    std::string size;
};
pdf_facts pdf_info(const std::string& path);

// How the ippeveprinters handle a job: as they come (each takes 5 to 15 s, drawn at random), or
// finished at once, so that the time the rest of the road takes shows.
enum class printing { simulated, at_once };

class road {
public:
    // Stands up everything; check ready() and why().
    explicit road(printing pace = printing::simulated);
    ~road();

    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    const std::string& folder() const { return folder_.path(); }
    std::string program_data() const { return folder_ / "data"; }
    std::string spool_folder() const { return folder_ / "data/Marnwick/Tavrel/Spooler"; }
    std::string database_path() const { return folder_ / "data/Marnwick/Tavrel/data"; }
    std::vector<queue>& queues() { return queues_; }
    const std::string& cups_server() const { return cups_server_; }

    // The running service: started (waiting for its run loop and port), killed, stopped.
    bool start_service();
    void kill_service(int signal_number);
    bool service_running();
    pid_t service_pid() const { return service_.pid(); }
    std::string service_log() const;
    // Every log of this run of the test (service, peers), for failure messages.
    std::string all_logs() const;

    // Waits until both queues are shared (the service's Bonjour registrations seen by avahi-browse)
    // and fills in their uuids and names.
    bool wait_for_shared_printers();
    // The resolved lines of avahi-browse for a type, split in fields.
    std::vector<std::vector<std::string>> browse(const std::string& type) const;

    // The running cupsd (stopped and started again with the same queues and port).
    void stop_cups();
    bool start_cups();

    // avahi-daemon started again (and the ippeveprinters, which end with it).
    bool restart_avahi();
    void stop_avahi() { bus_->stop_avahi(); }

    // The database opened in this process while the service is stopped; closed by close_database.
    bool open_database();
    void close_database();

    std::string printer_uri(const queue& printer) const;

private:
    void start_printers();
    bool add_job_user_account();

    tavrel_test::temp_folder folder_;
    std::string why_;
    std::unique_ptr<tavrel_test::private_bus_and_avahi> bus_;
    std::vector<std::unique_ptr<tavrel_test::peer_process>> printers_;
    printing pace_;
    std::vector<queue> queues_;
    std::unique_ptr<tavrel_test::cups_daemon> cups_;
    std::string cups_server_;
    tavrel_test::child_process service_;
    int service_runs_ = 0;
};

// The one road of this test program, made on first use.
road& the_road();

// A folder printer made over the service API by the README's script, as the administrator.
command_result add_folder_printer(const std::string& folder, const std::string& name);

// What every system test checks first: root, the road set up, its service running. Defined here so
// that programs sharing the road without GoogleTest (the road bench) do not need it linked.
class road_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the road needs root";
        ASSERT_TRUE(the_road().ready()) << the_road().why() << "\n" << the_road().all_logs();
        ASSERT_TRUE(the_road().service_running()) << the_road().all_logs();
    }
};

} // namespace tavrel_system
