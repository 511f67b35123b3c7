// The print road of the system test: peers started in the program's own namespaces, the service's
// database prepared between its first two runs (the namespaces and the real task program), and the
// service started, killed and watched through its log file.
#include "road.h"

#include "support/pam_matrix.h"

#include "daemon_win32.h"

#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel_system {

namespace {

// Lower-cases byte by byte with the C locale rules; it names each printer's spool folder and
// ippeveprinter log.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// Runs the command through the shell with stderr merged into stdout, and reads everything until
// the pipe closes.
command_result run_command(const std::string& command) {
    command_result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    // When popen fails the result keeps code -1 and empty output.
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    // A command killed by a signal also gives -1 rather than an exit code.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Reads pdfinfo's text; when pdfinfo fails or the labels are missing, pages stays 0 and size stays
// empty.
pdf_facts pdf_info(const std::string& path) {
    pdf_facts facts;
    const std::string info = run_command("pdfinfo '" + path + "'").output;
    const std::size_t pages_at = info.find("Pages:");
    // The 6 skipped is the length of "Pages:"; atoi skips the spaces before the number.
    if (pages_at != std::string::npos)
        facts.pages = std::atoi(info.c_str() + pages_at + 6);
    const std::size_t size_at = info.find("Page size:");
    if (size_at != std::string::npos) {
        double width = 0;
        double height = 0;
        // The 10 skipped is the length of "Page size:"; the text that follows, such as "595.276 x
        // 841.89 pts", is read as two numbers.
        std::sscanf(info.c_str() + size_at + 10, " %lf x %lf", &width, &height);
        // Rounds each side to the nearest point, so 595.276 x 841.89 becomes "595x842".
        facts.size = std::to_string(static_cast<int>(width + 0.5)) + "x" +
                     std::to_string(static_cast<int>(height + 0.5));
    }
    return facts;
}

// Each step below records why_ and returns at its first failure, so ready() is true only when
// every step has succeeded.
road::road(printing pace) : pace_(pace) {
    // The mounts below are made inside these namespaces, so they hide the machine's files from
    // this process and its children only.
    if (::geteuid() != 0 || !tavrel_test::enter_own_namespaces()) {
        why_ = "needs root for network and mount namespaces of its own";
        return;
    }
    // Backends and task processes of other users reach the documents below this folder.
    ::chmod(folder_.path().c_str(), 0755);
    ::setenv("ProgramData", program_data().c_str(), 1);
    ::setenv("TAVREL_LOG_LEVEL", "3", 1);

    // The service checks passwords through PAM service "tavrel": here against pam_matrix, with the
    // machine's other PAM files kept.
    const std::string pam = tavrel_test::pam_matrix_scope::module_path();
    if (pam.empty()) {
        why_ = "pam_matrix is not installed";
        return;
    }
    std::filesystem::create_directories(folder_ / "pam.d");
    for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d"))
        std::filesystem::copy(entry.path(), folder_ / ("pam.d/" + entry.path().filename().string()),
                              std::filesystem::copy_options::copy_symlinks);
    // Each line is user, password and service, for pam_matrix's passdb.
    std::ofstream(folder_ / "passdb") << administrator << ":" << administrator_password << ":tavrel\n"
                                      << job_user << ":" << job_user_password << ":tavrel\n"
                                      << sudo_member << ":" << sudo_member_password << ":tavrel\n";
    std::ofstream(folder_ / "pam.d/tavrel")
        << "auth required " << pam << " passdb=" << folder_ / "passdb"
        << "\naccount required " << pam << " passdb=" << folder_ / "passdb"
        << "\n";
    // Mounting the copied folder over /etc/pam.d makes it the folder that PAM reads for the rest
    // of this namespace.
    if (::mount((folder_ / "pam.d").c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0) {
        why_ = "no PAM files of the test's own";
        return;
    }
    if (!add_job_user_account()) {
        why_ = "no account for the job user";
        return;
    }

    bus_ = std::make_unique<tavrel_test::private_bus_and_avahi>(folder_.path(), true);
    if (!bus_->ready()) {
        why_ = "no private bus and avahi-daemon";
        return;
    }
    // Queue 0 is the colour printer and queue 1 the monochrome one; the tests pick them by index.
    queues_.resize(2);
    queues_[0].name = "Colour";
    queues_[0].colour = true;
    queues_[1].name = "Mono";
    for (queue& printer : queues_)
        printer.spool = folder_ / (lower(printer.name) + "-spool");
    for (queue& printer : queues_) {
        std::filesystem::create_directories(printer.spool);
        // Each ippeveprinter gets a free loopback port of its own, which lpadmin later points its
        // queue at.
        printer.port = tavrel_test::free_loopback_port();
    }
    // Sized to match queues_ so that start_printers() can index both by the same n.
    printers_.resize(queues_.size());
    start_printers();
    // lpadmin runs only once every ippeveprinter accepts connections.
    if (!tavrel_test::wait_until([&] {
            return std::all_of(queues_.begin(), queues_.end(),
                               [](const queue& q) { return tavrel_test::accepts_connections(q.port); });
        })) {
        why_ = "the ippeveprinters do not answer";
        return;
    }
    cups_ = std::make_unique<tavrel_test::cups_daemon>();
    if (!cups_->wait_ready()) {
        why_ = "cupsd does not start";
        return;
    }
    // Exported so that the CUPS tools run later by this process reach this cupsd.
    cups_server_ = cups_->server();
    ::setenv("CUPS_SERVER", cups_server_.c_str(), 1);
    for (const queue& printer : queues_) {
        if (tavrel_test::run_program({"lpadmin", "-h", cups_server_, "-p", printer.name, "-D", printer.name,
                                      "-v", "ipp://localhost:" + std::to_string(printer.port) + "/ipp/print",
                                      "-m", "everywhere", "-E"}) != 0) {
            why_ = "lpadmin cannot add " + printer.name;
            return;
        }
    }
    std::vector<std::string> names;
    for (const queue& printer : queues_)
        names.push_back(printer.name);
    if (!tavrel_test::queues_described(cups_server_, names)) {
        why_ = "cupsd does not describe its queues from their printers";
        return;
    }

    // A first run makes the database; the namespaces and the task program go in before the next.
    if (!start_service()) {
        why_ = "the service's first run does not start";
        return;
    }
    // The database is opened in this process only while the service is stopped.
    kill_service(SIGTERM);
    if (!open_database()) {
        why_ = "the database does not open";
        return;
    }
    bool saved = true;
    // The first run made "local." already: a second row of it would advertise every printer twice.
    std::set<std::string> stored;
    // Collects the URIs that are already stored, so that only the missing namespaces are added.
    for (tavrel::nomspace::cursor rows = tavrel::nomspace::all(); rows.get(); rows.next())
        stored.insert(rows.get()->uri_text());
    for (const std::string& uri : {std::string("air://local."), std::string("air://") + wide_area_domain}) {
        if (stored.count(uri) != 0)
            continue;
        const rivlet::smart_ref<tavrel::nomspace> space = rivlet::make_ref<tavrel::nomspace>(uri);
        space->enabled = true;
        // Once a save fails, the short-circuit skips the saves that follow, and the failure is
        // reported after the database is closed.
        saved = saved && space->save(true);
    }
    // Closed before the set-up and the service's second run, which use the same database.
    close_database();
    if (!saved) {
        why_ = "the namespaces cannot be stored";
        return;
    }
    // As scripts/run-service.sh does: the task program is the built Tavrel.
    if (tavrel_test::run_program(
            {TAVREL_SERVICE_PROGRAM, "--setup", TAVREL_DESKTOP_PROGRAM, folder_.path()}) != 0) {
        why_ = "the service's set-up fails";
        return;
    }
    if (!start_service()) {
        why_ = "the service does not start";
        return;
    }
    // This also fills in the uuids that printer_uri() needs.
    if (!wait_for_shared_printers())
        why_ = "the queues are not shared";
}

// The job user's and the sudo member's accounts in copies of the password and group files that only
// this namespace sees, each with a home folder of its own.
bool road::add_job_user_account() {
    const struct {
        const char* name;
        unsigned id;
    } accounts[] = {{job_user, job_user_id}, {sudo_member, sudo_member_id}};
    // Each home folder is owned by an id equal to the account's uid, which also serves as its gid.
    for (const auto& account : accounts) {
        const std::string home = folder_ / account.name;
        std::filesystem::create_directories(home);
        if (::chown(home.c_str(), account.id, account.id) != 0)
            return false;
    }
    // Each file is rebuilt from the machine's copy plus the two accounts, then bind-mounted over
    // /etc inside the namespace.
    for (const std::string name : {"passwd", "group"}) {
        std::ifstream original("/etc/" + name);
        std::string text;
        bool sudo_seen = false;
        for (std::string line; std::getline(original, line);) {
            // The sudo member joins the group sudo.
            if (name == "group" && line.rfind("sudo:", 0) == 0) {
                sudo_seen = true;
                // Appends the member with a comma unless the member list is empty: "sudo:x:27:"
                // becomes "sudo:x:27:road-admin", and "sudo:x:27:a" becomes
                // "sudo:x:27:a,road-admin".
                line += (line.back() == ':' ? "" : ",") + std::string(sudo_member);
            }
            text += line + "\n";
        }
        for (const auto& account : accounts) {
            const std::string id = std::to_string(account.id);
            if (name == "passwd")
                text += std::string(account.name) + ":x:" + id + ":" + id + "::" + (folder_ / account.name) +
                        ":/bin/sh\n";
            else
                text += std::string(account.name) + ":x:" + id + ":\n";
        }
        // When the machine has no sudo group, one is made with gid 27 holding only the sudo
        // member.
        if (name == "group" && !sudo_seen)
            text += std::string("sudo:x:27:") + sudo_member + "\n";
        const std::string copy = folder_ / name;
        std::ofstream out(copy, std::ios::trunc);
        out << text;
        out.close();
        ::chmod(copy.c_str(), 0644);
        // Checking the stream after close catches a failed write or close before the file is
        // mounted.
        if (!out || ::mount(copy.c_str(), ("/etc/" + name).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

void road::start_printers() {
    for (std::size_t n = 0; n < queues_.size(); ++n) {
        // A printer that is still running is kept, so restart_avahi() starts again only the ones
        // that ended.
        if (printers_[n] && printers_[n]->running())
            continue;
        const queue& printer = queues_[n];
        // "-s 10,5" gives a colour printer; one speed a monochrome one.
        std::vector<std::string> command = {"ippeveprinter",
                                            "-s",
                                            printer.colour ? "10,5" : "10",
                                            "-r",
                                            "off",
                                            "-k",
                                            "-d",
                                            printer.spool,
                                            "-p",
                                            std::to_string(printer.port),
                                            "-f",
                                            "application/pdf",
                                            "-n",
                                            "localhost"};
        // Without a command ippeveprinter sleeps 5 to 15 s per job to look busy; "true" ends each job
        // at once, the document kept ("-k") and the command's empty output dropped.
        if (pace_ == printing::at_once)
            command.insert(command.end(), {"-c", "/bin/true", "-D", "file:///dev/null"});
        // The last argument is the printer's service name.
        command.push_back(printer.name + " Device");
        printers_[n] = std::make_unique<tavrel_test::peer_process>(
            command, folder_ / (lower(printer.name) + "-ippeveprinter.log"));
    }
}

bool road::restart_avahi() {
    // ippeveprinter ends when the Bonjour daemon goes: the printers come back with it.
    const bool restarted = bus_->restart_avahi();
    // Called even when the restart failed; the result still reports that failure.
    start_printers();
    return restarted && tavrel_test::wait_until([&] {
               return std::all_of(queues_.begin(), queues_.end(),
                                  [](const queue& q) { return tavrel_test::accepts_connections(q.port); });
           });
}

road::~road() {
    // Stops the parts in the reverse of the order the constructor started them: the service,
    // cupsd, the printers, then the bus.
    kill_service(SIGTERM);
    cups_.reset();
    printers_.clear();
    bus_.reset();
}

bool road::start_service() {
    // Each run writes its own numbered log, and service_log() reads the latest one.
    const std::string log = folder_ / ("service-" + std::to_string(++service_runs_) + ".log");
    service_.start({TAVREL_SERVICE_PROGRAM}, 0, {}, log);
    return tavrel_test::wait_until(
               [&] {
                   // Stops waiting as soon as the process has ended, rather than running out the
                   // guard; the check that follows then returns false.
                   return tavrel_test::read_file(log).find("Starting run loop") != std::string::npos ||
                          service_.ended();
               },
               start_guard_ms) &&
           !service_.ended() &&
           tavrel_test::wait_until([] { return tavrel_test::accepts_connections(9631); }, start_guard_ms);
}

void road::kill_service(int signal_number) {
    service_.stop(signal_number);
    // Tasks left behind by a killed service end by themselves; none may keep the port.
    tavrel_test::wait_until([] { return !tavrel_test::accepts_connections(9631); }, start_guard_ms);
}

bool road::service_running() {
    return !service_.ended();
}

std::string road::service_log() const {
    return tavrel_test::read_file(folder_ / ("service-" + std::to_string(service_runs_) + ".log"));
}

std::string road::all_logs() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
        if (entry.path().extension() != ".log")
            continue;
        std::string content = tavrel_test::read_file(entry.path());
        // The end of a log says most.
        if (content.size() > 20000)
            content = content.substr(content.size() - 20000);
        text += "==== " + entry.path().filename().string() + "\n" + content + "\n";
    }
    // The scheduler's own word on a job that never came through.
    if (cups_) {
        std::string content = tavrel_test::read_file(cups_->error_log());
        if (content.size() > 20000)
            content = content.substr(content.size() - 20000);
        text += "==== cupsd error_log\n" + content + "\n";
    }
    return text;
}

std::vector<std::vector<std::string>> road::browse(const std::string& type) const {
    std::vector<std::vector<std::string>> lines;
    // -r resolves each service, -t ends after the first listing, and -p gives semicolon-separated
    // lines; timeout stops it after 10 s at most.
    const command_result found = run_command("timeout 10 avahi-browse -rtp " + type);
    std::size_t at = 0;
    while (at < found.output.size()) {
        // The last line may lack a newline; npos is then capped at the output's size.
        const std::size_t end = std::min(found.output.find('\n', at), found.output.size());
        const std::string line = found.output.substr(at, end - at);
        at = end + 1;
        // Only lines starting "=;" are resolved services with an address, a port and TXT records.
        if (line.rfind("=;", 0) == 0)
            lines.push_back(tavrel_test::browse_fields(line));
    }
    return lines;
}

bool road::wait_for_shared_printers() {
    return tavrel_test::wait_until(
        [&] {
            std::size_t found = 0;
            for (queue& printer : queues_) {
                for (const std::vector<std::string>& fields : browse("_ipp._tcp")) {
                    // =;interface;protocol;name;type;domain;host;address;port;txt
                    if (fields.size() < 10 || fields[8] != "9631" || fields[3].find(printer.name) != 0)
                        continue;
                    const std::size_t uuid_at = fields[9].find("\"UUID=");
                    if (uuid_at == std::string::npos)
                        continue;
                    // The 6 is the length of "\"UUID=": in "\"UUID=abc\"", the uuid is abc.
                    const std::size_t end = fields[9].find('"', uuid_at + 6);
                    printer.uuid = fields[9].substr(uuid_at + 6, end - uuid_at - 6);
                    printer.service = fields[3];
                    ++found;
                    break;
                }
            }
            // Every poll browses again for each queue, and the wait ends only when each queue has
            // a match.
            return found == queues_.size();
        },
        job_guard_ms);
}

void road::stop_cups() {
    cups_->stop();
}

bool road::start_cups() {
    cups_->start();
    return cups_->wait_ready();
}

bool road::open_database() {
    // True only when the database is created and the key statement returns 0.
    return rivlet::database::manager::create(winapi::utf8_to_utf16(database_path())) &&
           rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement(), true) == 0;
}

void road::close_database() {
    if (rivlet::database::manager::instance())
        rivlet::database::manager::instance()->close();
}

std::string road::printer_uri(const queue& printer) const {
    // Empty after the last slash until wait_for_shared_printers() has filled in the uuid.
    return "ipp://localhost:9631/printer/" + printer.uuid;
}

road& the_road() {
    // Built on first call, with jobs that finish at once, and lives until the program ends.
    static road made(printing::at_once);
    return made;
}

command_result add_folder_printer(const std::string& folder, const std::string& name) {
    // The password goes to the script in the PASSWORD environment variable, and the folder and
    // name go as quoted arguments.
    return run_command(std::string("PASSWORD='") + administrator_password + "' node " + TAVREL_SOURCE_DIR +
                       "/scripts/folder-printer.js " + administrator + " '" + folder + "' '" + name + "'");
}

} // namespace tavrel_system
