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

// What became of the move of a spooled document into its job's file.
enum class job_file_result {
    made,          // the file is there, and the job's row naming it is stored
    failed,        // the message says why, in words for the client
    storage_busy,  // the storage cannot take the job now (another program held the database for as long
                   // as a request waits, or its disk is full, as the message says): try again
    folder_silent, // the printer's folder did not answer within its limit
};
struct job_file_outcome {
    job_file_result result = job_file_result::failed;
    std::string message;
};
using job_file_completion = std::function<void(const job_file_outcome& outcome)>;

// What a client hears when its job cannot be stored for want of room on the service's disk: told busy,
// as clients try a busy printer again, where an internal error is reported as the printer's fault.
constexpr const char* storage_full_message = "the service's storage is full";
// What a client hears when another program held the database for as long as a request waits.
constexpr const char* storage_busy_message = "the service's storage is busy";
// What a client hears when the disk of the service's storage refuses a write (an I/O error, a read-only
// disk): no wait helps, and nothing of the request was done.
constexpr const char* storage_failing_message =
    "the service's storage cannot be written: the disk that holds it reports an error";

// What became of a cancel: the job ended as asked (its document never prints from now on); it had
// ended before (job_state says how) or its document went where no cancel reaches it (a program has it,
// the spooler printed it) and it keeps its own end; the storage could not take the end now (another
// program holds it, or its disk is full, as storage_full_message says), or the spooler did not tell
// in time what became of the document: nothing changed, try again; or the storage's disk refused the end
// (storage_failing_message), or it could not be stored at all.
enum class cancel_result {
    canceled,
    too_late,
    storage_busy,
    storage_full,
    not_confirmed,
    storage_failing,
    failed
};
using cancel_completion = std::function<void(cancel_result result, int job_state)>;

// What became of a logon check: the credentials passed, were refused, or were not checked at all
// because too many checks were under way (a busy answer, never a refusal: the password may be right).
enum class logon_result { passed, refused, busy };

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
    // off the run loop; done runs later on the run-loop thread (never inside this call) with the
    // outcome.
    virtual void check_logon(const std::string& user, const std::string& password,
                             const rivlet::smart_ref<rivlet::endpoint>& peer,
                             std::function<void(logon_result result)> done) = 0;
    // Moves the spooled document into the job's file (never replacing a file) and stores the job's row
    // naming it; file work in the printer's folder runs off the run loop. done runs once, on the
    // run-loop thread, never inside this call. On anything but made, nothing of the job is left and
    // the spooled document stays where it was.
    virtual void make_job_filename(const rivlet::smart_ref<tavrel::printer>& printer,
                                   const rivlet::smart_ref<tavrel::printer::job>& job,
                                   const std::string& source_path, const std::string& extension,
                                   job_file_completion done) = 0;
    // The job's file was made, but the job does not go on (its row could not be stored): the file goes,
    // from where it was made, off the run loop.
    virtual void discard_job_file(const rivlet::smart_ref<tavrel::printer::job>& job) = 0;
    // Starts the print task of a saved job; completion runs on the run-loop thread for every state the
    // task reports (aborted when it fails), and is released when the task has ended.
    virtual void print_file(const rivlet::smart_ref<tavrel::printer>& printer,
                            const rivlet::smart_ref<tavrel::printer::job>& job, bool preflight,
                            state_completion completion) = 0;
    // Ends a job that has not ended with end_state (canceled or aborted), as a client asked; done runs
    // once on the run-loop thread, inside this call when it can tell at once.
    virtual void cancel_job(std::int64_t job_oid, std::int32_t end_state, cancel_completion done) = 0;
    // Why the service ended a job aborted, in words for its client, when it knows better than that the
    // print job failed (nobody at the desktop to open it, say); empty otherwise.
    virtual std::string why_aborted(std::int64_t /*job_oid*/) { return std::string(); }
    // Calls subscriber with whether the computer's Bonjour service runs, now and after every change;
    // returns the function that ends the watch.
    virtual std::function<void()> watch_bonjour(std::function<void(bool running)> subscriber) = 0;
};

} // namespace airprint
