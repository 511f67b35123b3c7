// The print task and the cancel task: a job file delivered to a folder, to a program, or to a spooler
// printer (drawn by a renderer and followed in the spooler until it ends), with every state reported
// to the service; and the deletion of a spooler job.
#pragma once

#include "task.h"

#include "winapi/printer_dc.h"
#include "winapi/spooler.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tavrel {

class print_file : public task {
public:
    using continuation = std::function<void()>;
    using report_function =
        std::function<void(std::int32_t state, std::int32_t native_id, continuation next)>;

    // The print task for the document format of the command line: null (logged) for a format no task
    // prints, unless the service waits for the job ("--id"), which then hears of the failure.
    static rivlet::smart_ref<task> create(const std::string& format);

    void did_connect() override;
    // Hands the state to the service (with "--id") and ends the process on a final state or a refused
    // report; otherwise next runs.
    void report(std::int32_t state, std::int32_t native_id, continuation next);

protected:
    virtual void folder(report_function report) = 0;
    virtual void open_default(report_function report) = 0;
    virtual void open_with(report_function report) = 0;
    virtual void print(report_function report) = 0;
};

class print_file_win32 : public print_file {
public:
    ~print_file_win32() override;

    // A spooler job followed for the service is deleted: nobody hears of its end any more, and the
    // service, once back, marks the job aborted.
    void did_disconnect() override;

    bool can_access_folder();
    void set_device_info(std::int32_t job_id);
    void check_job(std::int32_t previous_state, std::int32_t job_id, report_function report);
    // The job state a spooler Status gives, or previous when it says nothing new.
    static std::int32_t state_for_status(std::uint32_t status, std::int32_t previous);
    // The wait before the next look at a spooler job followed for followed_ms, whose last look failed or
    // not: short at first, growing with the time followed, never past the steady period.
    static std::uint64_t next_poll_ms(std::uint64_t followed_ms, bool failed);
    // How long the job's state may go untold while it does not change: the milliseconds the service
    // gives (the environment's text, or null), or the default when it gives none that fits.
    static std::uint64_t report_interval_ms(const char* given);

protected:
    void folder(report_function report) override;
    void open_default(report_function report) override;
    void open_with(report_function report) override;
    void print(report_function report) override;

    // Loads the document; false when it cannot be read.
    virtual bool setup() = 0;
    // Draws the whole document repeat_count times on the device context, each copy with its pages.
    virtual bool render() = 0;

    winapi::printer* printer_handle = nullptr;
    winapi::device_context* device_context = nullptr;
    std::int32_t repeat_count = 1;
    // The spooler job followed until its final state is reported; 0 when none.
    std::int32_t followed_job = 0;

private:
    void open(bool with_program, const report_function& report);
    // The rest of print once the service has let the document go to the spooler.
    void spool(const report_function& report);

    static std::uint64_t now_ms();

    // Polls in a row that found no answer from the spooler.
    int failed_polls = 0;
    // When the followed job was submitted, and when its state was last told, on the monotonic clock.
    std::uint64_t followed_since = 0;
    std::uint64_t reported_at = 0;
    // The service's report interval, read once when printing starts.
    std::uint64_t report_interval = 0;
};

class cancel_job_win32 : public task {
public:
    static rivlet::smart_ref<task> create();
    void did_connect() override;
};

} // namespace tavrel
