// The print task: routing by destination (folder, default program, named program, spooler printer),
// printing through the device context with the job's options, polling the spooler job until it ends,
// and reporting each state; the cancel task.
#include "print_file_win32.h"

#include "app.h"
#include "print_file_image.h"
#include "print_file_pdf.h"

#include "Rivlet/RVError.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/modules.h"
#include "winapi/shell.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using rivlet::smart_ref;

namespace tavrel {

namespace {

// How often a spooler job is looked at while it is under way: often for as long as a typical job takes
// (1.6 s; most jobs end within a second or two, and a client waits for that end), then less often the
// longer it takes, up to the steady period. The end of a job is seen half an interval late on average,
// and a client that asks for it on its own steps misses it by a whole step when it is told a moment too
// late; one look is one small request to the local spooler, for the job's state and name alone.
constexpr std::uint64_t first_job_poll_ms = 10;
constexpr std::uint64_t typical_job_ms = 1600;
constexpr std::uint64_t later_job_poll_ms = 50;
constexpr std::uint64_t job_poll_interval_ms = 1000;
constexpr std::uint64_t job_poll_growth_divisor = 32;
// How often the state is told again while it does not change, when the service does not say: it ends a
// task that keeps silent for four times as long.
constexpr std::uint64_t default_report_interval_ms = 150000;
constexpr const char* report_interval_variable = "TAVREL_REPORT_INTERVAL_MS";
const char* const job_tag_scheme = "quillmark://";

app::options& options() {
    return app::instance()->settings;
}

const print_file::continuation nothing_more = [] {};

// A job the service waits for, in a format no task prints: the service hears that it failed.
class print_file_unsupported : public print_file {
protected:
    void folder(report_function report) override { report(aborted, 0, nothing_more); }
    void open_default(report_function report) override { report(aborted, 0, nothing_more); }
    void open_with(report_function report) override { report(aborted, 0, nothing_more); }
    void print(report_function report) override { report(aborted, 0, nothing_more); }
};

// Loads a module that the route needs now (a folder or program route needs none); false, logged with
// the module and why, when it cannot be loaded.
bool load(winapi::module which) {
    std::string why;
    if (winapi::load_module(which, why))
        return true;
    RV_LOG(rivlet::log::error, "%s", why.c_str());
    return false;
}

// A program given as "--dest" is an absolute path of an existing file; anything else names a printer,
// also a queue that happens to share its name with a file of the current folder.
bool names_program(const std::string& destination) {
    struct stat entry {};
    return !destination.empty() && destination[0] == '/' && ::stat(destination.c_str(), &entry) == 0 &&
           !S_ISDIR(entry.st_mode);
}

} // namespace

smart_ref<task> print_file::create(const std::string& format) {
    if (format == "application/pdf")
        return print_file_pdf::create();
    if (format == "image/jpeg" || format == "image/png")
        return print_file_image::create();
    RV_LOG(rivlet::log::error, "unsupported format '%s'", format.c_str());
    if (app::instance() != nullptr && options().id != 0)
        return rivlet::make_ref<print_file_unsupported>();
    return nullptr;
}

void print_file::did_connect() {
    const smart_ref<print_file> self(this);
    const report_function report = [self](std::int32_t state, std::int32_t native_id, continuation next) {
        self->report(state, native_id, std::move(next));
    };
    const std::string& destination = options().destination;
    if (destination.empty())
        folder(report);
    else if (destination == " ")
        open_default(report);
    else if (names_program(destination))
        open_with(report);
    else
        print(report);
}

void print_file::report(std::int32_t state, std::int32_t native_id, continuation next) {
    const std::int64_t id = options().id;
    if (id == 0) {
        if (is_final_state(state))
            app::instance()->exit();
        next();
        return;
    }
    // Not held by the reply: the task goes when the process ends (app::exit), and its destructor removes
    // the job file.
    app::instance()->daemon()->print_file_update(id, state, native_id, [state, next](int status) {
        // A report that failed with the connection ("Lost connection", an internal error; the service
        // itself only refuses a report it is not entitled to): the service is gone, as when the
        // connection drops between reports.
        const smart_ref<task>& current = app::instance()->task();
        if (current && (status == rivlet::error::internal_error ||
                        (status != 0 && !app::instance()->daemon()->is_connected())))
            current->did_disconnect();
        if (status != 0 || is_final_state(state))
            app::instance()->exit();
        next();
    });
}

// Routes.

print_file_win32::~print_file_win32() {
    winapi::delete_dc(device_context);
    winapi::close_printer(printer_handle);
    const std::string& file = options().file_name;
    if (!options().keep_file && !file.empty() && ::unlink(file.c_str()) != 0)
        RV_LOG(rivlet::log::error, "DeleteFile('%s') failed: %d", file.c_str(), errno);
}

// What the task needs is the job file itself: the service's spool folder lets a job user reach the file
// it was handed but not list the folder. A preflight has no document yet, only the folder to reach.
bool print_file_win32::can_access_folder() {
    const std::string& file = options().file_name;
    if (options().preflight) {
        const std::size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : file.substr(0, slash);
        if (::access(folder.c_str(), X_OK) != 0) {
            RV_LOG(rivlet::log::info, "CreateFile() failed for folder '%s': %d", folder.c_str(), errno);
            return false;
        }
        return true;
    }
    const int handle = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) {
        RV_LOG(rivlet::log::info, "CreateFile() failed for '%s': %d", file.c_str(), errno);
        return false;
    }
    ::close(handle);
    return true;
}

