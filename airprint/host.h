// What the IPP server and its publishers need of the process that runs them: spool files, the document
// bound, the logon check, the hand-over of a job to its print task, its cancel, and the Bonjour
// service's state. The service implements it and hands it to the manager when the daemon starts.
#pragma once

#include "RUDaziziz.h"

#include "Rivlet/RVEndpoint.h"

#include <cstdint>
#include <functional>
#include <string>

namespace airprint {

class host {
public:
    // Called for every state a print task reports.
    using state_completion = std::function<void(int state, int native_job_id)>;

    virtual ~host() = default;

    // A new, empty, private file in the spool folder; empty text when none can be made.
    virtual std::string temp_file_name() = 0;
    // The most document bytes one request may carry.
    virtual std::uint64_t document_limit() = 0;
    // Checks user and password, sent by peer, as the logon of the account a job's task would run as,
    // off the run loop; passed runs later on the run-loop thread (never inside this call) with the
    // outcome.
    virtual void check_logon(const std::string& user, const std::string& password,
                             const rivlet::smart_ref<rivlet::endpoint>& peer,
                             std::function<void(bool passed)> passed) = 0;
    // Moves the spooled document into the job's file (never replacing a file) and stores its path.
    virtual bool make_job_filename(const rivlet::smart_ref<tavrel::printer>& printer,
                                   const rivlet::smart_ref<tavrel::printer::job>& job,
                                   const std::string& source_path, const std::string& extension) = 0;
    // Why the last make_job_filename failed, as the status message for the client.
    virtual std::string job_file_failure() { return "unable to rename job file"; }
    // After a make_job_filename that failed because the host's storage is busy: true, and ready runs
    // later on the run-loop thread with true once the job may be tried again, or false when the
    // storage stayed busy too long. False, and nothing runs, after any other failure.
    virtual bool wait_for_storage(std::function<void(bool ready)> ready) {
        (void)ready;
        return false;
    }
    // Starts the print task of a saved job; completion runs on the run-loop thread for every state the
    // task reports (aborted when it fails), and is released when the task has ended.
    virtual void print_file(const rivlet::smart_ref<tavrel::printer>& printer,
                            const rivlet::smart_ref<tavrel::printer::job>& job, bool preflight,
                            state_completion completion) = 0;
    // A client canceled the job (its row is saved canceled): what its print task handed to the spooler
    // is deleted there.
    virtual void cancel_print(std::int64_t job_oid) = 0;
    // Calls subscriber with whether the computer's Bonjour service runs, now and after every change;
    // returns the function that ends the watch.
    virtual std::function<void()> watch_bonjour(std::function<void(bool running)> subscriber) = 0;
};

} // namespace airprint
