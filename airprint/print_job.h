// Print-Job and Validate-Job: a checked request becomes a stored job that the service's print task
// prints, answered once the task has reported; Validate-Job answers the same checks at once, or for
// a secure printer after a preflight run of the print task as the job's user.
#pragma once

#include "printer.h"
#include "request.h"

#include "RUDaziziz.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace airprint {

// How the job operations wait for the service's print task. The documents, job files and print tasks
// themselves come from the request's host.
struct job_daemon {
    // How long a Print-Job answer waits for the print task's first report; then it carries the state
    // the job has stored. The task reports only after rendering and the spooler's first change.
    static std::uint32_t first_report_timeout_ms;
};

// The bounds of "copies" a job may ask for.
constexpr int min_copies = 1;
constexpr int max_copies = 9999;
// The longest owner name a job keeps: IPP's bound of a name value, in bytes.
constexpr std::size_t max_user_name = 255;
// The default of job_daemon::first_report_timeout_ms.
constexpr std::uint32_t default_first_report_timeout_ms = 5000;

// The document format a file starts like (PDF, JPEG, PNG, URF); empty when none. Line ends before
// "%PDF" are passed over.
std::string sniff_document_format(const std::string& path);

// Who a request's job belongs to, as job-originating-user-name and "my-jobs" tell it: the user of its
// credentials, else the requesting-user-name it states (empty when it states none). Only the
// credentials' user ever runs the job's print task.
std::string job_owner(const request& incoming);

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