// The service made the file in its folder with the folder owner's rights before this task started:
// nothing is left to do. Looked at from here, by a path the folder's owner may lead anywhere, the file
// would only tell him what this task's account (root's, or whoever sits at the desktop) may open.
void print_file_win32::folder(report_function report) {
    report(options().preflight && !can_access_folder() ? aborted : completed, 0, nothing_more);
}

void print_file_win32::open_default(report_function report) {
    open(false, report);
}

void print_file_win32::open_with(report_function report) {
    open(true, report);
}

void print_file_win32::open(bool with_program, const report_function& report) {
    if (!can_access_folder()) {
        report(aborted, 0, nothing_more);
        return;
    }
    if (options().preflight) {
        report(completed, 0, nothing_more);
        return;
    }
    // The service hears first, and may say that the job was canceled meanwhile: nothing opens then (its
    // refusal ends the task).
    report(processing, 0, [with_program, report] {
        const std::string& file = options().file_name;
        const int result =
            with_program ? winapi::shell_open_with(options().destination, file) : winapi::shell_open(file);
        if (result <= 32)
            RV_LOG(rivlet::log::error, "ShellExecute() failed for '%s': %d", file.c_str(), result);
        report(result > 32 ? completed : aborted, 0, nothing_more);
    });
}

void print_file_win32::print(report_function report) {
    const app::options& settings = options();
    report_interval = report_interval_ms(std::getenv(report_interval_variable));
    const auto fail = [&report] {
        RV_LOG(rivlet::log::debug, "%s", "");
        report(aborted, 0, nothing_more);
    };
    RV_LOG(rivlet::log::debug, "preflight = %d, username = %s", settings.preflight,
           rivlet::platform::user_name().c_str());
    // The drawing parts take longest to make ready: they do so beside the printer's first questions.
    if (!settings.preflight)
        winapi::preload_module(winapi::module::drawing);
    if (!load(winapi::module::spooler))
        return fail();
    winapi::error_code error = winapi::open_printer(settings.destination, printer_handle);
    if (error != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "OpenPrinter(%s) failed: %d", settings.destination.c_str(), error);
        printer_handle = nullptr;
        return fail();
    }
    if (settings.preflight) {
        RV_LOG(rivlet::log::debug, "%s", "");
        report(completed, 0, nothing_more);
        return;
    }
    if (!load(winapi::module::drawing))
        return fail();
    if (!setup()) {
        RV_LOG(rivlet::log::error, "setup() failed");
        return fail();
    }
    // The service hears before anything reaches the spooler, and may say that the job was canceled
    // meanwhile: nothing is printed then (its refusal ends the task).
    const smart_ref<print_file_win32> self(this);
    report(processing, 0, [self, report] { self->spool(report); });
}

