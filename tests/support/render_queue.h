// A print queue for the rendering tests: cupsd's queue "q" sends each job to an ippeveprinter that
// keeps every document it receives and finishes jobs at once (a print command that does nothing, where
// its own simulated printing would take seconds). For a child process that enters namespaces of its own.
#pragma once

#include "support/cups_daemon.h"
#include "support/print_peers.h"
#include "support/temp_folder.h"

#include <cups/cups.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tavrel_test {

struct render_queue {
    temp_folder folder;
    std::unique_ptr<private_bus_and_avahi> bus;
    std::unique_ptr<peer_process> printer;
    std::unique_ptr<cups_daemon> cups;
    std::unique_ptr<cups_server_scope> scope;
    std::string spool = folder / "printer-spool";
    std::string output;

    // lpadmin_options: more options of the queue (a model, defaults).
    bool start(std::vector<std::string> lpadmin_options = {}) {
        if (!enter_own_namespaces())
            return false;
        bus = std::make_unique<private_bus_and_avahi>(folder.path());
        if (!bus->ready())
            return false;
        std::filesystem::create_directories(spool);
        const int port = free_loopback_port();
        printer = std::make_unique<peer_process>(
            std::vector<std::string>{"ippeveprinter", "-r", "off", "-k", "-c", "/bin/true", "-d", spool, "-p",
                                     std::to_string(port), "-f", "application/pdf", "-n", "localhost",
                                     "Test Printer"},
            folder / "ippeveprinter.log");
        if (!wait_until([&] { return accepts_connections(port); }))
            return false;
        cups = std::make_unique<cups_daemon>();
        if (!cups->wait_ready())
            return false;
        scope = std::make_unique<cups_server_scope>(cups->server());
        std::vector<std::string> lpadmin = {"lpadmin",
                                            "-h",
                                            cups->server(),
                                            "-p",
                                            "q",
                                            "-v",
                                            "ipp://localhost:" + std::to_string(port) + "/ipp/print",
                                            "-E"};
        lpadmin.insert(lpadmin.end(), lpadmin_options.begin(), lpadmin_options.end());
        return run_program(lpadmin) == 0;
    }

    // The document the printer kept last; empty when there is none.
    std::string last_document() const {
        std::string newest;
        std::filesystem::file_time_type newest_time;
        for (const auto& entry : std::filesystem::directory_iterator(spool))
            if (entry.path().extension() == ".pdf" &&
                (newest.empty() || entry.last_write_time() > newest_time)) {
                newest = entry.path();
                newest_time = entry.last_write_time();
            }
        return newest;
    }
    // An integer attribute of a job as the queue's cupsd keeps it (CUPS_SERVER names it); 0 when it
    // does not say.
    static int job_value(int job_id, const char* name, ipp_tag_t tag) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                         "/jobs/%d", job_id);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
        ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
        ipp_attribute_t* found = ippFindAttribute(response, name, tag);
        const int value = found != nullptr ? ippGetInteger(found, 0) : 0;
        ippDelete(response);
        return value;
    }
    void clear() {
        for (const auto& entry : std::filesystem::directory_iterator(spool))
            std::filesystem::remove_all(entry.path());
    }
};

} // namespace tavrel_test
