// Print-Job and Validate-Job: a checked request becomes a stored job that the service's print task
// prints, answered once the task has reported; Validate-Job answers the same checks at once, or for
// a secure printer after a preflight run of the print task as the job's user.
#pragma once

#include "printer.h"
#include "request.h"

#include "RUDaziziz.h"

#include <cstdint>
#include <functional>
#include <string>

namespace airprint {

// What the operations need of the service daemon. The service process sets these (the daemon lives
// there); without them every job is refused as an internal error.
struct job_daemon {
    using state_completion = std::function<void(int state, int native_job_id)>;
    // Moves the spooled document into the job's file (never replacing a file) and stores its path.
    using make_job_filename_function = std::function<bool(
        const rivlet::smart_ref<tavrel::printer>& printer, const rivlet::smart_ref<tavrel::printer::job>& job,
        const std::string& source_path, const std::string& extension)>;
    // Starts the print task of a saved job; completion runs on the run-loop thread for every state the
    // task reports (aborted when it fails), and is released when the task has ended.
    using print_file_function = std::function<void(const rivlet::smart_ref<tavrel::printer>& printer,
                                                   const rivlet::smart_ref<tavrel::printer::job>& job,
                                                   bool preflight, state_completion completion)>;

    static make_job_filename_function make_job_filename;
    static print_file_function print_file;
    // A client canceled the job (its row is saved canceled): what its print task handed to the spooler
    // is deleted there.
    static std::function<void(std::int64_t job_oid)> cancel_print;
    // A new, empty, private file in the spool folder; empty text when none can be made.
    static std::function<std::string()> temp_file_name;
    // How long a Print-Job answer waits for the print task's first report; then it carries the state
    // the job has stored. The task reports only after rendering and the spooler's first change.
    static std::uint32_t first_report_timeout_ms;
};

// The bounds of "copies" a job may ask for.
constexpr int min_copies = 1;
constexpr int max_copies = 9999;
// The default of job_daemon::first_report_timeout_ms.
constexpr std::uint32_t default_first_report_timeout_ms = 5000;

// The document format a file starts like (PDF, JPEG, PNG, URF); empty when none. Line ends before
// "%PDF" are passed over.
std::string sniff_document_format(const std::string& path);

// The file extension the daemon gives a job's document of this format.
const char* job_file_extension(const std::string& format);

// Print-Job on target for a request that passed the operation checks.
void print_job(const rivlet::smart_ref<request>& incoming, const rivlet::smart_ref<printer>& target,
               const request::respond_function& respond);
// Validate-Job: the job checks of Print-Job, answered at once.
void validate_job(const rivlet::smart_ref<request>& incoming, const rivlet::smart_ref<printer>& target,
                  const request::respond_function& respond);
// Validate-Job on a secure printer with credentials: the job checks, then a preflight run of the print
// task as the credentials' user; successful-ok when it completes, HTTP 401 otherwise.
void validate_job_preflight(const rivlet::smart_ref<request>& incoming,
                            const rivlet::smart_ref<printer>& target,
                            const request::respond_function& respond);

} // namespace airprint