void print_file_win32::spool(const report_function& report) {
    const app::options& settings = options();
    const auto fail = [&report] {
        RV_LOG(rivlet::log::debug, "%s", "");
        report(aborted, 0, nothing_more);
    };
    winapi::error_code error = winapi::ERROR_SUCCESS;
    device_context = winapi::create_dc(settings.destination, error);
    if (device_context == nullptr) {
        RV_LOG(rivlet::log::error, "Unable to create DC: %d", error);
        return fail();
    }
    const int size = winapi::document_properties(printer_handle, nullptr, nullptr, 0);
    if (size <= 0) {
        RV_LOG(rivlet::log::error, "DocumentProperties() failed: %d", size);
        return fail();
    }
    winapi::devmode mode;
    int result = winapi::document_properties(printer_handle, &mode, nullptr, winapi::DM_OUT_BUFFER);
    if (result != winapi::IDOK) {
        RV_LOG(rivlet::log::error, "DocumentProperties failed: %d", result);
        return fail();
    }
    mode.dmOrientation = settings.orientation == 4 || settings.orientation == 5 ? winapi::DMORIENT_LANDSCAPE
                                                                                : winapi::DMORIENT_PORTRAIT;
    if (settings.duplex != 0) {
        mode.dmFields |= winapi::DM_DUPLEX;
        mode.dmDuplex = settings.duplex == 1   ? winapi::DMDUP_VERTICAL
                        : settings.duplex == 2 ? winapi::DMDUP_HORIZONTAL
                                               : winapi::DMDUP_SIMPLEX;
    }
    if (settings.copies > 1) {
        mode.dmFields |= winapi::DM_COPIES;
        mode.dmCopies = static_cast<std::int16_t>(settings.copies > INT16_MAX ? INT16_MAX : settings.copies);
        repeat_count = 1;
    } else {
        repeat_count = settings.copies;
    }
    mode.dmFields |= winapi::DM_COLOR;
    mode.dmColor = settings.bits_per_pixel == 24 ? winapi::DMCOLOR_COLOR : winapi::DMCOLOR_MONOCHROME;
    if (settings.media_tag != 0) {
        mode.dmFields |= winapi::DM_PAPERSIZE;
        mode.dmPaperSize = static_cast<std::int16_t>(settings.media_tag);
    }
    result = winapi::document_properties(printer_handle, &mode, &mode,
                                         winapi::DM_IN_BUFFER | winapi::DM_OUT_BUFFER);
    if (result != winapi::IDOK) {
        RV_LOG(rivlet::log::error, "DocumentProperties failed: %d", result);
        return fail();
    }
    if (!winapi::reset_dc(device_context, mode)) {
        RV_LOG(rivlet::log::error, "ResetDC failed: %d\n", 0);
        return fail();
    }
    const int job_id = winapi::start_doc(device_context, settings.name);
    if (job_id <= 0) {
        RV_LOG(rivlet::log::error, "StartDoc failed: %d", job_id);
        return fail();
    }
    if (settings.set_device_info)
        set_device_info(job_id);
    if (!render()) {
        RV_LOG(rivlet::log::error, "render() failed");
        return fail();
    }
    if (winapi::end_doc(device_context) <= 0) {
        RV_LOG(rivlet::log::error, "EndDoc() failed: %d", 0);
        return fail();
    }
    // Told at once, the service can delete the spooler job while it still waits in the queue (a client's
    // cancel); the polling then reports only changes, and the same state again now and then.
    followed_job = job_id;
    followed_since = now_ms();
    reported_at = followed_since;
    const smart_ref<print_file_win32> self(this);
    report(processing, job_id, [self, job_id, report] { self->check_job(processing, job_id, report); });
}

void print_file_win32::did_disconnect() {
    if (followed_job == 0 || options().id == 0)
        return;
    RV_LOG(rivlet::log::info, "deleting spooler job %d: the service is gone", followed_job);
    const winapi::error_code error = winapi::set_job(printer_handle, static_cast<std::uint32_t>(followed_job),
                                                     0, nullptr, winapi::JOB_CONTROL_DELETE);
    if (error != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "Unable to delete job %d: error %d", followed_job, error);
    followed_job = 0;
}

// The task runs as the job's own user already: the owner tags its own job, through the printer handle
// the job was printed with (opening the printer again costs the spooler a look-up while the job waits).
void print_file_win32::set_device_info(std::int32_t job_id) {
    const std::string user = rivlet::platform::user_name();
    winapi::job_info job;
    winapi::error_code error = winapi::get_job(printer_handle, static_cast<std::uint32_t>(job_id), job);
    if (error != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "GetJob() failed: %d", error);
        return;
    }
    job.parameters = std::string(job_tag_scheme) + user + "@" + options().source;
    error = winapi::set_job(printer_handle, static_cast<std::uint32_t>(job_id), 2, &job, 0);
    if (error != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "SetJob() failed: %d", error);
}

// A job waiting in the queue (no bit) says nothing new; a held job is pending-held and a deleted one
// canceled, neither of them completed.
std::int32_t print_file_win32::state_for_status(std::uint32_t status, std::int32_t previous) {
    struct rule {
        std::uint32_t bits;
        std::int32_t state;
    };
    static const rule rules[] = {
        {winapi::JOB_STATUS_PRINTED, completed},
        {winapi::JOB_STATUS_DELETED, canceled},
        {winapi::JOB_STATUS_ERROR, aborted},
        {winapi::JOB_STATUS_PAUSED, pending_held},
        {winapi::JOB_STATUS_PRINTING | winapi::JOB_STATUS_RESTART, processing},
        {winapi::JOB_STATUS_OFFLINE | winapi::JOB_STATUS_PAPEROUT, pending_held},
        {winapi::JOB_STATUS_BLOCKED_DEVQ, processing_stopped},
    };
    for (const rule& each : rules)
        if ((status & each.bits) != 0)
            return each.state;
    return previous;
}

std::uint64_t print_file_win32::next_poll_ms(std::uint64_t followed_ms, bool failed) {
    // A spooler that failed to answer may be restarting or away: it is asked again at the steady spacing
    // for as long as it takes.
    if (failed)
        return job_poll_interval_ms;
    if (followed_ms < typical_job_ms)
        return first_job_poll_ms;
    return std::clamp(followed_ms / job_poll_growth_divisor, later_job_poll_ms, job_poll_interval_ms);
}

std::uint64_t print_file_win32::now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t print_file_win32::report_interval_ms(const char* given) {
    if (given == nullptr || *given < '0' || *given > '9')
        return default_report_interval_ms;
    errno = 0;
    char* end = nullptr;
    const unsigned long long interval = std::strtoull(given, &end, 10);
    return errno == 0 && *end == '\0' && interval > 0 ? interval : default_report_interval_ms;
}

void print_file_win32::check_job(std::int32_t previous_state, std::int32_t job_id, report_function report) {
    const smart_ref<print_file_win32> self(this);
    const std::uint64_t now = now_ms();
    const std::uint64_t interval =
        next_poll_ms(now > followed_since ? now - followed_since : 0, failed_polls > 0);
    rivlet::runloop::instance()->dispatch_after(interval, [self, previous_state, job_id, report](void*) {
        winapi::job_info job;
        const winapi::error_code error =
            winapi::get_job(self->printer_handle, static_cast<std::uint32_t>(job_id), job, 1);
        std::int32_t state = previous_state;
        if (error == winapi::ERROR_INVALID_PARAMETER) {
            RV_LOG(rivlet::log::debug, "job(%d) is done", job_id);
            state = completed;
        } else if (error != winapi::ERROR_SUCCESS) {
            // A spooler that restarts keeps its jobs, and one that is away may print the job once it is
            // back: the job stays as it was last seen until the spooler answers, and the task says
            // nothing meanwhile, so that the service can look for itself.
            if (self->failed_polls++ == 0)
                RV_LOG(rivlet::log::error, "GetJob(%d) failed: %d", job_id, error);
            else
                RV_LOG(rivlet::log::debug, "GetJob(%d) failed: %d", job_id, error);
            self->check_job(previous_state, job_id, report);
            return;
        } else {
            if (self->failed_polls > 0)
                RV_LOG(rivlet::log::info, "job(%d): the spooler answers again after %d failed looks", job_id,
                       self->failed_polls);
            self->failed_polls = 0;
            RV_LOG(rivlet::log::debug, "job(%d) state: %u", job_id, job.status);
            state = state_for_status(job.status, previous_state);
        }
        // Unchanged: told again once the service has heard nothing for a while, that it ends no task
        // that still follows its job.
        const std::uint64_t now = now_ms();
        if (state == previous_state && now - self->reported_at < self->report_interval) {
            self->check_job(previous_state, job_id, report);
            return;
        }
        self->reported_at = now;
        if (is_final_state(state))
            self->followed_job = 0;
        report(state, job_id, [self, state, job_id, report] { self->check_job(state, job_id, report); });
    });
}

// The cancel task.

smart_ref<task> cancel_job_win32::create() {
    return rivlet::make_ref<cancel_job_win32>();
}

void cancel_job_win32::did_connect() {
    const app::options& settings = options();
    RV_LOG(rivlet::log::debug, "native id = %d", settings.native_job_id);
    if (settings.native_job_id != 0) {
        RV_LOG(rivlet::log::debug, "opening printer '%s'", settings.destination.c_str());
        winapi::printer* handle = nullptr;
        winapi::error_code error = winapi::ERROR_MOD_NOT_FOUND;
        if (load(winapi::module::spooler))
            error = winapi::open_printer(settings.destination, handle);
        if (error != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::error, "Unable to open printer '%s': error %d", settings.destination.c_str(),
                   error);
        } else {
            error = winapi::set_job(handle, static_cast<std::uint32_t>(settings.native_job_id), 0, nullptr,
                                    winapi::JOB_CONTROL_DELETE);
            if (error != winapi::ERROR_SUCCESS)
                RV_LOG(rivlet::log::error, "Unable to delete job for printer '%s': error %d",
                       settings.destination.c_str(), error);
            winapi::close_printer(handle);
        }
    }
    app::instance()->exit();
}

} // namespace tavrel
