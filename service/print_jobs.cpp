// Print jobs in the daemon: the print task's options, the completion that takes the states the task
// reports, the end of the task, cancels, and the start's settling of an earlier run's jobs. The job's
// file itself is job_files.cpp's.
#include "api.h"
#include "configuration.h"
#include "daemon.h"
#include "folder_files.h"
#include "folder_helper.h"
#include "job_files.h"
#include "job_queries.h"
#include "logon_checks.h"
#include "spooler_looks.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/files.h"
#include "winapi/spooler.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using rivlet::smart_ref;
using namespace tavrel::job_files;

namespace {

// A job file held open (from the start of its task, or while it is moved): while it is held its identity
// cannot pass to another file, so the end of the task removes the file only when the name still shows
// it, and a moved document is handed over whatever its name shows by then.
struct held_file {
    int descriptor = -1;
    int open_error = 0; // errno of a failed open
    explicit held_file(const std::string& path, int mode = O_PATH)
        : descriptor(path.empty() ? -1 : ::open(path.c_str(), mode | O_NOFOLLOW | O_CLOEXEC)),
          open_error(descriptor < 0 ? errno : 0) {}
    ~held_file() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;

    // Removes path when it is still the file that was held; whether it did.
    bool remove_if_same(const std::string& path) const {
        struct stat held {};
        struct stat named {};
        if (descriptor < 0 || ::fstat(descriptor, &held) != 0 || ::lstat(path.c_str(), &named) != 0)
            return false;
        return held.st_dev == named.st_dev && held.st_ino == named.st_ino && ::unlink(path.c_str()) == 0;
    }
};

// What one run of a job's print task has done so far; shared by the copies the map makes of its entry.
struct print_run {
    bool preflight = false;
    bool cancel_sent = false;   // the cancel task for its spooler job was started
    bool ended = false;         // the service told the job's end itself: the task's reports count no more
    bool finished_told = false; // the finished job's line was logged
    bool end_told = false;      // the service stored and told the job's end itself
    // The entry's removal, when the task exits before the end the service works out is told.
    std::function<void()> forget_when_told;
    std::int32_t last_state = -1;
    std::int32_t last_native_id = 0;
    std::uint64_t reports = 0;       // none yet: the task has not reported
    std::int64_t last_report_at = 0; // run-loop clock
    // The task's limits: the wait for its first report, the silence after one.
    std::uint64_t first_report_ms = 0;
    std::uint64_t silence_ms = 0;
    std::uint64_t limit_generation = 0; // only the limit armed last counts
    // While the task keeps silent the service looks at its spooler job itself: one look at a time, and
    // the status it found last (-1: none yet, or the spooler did not answer).
    bool looking = false;
    std::int64_t looked_status = -1;
    bool spooler_away_told = false;
    daemon_impl::task_ender end_task;
    std::uintmax_t document_bytes = 0;
    // The job user the run's tasks run as, whose logon passed once for the job; null for none.
    smart_ref<user_token> account;
    // The task's first report before it hands its document anywhere was taken: from then on a program
    // may have the document, or the spooler may print it, so a cancel waits on what became of it.
    bool granted = false;
    // The job's file was handed to the account the task runs as.
    bool file_handed = false;
    // Cancels that wait for the spooler's word on the document (serials of cancel_waits_), and the end
    // they asked for (an administrator's may be aborted).
    std::vector<std::uint64_t> cancel_waits;
    std::int32_t cancel_state = tavrel::canceled;

    // What a waiting cancel hears of the job's end: done as it asked, or too late.
    airprint::cancel_result cancel_result_of(int stored_state) const {
        return stored_state == tavrel::canceled || stored_state == cancel_state
                   ? airprint::cancel_result::canceled
                   : airprint::cancel_result::too_late;
    }
};

const char* state_keyword(int state) {
    for (const tavrel::job_state_entry& entry : tavrel::job_states)
        if (entry.state == state)
            return entry.keyword;
    return "unknown";
}

// The job's end a spooler Status tells, or -1 while the job is not over.
int final_state_of_status(std::uint32_t status) {
    if ((status & winapi::JOB_STATUS_PRINTED) != 0)
        return tavrel::completed;
    if ((status & winapi::JOB_STATUS_DELETED) != 0)
        return tavrel::canceled;
    if ((status & winapi::JOB_STATUS_ERROR) != 0)
        return tavrel::aborted;
    return -1;
}

// Arms the run's limit: after interval, the daemon looks at the task again, unless the limit was armed
// anew meanwhile or the run has gone.
void arm_limit(daemon_impl& daemon, std::int64_t job_oid, const std::shared_ptr<print_run>& run,
               std::uint64_t interval) {
    const std::uint64_t generation = ++run->limit_generation;
    const std::weak_ptr<print_run> weak = run;
    const smart_ref<daemon_impl> self(&daemon);
    rivlet::runloop::instance()->dispatch_after(interval, [self, job_oid, weak, generation](void*) {
        const std::shared_ptr<print_run> alive = weak.lock();
        if (alive && alive->limit_generation == generation)
            self->print_task_overdue(job_oid, alive.get());
    });
}

void disarm_limit(print_run& run) {
    ++run.limit_generation;
}

// The entry of print_callbacks for one run of a job's print task.
struct print_entry {
    daemon_impl* daemon = nullptr; // owns the map the entry lives in
    smart_ref<tavrel::printer> printer;
    smart_ref<tavrel::printer::job> job;
    daemon_impl::print_completion completion;
    std::shared_ptr<print_run> run;

    // A state the task reports; whether the run takes it. A run whose end the service told takes no
    // more, nor does a job whose row is gone: the task, told so, ends without handing anything over.
    bool operator()(int state, int native_job_id) const {
        if (run->ended)
            return false;
        // The spooler job a waiting cancel had deleted: the job ends as that cancel asked.
        if (state == tavrel::canceled && !run->cancel_waits.empty())
            state = run->cancel_state;
        const int stored_state = record_state(job, state, native_job_id);
        if (stored_state < 0) {
            RV_LOG(rivlet::log::warning, "job %lld is gone: its print task's report is refused",
                   static_cast<long long>(job->oid));
            return false;
        }
        // An end told before this report stays, and the task hears that its job is over.
        if (tavrel::is_final_state(stored_state) && stored_state != state)
            return false;
        // Every report, the same state again too, tells that the task still follows its job.
        run->last_state = state;
        run->last_native_id = native_job_id;
        ++run->reports;
        run->last_report_at = rivlet::runloop::clock();
        run->looked_status = -1;
        run->spooler_away_told = false;
        // The first report that does not end the job comes before the task hands its document over.
        if (!tavrel::is_final_state(state))
            run->granted = true;
        if (tavrel::is_final_state(state))
            disarm_limit(*run);
        else
            arm_limit(*daemon, job->oid, run, silence_check_interval());
        if (tavrel::is_final_state(stored_state)) {
            tell_finished(stored_state);
            settle_cancels(run->cancel_result_of(stored_state), stored_state);
            if (stored_state == tavrel::aborted)
                remove_kept_file(true);
        } else if (!run->cancel_waits.empty() && native_job_id > 0) {
            // A cancel waited for the spooler job to be known.
            delete_for_cancel();
        }
        if (completion)
            completion(stored_state, native_job_id);
        return true;
    }

    // The job's end as the service found it where the task could not tell it: from now on the task's
    // reports change nothing, and a task still running is ended. A cancel that waited makes the end the
    // one it asked for but where the document printed. What a job that did not print kept in a printer's
    // folder goes, unless its caller removes it itself (keep_file).
    void end(int state, int native_job_id, bool keep_file = false) const {
        run->ended = true;
        disarm_limit(*run);
        if (!run->cancel_waits.empty() && state != tavrel::completed)
            state = run->cancel_state;
        int stored_state = record_state(job, state, native_job_id);
        if (stored_state < 0)
            stored_state = state;
        tell_finished(stored_state);
        if (run->end_task)
            run->end_task();
        run->end_told = true;
        settle_cancels(run->cancel_result_of(stored_state), stored_state);
        if (!keep_file && (stored_state == tavrel::aborted || stored_state == tavrel::canceled))
            remove_kept_file(false);
        if (completion)
            completion(stored_state, native_job_id);
        if (run->forget_when_told) {
            const std::function<void()> forget = std::move(run->forget_when_told);
            run->forget_when_told = nullptr;
            forget();
        }
    }

    // What became of a job whose task cannot tell, handed to then: a folder printer's job is done once
    // its file is in the folder for its reader (as the next start would find it), looked at off the run
    // loop; any other is aborted, and so is a preflight, which only the task can pass. From here on the
    // task's reports change nothing, and a task still running is ended.
    void end_without_task(std::function<void(int state)> then) const {
        run->ended = true;
        disarm_limit(*run);
        if (run->end_task)
            run->end_task();
        // A secure printer's file is its job user's once handed over at its task's start; before, nobody
        // can read it.
        const bool for_its_reader = !printer->secure || run->file_handed;
        if (run->preflight || !done_by_its_file(*printer, *job) || !for_its_reader) {
            then(tavrel::aborted);
            return;
        }
        daemon->look_for_job_file(printer, job, [then = std::move(then)](bool there) {
            then(there ? tavrel::completed : tavrel::aborted);
        });
    }

    // Whether the task told of a spooler job that the service can look at itself.
    bool follows_spooler_job() const {
        return printer->virtual_kind() == tavrel::printer::spooler && run->last_native_id > 0;
    }

    // A silent task is looked at twice per silence limit: its spooler job must keep still for a whole
    // limit before the task is ended.
    std::uint64_t silence_check_interval() const {
        return follows_spooler_job() ? std::max<std::uint64_t>(run->silence_ms / 2, 1) : run->silence_ms;
    }

    // The service's own look at the spooler job of a silent task, off the run loop: a spooler that does
    // not answer may take long.
    void look_at_spooler_job() const {
        // The look under way answers for an older silence; this one is looked at on its own turn.
        if (run->looking) {
            arm_limit(*daemon, job->oid, run, silence_check_interval());
            return;
        }
        run->looking = true;
        const smart_ref<daemon_impl> self(daemon);
        const std::int64_t oid = job->oid;
        const void* tag = run.get();
        const std::uint64_t reports = run->reports;
        tavrel::spooler_looks::look(
            printer->name, static_cast<std::uint32_t>(run->last_native_id),
            [self, oid, tag, reports](winapi::error_code error, std::uint32_t status) {
                self->spooler_job_looked_at(oid, tag, reports, error, status);
            });
    }

    // One line for the console when the job is over: where it came from, what it was, how it ended.
    void tell_finished(int state) const {
        if (run->finished_told || run->preflight)
            return;
        run->finished_told = true;
        // A job that came from no client (a cloud job) has the unspecified address.
        const smart_ref<rivlet::ip::endpoint> source = job->addr();
        const std::string address = source && source->address ? source->address->to_string() : "";
        const std::string client =
            address.empty() || address == "0.0.0.0" || address == "::" ? "" : " from " + address;
        // An end the database could not take yet is kept in memory and told as it stands.
        const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
        const char* waiting = !database || !database->row_waits(tavrel::printer::job::table(), job->oid) ? ""
                              : database->short_of_room() ? ", not stored yet: the database's disk is full"
                                                          : ", not stored yet: the database is busy";
        RV_LOG(rivlet::log::info, "job %lld on printer '%s'%s, %ju bytes: %s%s",
               static_cast<long long>(job->oid), printer->name.c_str(), client.c_str(), run->document_bytes,
               state_keyword(state), waiting);
    }

    // Tells the cancels that wait for this run's document what became of the job.
    void settle_cancels(airprint::cancel_result result, int state) const {
        const std::vector<std::uint64_t> waiting = std::move(run->cancel_waits);
        run->cancel_waits.clear();
        for (const std::uint64_t serial : waiting)
            daemon->settle_cancel_wait(serial, result, state);
    }

    // What a job that ended without printing kept in a printer's folder (a folder or a program printer's
    // file) goes, but a file a program may have been handed: told is what the task itself found.
    void remove_kept_file(bool told_by_task) const {
        const std::int32_t kind = printer->virtual_kind();
        if (run->preflight ||
            (kind != tavrel::printer::keep_in_folder && kind != tavrel::printer::open_with_program))
            return;
        if (kind == tavrel::printer::open_with_program && run->granted && !told_by_task)
            return;
        daemon->remove_held_file(job->oid, nullptr);
    }

    // A cancel asked the spooler to delete the job's document: the cancel task deletes it as the account
    // the print task runs as, and a look at the spooler job then tells whether it went or had printed.
    void delete_for_cancel() const {
        if (run->cancel_sent || run->last_native_id <= 0)
            return;
        run->cancel_sent = true;
        const smart_ref<daemon_impl> self(daemon);
        const std::int64_t oid = job->oid;
        const void* tag = run.get();
        const std::string printer_name = printer->name;
        const std::uint32_t native = static_cast<std::uint32_t>(run->last_native_id);
        RV_LOG(rivlet::log::info, "canceling spooler job %u of job %lld", native,
               static_cast<long long>(oid));
        daemon->exec({"--cancel-job", "--dest", printer_name, "--native-id", std::to_string(native)},
                     run->account, false, [self, oid, tag, printer_name, native](int exit_code) {
                         if (exit_code != 0)
                             RV_LOG(rivlet::log::error, "cancel task for job %lld failed: %d",
                                    static_cast<long long>(oid), exit_code);
                         tavrel::spooler_looks::look(
                             printer_name, native,
                             [self, oid, tag](winapi::error_code error, std::uint32_t status) {
                                 self->spooler_cancel_looked(oid, tag, error, status);
                             });
                     });
    }

    // Deletes the job's document from the spooler queue with the cancel task, once, as the account the
    // print task runs as; the print task then sees it go. Nothing while the spooler job is not known.
    void cancel_spooler_job() const {
        if (run->cancel_sent || job->native_id() <= 0 || printer->virtual_kind() != tavrel::printer::spooler)
            return;
        run->cancel_sent = true;
        const std::int64_t oid = job->oid;
        RV_LOG(rivlet::log::info, "canceling spooler job %d of job %lld", job->native_id(),
               static_cast<long long>(oid));
        daemon->exec(
            {"--cancel-job", "--dest", printer->name, "--native-id", std::to_string(job->native_id())},
            run->account, false, [oid](int exit_code) {
                if (exit_code != 0)
                    RV_LOG(rivlet::log::error, "cancel task for job %lld failed: %d",
                           static_cast<long long>(oid), exit_code);
            });
    }

    // Stores a state of the task in the job's row and returns the state the row then holds; -1 when the
    // row is gone (deleted: it is not made again). The row may have moved on since the task started: a
    // job's end, once told, never changes, and the older copy never writes over the row.
    static int record_state(const smart_ref<tavrel::printer::job>& job, int state, int native_job_id) {
        const rivlet::database::refusal_watch watch;
        const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(job->oid);
        // A row another program's lock kept from being read is not gone: the copy stands in for it.
        if (!stored && !watch.refused())
            return -1;
        const smart_ref<tavrel::printer::job>& row = stored ? stored : job;
        if (!tavrel::is_final_state(row->state())) {
            row->set_state(state);
            // The task reports once it has begun; a job that ends keeps when it did.
            const auto now = static_cast<std::int64_t>(std::time(nullptr));
            if (row->processing_time() == 0 && state != tavrel::pending && state != tavrel::pending_held)
                row->set_processing_time(now);
            if (tavrel::is_final_state(state))
                row->set_end_time(now);
        }
        row->set_native_id(native_job_id);
        row->save(false);
        job->set_state(row->state());
        job->set_native_id(native_job_id);
        job->set_processing_time(row->processing_time());
        job->set_end_time(row->end_time());
        return row->state();
    }
};

// Which run of a job's task an entry belongs to, so that the end of a run never takes the entry of a
// later run of the same job.
const void* entry_tag(const daemon_impl::print_completion& entry) {
    const print_entry* own = entry.target<print_entry>();
    return own != nullptr ? own->run.get() : nullptr;
}

// A copy of the job's entry when it belongs to the run tagged: what the caller does with it may start
// the job again, which replaces the entry in the map.
std::optional<print_entry> current_entry(const std::map<std::int64_t, daemon_impl::print_completion>& entries,
                                         std::int64_t job_oid, const void* tag) {
    const auto found = entries.find(job_oid);
    if (found == entries.end() || entry_tag(found->second) != tag)
        return std::nullopt;
    return *found->second.target<print_entry>();
}

} // namespace

std::vector<std::string> daemon_impl::print_task_arguments(const tavrel::printer& printer,
                                                           const tavrel::printer::job& job, bool preflight) {
    std::vector<std::string> arguments = {"--print-file"};
    switch (printer.virtual_kind()) {
    case tavrel::printer::spooler:
        arguments.insert(arguments.end(), {"--dest", printer.name});
        break;
    case tavrel::printer::open_with_program: {
        // A single blank opens the document with its default program.
        const std::string program = printer.open_with();
        arguments.insert(arguments.end(), {"--keep-file", "--dest", program.empty() ? " " : program});
        break;
    }
    case tavrel::printer::keep_in_folder:
        arguments.push_back("--keep-file");
        break;
    default:
        break;
    }
    arguments.insert(arguments.end(), {"--name", job.name()});
    const smart_ref<rivlet::ip::endpoint> source = job.addr();
    if (source && source->address)
        arguments.insert(arguments.end(), {"--src", source->address->to_string()});
    arguments.insert(arguments.end(), {"--filename", job.filename(), "--format", job.format(), "--id",
                                       std::to_string(static_cast<std::uint64_t>(job.oid))});
    if (preflight) {
        arguments.insert(arguments.end(), {"--preflight", "--keep-file"});
        return arguments;
    }
    if (job.first_page() != 0)
        arguments.insert(arguments.end(), {"--first-page", std::to_string(job.first_page())});
    if (job.last_page() != 0)
        arguments.insert(arguments.end(), {"--last-page", std::to_string(job.last_page())});
    if (job.fit_to_page())
        arguments.push_back("--fit-to-page");
    arguments.insert(arguments.end(), {"--orientation", std::to_string(job.orientation()), "--duplex",
                                       std::to_string(job.duplex()), "--copies", std::to_string(job.copies()),
                                       "--bpp", std::to_string(job.bpp())});
    const smart_ref<tavrel::printer::media> media = job.media();
    if (media && media->attributes.count("id") != 0)
        arguments.insert(arguments.end(),
                         {"--media-tag", std::to_string(media->get<short>("id").value_or(0))});
    arguments.push_back("--set-device-info");
    return arguments;
}

void daemon_impl::print_file(const smart_ref<tavrel::printer>& printer,
                             const smart_ref<tavrel::printer::job>& job, bool preflight,
                             print_completion completion) {
    const std::vector<std::string> arguments = print_task_arguments(*printer, *job, preflight);
    const std::int32_t kind = printer->virtual_kind();
    // A program opens the document on the desktop, as whoever sits there. A folder printer's task only
    // reports: the file is in its folder already, made and checked with the folder owner's rights, and
    // the task never reaches it, so that it works the same whoever sits at the desktop and tells the
    // folder's owner nothing of what the task's account may open.
    const bool interactive = !preflight && kind == tavrel::printer::open_with_program;

    const std::shared_ptr<print_run> run = std::make_shared<print_run>();
    run->preflight = preflight;
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    run->first_report_ms = 1000ull * (settings ? settings->seconds_value(first_report_limit_key,
                                                                         default_first_report_limit_seconds)
                                               : default_first_report_limit_seconds);
    run->silence_ms =
        1000ull * (settings ? settings->seconds_value(silence_limit_key, default_silence_limit_seconds)
                            : default_silence_limit_seconds);
    const std::string job_file = job->filename();
    const bool in_spool_folder = is_in_folder(job_file, spool_folder());
    // The size the file had when it was made; a file the service made elsewhere (a preflight's) is in
    // its own spool folder, the only one looked at by its path.
    const auto made = job_file_bytes_.find(job->oid);
    struct stat document {};
    if (made != job_file_bytes_.end()) {
        run->document_bytes = made->second;
        job_file_bytes_.erase(made);
    } else if (in_spool_folder && ::stat(job_file.c_str(), &document) == 0) {
        run->document_bytes = static_cast<std::uintmax_t>(document.st_size);
    }
    print_entry entry{this, printer, job, std::move(completion), run};
    const void* tag = run.get();
    print_callbacks[job->oid] = std::move(entry);

    // A spooler job's task may run as a job user, who cannot remove files from the spool folder: the
    // service removes the job file once the task has ended (the other destinations keep it).
    // The task itself may have removed it by then, and the next job of the same name taken the name:
    // only the file this task was given goes. A file in the service's own spool folder is reached by its
    // path; one in a printer's folder only through what the folder helper held since it made it.
    const bool remove_file = kind == tavrel::printer::spooler && !preflight;
    const std::shared_ptr<held_file> held =
        std::make_shared<held_file>(remove_file && in_spool_folder ? job_file : "");
    // A file already in its user's folder stays that user's, whichever account its task runs as.
    const bool hand_over =
        kind != tavrel::printer::keep_in_folder || printer->directory.empty() || printer->secure;
    const smart_ref<daemon_impl> self(this);
    const std::int64_t oid = job->oid;
    const auto ended = [self, job, tag, held, job_file, remove_file, in_spool_folder](int exit_code) {
        // A task that was replaced leaves the file to the job's newer task.
        const auto found = self->print_callbacks.find(job->oid);
        const bool current = found != self->print_callbacks.end() && entry_tag(found->second) == tag;
        if (current && remove_file && !in_spool_folder)
            self->remove_held_file(job->oid, nullptr);
        self->print_task_ended(job, tag, exit_code);
        if (current)
            held->remove_if_same(job_file);
    };
    const file_hand_over handing = [self, oid, run, job_file,
                                    in_spool_folder](std::uint32_t uid, std::uint32_t gid,
                                                     std::function<void(bool)> handed) {
        const auto told = [run, handed = std::move(handed)](bool done) {
            run->file_handed = done;
            handed(done);
        };
        // The spool folder is the service's own, where no user's link leads a path elsewhere.
        if (!in_spool_folder && self->job_file_holds_.count(oid) != 0)
            return self->hand_over_held_file(oid, uid, gid, told);
        if (!in_spool_folder) {
            RV_LOG(rivlet::log::error,
                   "the file of job %lld is not held from when it was made: it is not handed over",
                   static_cast<long long>(oid));
            return told(false);
        }
        const winapi::error_code handed_over = winapi::set_file_security(
            job_file, tavrel::job_files::private_file_mode, static_cast<long>(uid), static_cast<long>(gid));
        if (handed_over != winapi::ERROR_SUCCESS)
            RV_LOG(rivlet::log::error, "SetNamedSecurityInfo failed: %d", static_cast<int>(handed_over));
        told(handed_over == winapi::ERROR_SUCCESS);
    };
    // Starts the task as the job user whose logon passed (null: none).
    const auto start = [self, job, run, tag, arguments, interactive, hand_over, handing,
                        ended](const smart_ref<user_token>& account) {
        run->account = account;
        task_ender ender =
            self->exec_print_task(arguments, account, interactive, hand_over ? handing : file_hand_over(),
                                  run->silence_ms / 4, ended);
        run->end_task = std::move(ender);
        // A task that could not start has ended its job already.
        const auto found = self->print_callbacks.find(job->oid);
        if (found == self->print_callbacks.end() || entry_tag(found->second) != tag || run->ended)
            return;
        arm_limit(*self, job->oid, run, run->first_report_ms);
    };
    if (job->username().empty() || job->password().empty())
        return start(nullptr);
    // The job's credentials passed the intake check: its tasks run as that account, checked once.
    winapi::logon_outcome granted;
    if (tavrel::logon_checks::take_grant(job->username(), job->password(), granted))
        return start(rivlet::make_ref<user_token>(granted.account));
    // Credentials no intake check passed (those sent to a printer that is not secure): checked now, off
    // the run loop, counted against the client that sent them.
    const smart_ref<rivlet::ip::endpoint> source = job->addr();
    const std::string client = tavrel::logon_checks::client_key(source);
    const std::string user = job->username();
    tavrel::logon_checks::check_job_user(
        client, user, job->password(),
        [self, job, run, tag, user, client, start, ended](const winapi::logon_outcome& outcome) {
            // The job started anew meanwhile: this run starts nothing.
            if (!current_entry(self->print_callbacks, job->oid, tag))
                return;
            // Ended meanwhile (canceled): its end was told, and no task comes to end its entry.
            if (run->ended) {
                ended(rivlet::error::internal_error);
                return;
            }
            if (outcome.error != winapi::ERROR_SUCCESS) {
                RV_LOG(rivlet::log::error, "the logon of job user '%s' of job %lld from %s was refused: %s",
                       rivlet::log_text(user).c_str(), static_cast<long long>(job->oid),
                       client.empty() ? "an unknown address" : client.c_str(),
                       tavrel::logon_checks::refusal_reason(outcome));
                ended(rivlet::error::not_authorized);
                return;
            }
            start(rivlet::make_ref<user_token>(outcome.account));
        });
}

void daemon_impl::print_task_ended(const smart_ref<tavrel::printer::job>& job, const void* tag,
                                   int exit_code) {
    const std::optional<print_entry> current = current_entry(print_callbacks, job->oid, tag);
    if (!current)
        return;
    const print_entry& entry = *current;
    disarm_limit(*entry.run);
    const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(job->oid);
    const bool failed = exit_code != 0 && !tavrel::is_final_state(stored ? stored->state() : job->state());
    // The client would otherwise wait for a job that nobody prints any more.
    const bool silent = exit_code == 0 && entry.run->reports == 0;
    const smart_ref<daemon_impl> self(this);
    const std::int64_t oid = job->oid;
    // The entry goes once the job's end is stored, and with it the hold of the job's file.
    const auto forget = [self, oid, tag] {
        const auto still = self->print_callbacks.find(oid);
        if (still != self->print_callbacks.end() && entry_tag(still->second) == tag) {
            self->print_callbacks.erase(still);
            self->release_held_file(oid);
            self->aborted_words_.erase(oid);
        }
    };
    if (exit_code == no_one_at_the_desktop)
        aborted_words_[oid] = no_one_at_the_desktop_words;
    // A task the service ended itself may exit before the end it works out (a look in the folder) is
    // told: its entry waits for that end.
    if (entry.run->ended && !entry.run->end_told) {
        entry.run->forget_when_told = forget;
        return;
    }
    if (entry.run->ended || (!failed && !silent)) {
        forget();
        return;
    }
    if (silent)
        RV_LOG(rivlet::log::warning, "print task for job %lld ended without reporting",
               static_cast<long long>(oid));
    else
        RV_LOG(rivlet::log::warning, "print task for job %lld ended with %d before the job's end",
               static_cast<long long>(oid), exit_code);
    entry.end_without_task([entry, failed, forget](int state) {
        // A task that died leaves its document in the spooler queue: an aborted job must not print later.
        if (failed && state == tavrel::aborted)
            entry.cancel_spooler_job();
        entry.end(state, 0);
        forget();
    });
}

std::string daemon_impl::why_aborted(std::int64_t job_oid) const {
    const auto found = aborted_words_.find(job_oid);
    return found != aborted_words_.end() ? found->second : std::string();
}

void daemon_impl::print_task_overdue(std::int64_t job_oid, const void* tag) {
    const std::optional<print_entry> current = current_entry(print_callbacks, job_oid, tag);
    if (!current)
        return;
    const print_entry& entry = *current;
    print_run& run = *entry.run;
    if (run.ended)
        return;
    if (run.reports == 0) {
        RV_LOG(rivlet::log::warning, "print task for job %lld gave no report within %llu s: ending it",
               static_cast<long long>(job_oid), static_cast<unsigned long long>(run.first_report_ms / 1000));
        entry.end_without_task([entry](int state) { entry.end(state, 0); });
        return;
    }
    if (entry.follows_spooler_job()) {
        entry.look_at_spooler_job();
        return;
    }
    RV_LOG(rivlet::log::warning, "print task for job %lld has not reported for %llu s: ending it",
           static_cast<long long>(job_oid), static_cast<unsigned long long>(run.silence_ms / 1000));
    entry.end_without_task([entry, native = run.last_native_id](int state) { entry.end(state, native); });
}

void daemon_impl::spooler_job_looked_at(std::int64_t job_oid, const void* tag, std::uint64_t reports,
                                        std::uint32_t error, std::uint32_t status) {
    const std::optional<print_entry> current = current_entry(print_callbacks, job_oid, tag);
    if (!current)
        return;
    const print_entry& entry = *current;
    print_run& run = *entry.run;
    run.looking = false;
    if (run.ended)
        return;
    // A task that reported meanwhile lives; its report's limit may have passed during the look, so the
    // silence is looked at anew from here.
    if (run.reports != reports) {
        arm_limit(*this, job_oid, entry.run, entry.silence_check_interval());
        return;
    }
    const long long oid = static_cast<long long>(job_oid);
    const auto silent_for =
        static_cast<unsigned long long>((rivlet::runloop::clock() - run.last_report_at) / 1000);
    // Gone from the spooler, it was done, as the task itself would have found.
    const int spooler_end = error == winapi::ERROR_INVALID_PARAMETER ? tavrel::completed
                            : error == winapi::ERROR_SUCCESS         ? final_state_of_status(status)
                                                                     : -1;
    if (spooler_end >= 0) {
        RV_LOG(rivlet::log::warning,
               "print task for job %lld has not reported for %llu s, and its spooler job is %s", oid,
               silent_for, state_keyword(spooler_end));
        entry.end(spooler_end, run.last_native_id);
        return;
    }
    if (error != winapi::ERROR_SUCCESS) {
        // Whatever the task does, the spooler may still print the job: it keeps its state until the
        // spooler answers.
        if (!run.spooler_away_told)
            RV_LOG(rivlet::log::warning,
                   "print task for job %lld has not reported for %llu s, and the spooler does not answer: "
                   "the job "
                   "stays %s until it does",
                   oid, silent_for, state_keyword(run.last_state));
        run.spooler_away_told = true;
        run.looked_status = -1;
        arm_limit(*this, job_oid, entry.run, entry.silence_check_interval());
        return;
    }
    const bool still = run.looked_status == static_cast<std::int64_t>(status);
    if (!still || rivlet::runloop::clock() - run.last_report_at < static_cast<std::int64_t>(run.silence_ms)) {
        run.looked_status = status;
        arm_limit(*this, job_oid, entry.run, entry.silence_check_interval());
        return;
    }
    RV_LOG(
        rivlet::log::warning,
        "print task for job %lld has not reported for %llu s, and its spooler job does not move: ending it",
        oid, silent_for);
    entry.cancel_spooler_job();
    entry.end(tavrel::aborted, run.last_native_id);
}

void daemon_impl::print_file_update(std::int64_t job_oid, std::int32_t state, std::int32_t native_job_id,
                                    status_completion completion) {
    RV_LOG(rivlet::log::info, "job_id = %lld, job_state = %d, native job id = %d",
           static_cast<long long>(job_oid), state, native_job_id);
    const auto found = print_callbacks.find(job_oid);
    bool taken = false;
    if (found != print_callbacks.end()) {
        // A copy: the caller's completion may start the job again, which replaces the entry.
        const print_completion entry = found->second;
        if (const print_entry* own = entry.target<print_entry>())
            taken = (*own)(state, native_job_id);
        else if (entry) {
            entry(state, native_job_id);
            taken = true;
        }
    }
    if (completion)
        completion(taken ? rivlet::error::none : job_ended);
}

void daemon_impl::cancel_job(std::int64_t job_oid, std::int32_t end_state, airprint::cancel_completion done) {
    using airprint::cancel_result;
    // Each try reads the job anew and changes nothing until its end is stored: while another program's
    // lock keeps the end from the database, the job goes on as if no cancel had come, and past the
    // storage limit the cancel is told busy.
    const smart_ref<daemon_impl> self(this);
    const auto attempt = [self, job_oid, end_state, done]() -> bool {
        const rivlet::database::refusal_watch watch;
        const smart_ref<tavrel::printer::job> row = tavrel::printer::job::find(job_oid);
        // A read the lock refused says nothing: asked again once the database answers.
        if (watch.refused())
            return false;
        if (!row)
            return done(cancel_result::failed, 0), true;
        if (tavrel::is_final_state(row->state()))
            return done(cancel_result::too_late, row->state()), true;
        auto& callbacks = self->print_callbacks;
        const auto found = callbacks.find(job_oid);
        const print_entry* entry = found != callbacks.end() ? found->second.target<print_entry>() : nullptr;
        const bool running = entry != nullptr && !entry->run->ended && !entry->run->preflight;
        const std::int32_t kind = running ? entry->printer->virtual_kind() : -1;
        // A program was handed the document: no cancel reaches it there. (A folder printer's file goes
        // with its job until the job has ended.)
        if (running && entry->run->granted && kind == tavrel::printer::open_with_program)
            return done(cancel_result::too_late, row->state()), true;
        if (running && entry->run->granted && kind == tavrel::printer::spooler) {
            // On its way to the spooler: the job ends canceled once the spooler has deleted the document,
            // or completed when it printed first.
            entry->run->cancel_state = end_state;
            entry->run->cancel_waits.push_back(self->wait_for_cancel(job_oid, done));
            entry->delete_for_cancel();
            return true;
        }
        // No task follows the job any more, but one told that it went on (its task ended without the
        // job's end): a program may have the document, and the spooler decides for one it was given.
        if (!running && row->state() != tavrel::pending) {
            const smart_ref<tavrel::printer> target = tavrel::printer::find(row->printer_id());
            const std::int32_t printer_kind = target ? target->virtual_kind() : -1;
            if (printer_kind == tavrel::printer::open_with_program)
                return done(cancel_result::too_late, row->state()), true;
            if (printer_kind == tavrel::printer::spooler && row->native_id() > 0)
                return self->cancel_unfollowed_spooler_job(job_oid, target->name, row->native_id(), end_state,
                                                           done),
                       true;
        }
        // The document has gone nowhere: the job ends now, stored before anything else changes.
        row->set_state(end_state);
        row->set_end_time(static_cast<std::int64_t>(std::time(nullptr)));
        bool refused = false;
        if (!self->store_cancel_end(row, done, refused))
            return !refused;
        RV_LOG(rivlet::log::info, "job %lld is %s before its document went anywhere",
               static_cast<long long>(job_oid), state_keyword(end_state));
        if (running) {
            // A copy: its completion may start the job again, which replaces the entry.
            const print_entry ending = *entry;
            ending.end(end_state, ending.run->last_native_id, true);
            // A task that was never made leaves nothing to end its entry when it exits.
            const auto still = callbacks.find(job_oid);
            if (still != callbacks.end() && entry_tag(still->second) == ending.run.get() &&
                !ending.run->end_task)
                callbacks.erase(still);
        }
        // What the job kept in a printer's folder goes before the cancel is told.
        self->remove_held_file(job_oid, [done, end_state] { done(cancel_result::canceled, end_state); });
        return true;
    };
    rivlet::database::attempt_storage(attempt, [done] { done(cancel_result::storage_busy, 0); });
}

void daemon_impl::cancel_unfollowed_spooler_job(std::int64_t job_oid, const std::string& printer_name,
                                                std::int32_t native_id, std::int32_t end_state,
                                                airprint::cancel_completion done) {
    using airprint::cancel_result;
    std::vector<std::uint64_t>& waiting = unfollowed_cancels_[job_oid];
    const bool under_way = !waiting.empty();
    waiting.push_back(wait_for_cancel(job_oid, std::move(done)));
    if (under_way)
        return;
    const auto native = static_cast<std::uint32_t>(native_id);
    RV_LOG(rivlet::log::info, "canceling spooler job %u of job %lld", native,
           static_cast<long long>(job_oid));
    const smart_ref<daemon_impl> self(this);
    const auto decide = [self, job_oid, end_state](winapi::error_code error, std::uint32_t status) {
        const std::vector<std::uint64_t> serials = std::move(self->unfollowed_cancels_[job_oid]);
        self->unfollowed_cancels_.erase(job_oid);
        const auto tell = [&self, &serials](cancel_result result, int state) {
            for (const std::uint64_t serial : serials)
                self->settle_cancel_wait(serial, result, state);
        };
        const rivlet::database::refusal_watch watch;
        const smart_ref<tavrel::printer::job> row = tavrel::printer::job::find(job_oid);
        if (watch.refused())
            return tell(cancel_result::storage_busy, 0);
        if (!row)
            return tell(cancel_result::failed, 0);
        if (tavrel::is_final_state(row->state()))
            return tell(cancel_result::too_late, row->state());
        const bool printed = error == winapi::ERROR_SUCCESS && (status & winapi::JOB_STATUS_PRINTED) != 0;
        const bool gone = error == winapi::ERROR_INVALID_PARAMETER ||
                          (error == winapi::ERROR_SUCCESS &&
                           (status & (winapi::JOB_STATUS_DELETED | winapi::JOB_STATUS_ERROR)) != 0);
        if (!printed && !gone)
            return tell(cancel_result::not_confirmed, 0);
        // What the spooler did stands, whatever the storage says: the end is stored, or held as a task's
        // report of it is, and the cancel is told once it is stored (wait_for_cancel).
        row->set_state(printed ? tavrel::completed : end_state);
        row->set_end_time(static_cast<std::int64_t>(std::time(nullptr)));
        switch (self->try_write([&row] { return row->save(false); })) {
        case write_outcome::stored:
        case write_outcome::held:
            return tell(printed ? cancel_result::too_late : cancel_result::canceled, row->state());
        case write_outcome::refused:
            return tell(cancel_result::storage_busy, 0);
        case write_outcome::full:
            return tell(cancel_result::storage_full, 0);
        case write_outcome::failed:
            break;
        }
        RV_LOG(rivlet::log::error, "unable to store the end of job %lld", static_cast<long long>(job_oid));
        tell(cancel_result::failed, 0);
    };
    exec({"--cancel-job", "--dest", printer_name, "--native-id", std::to_string(native)},
         smart_ref<user_token>(), false,
         [printer_name, native, decide](int) { tavrel::spooler_looks::look(printer_name, native, decide); });
}

std::uint64_t daemon_impl::wait_for_cancel(std::int64_t job_oid, airprint::cancel_completion done) {
    const std::uint64_t serial = next_cancel_wait_++;
    const smart_ref<daemon_impl> self(this);
    // The end the spooler's word made may wait in memory for the storage (a task's report of it does):
    // the cancel is told canceled only once that end is stored, and busy (or full) when it is not within
    // the storage limit.
    cancel_waits_[serial] = [self, job_oid, done = std::move(done)](airprint::cancel_result result,
                                                                    int state) {
        const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
        if (result != airprint::cancel_result::canceled || !database ||
            !database->row_waits(tavrel::printer::job::table(), job_oid))
            return done(result, state);
        self->when_storage_free([job_oid, done, result, state](bool free) {
            const smart_ref<rivlet::database::manager> now = rivlet::database::manager::instance();
            const smart_ref<tavrel::printer::job> row = tavrel::printer::job::find(job_oid);
            if (free && row && row->state() == state)
                return done(result, state);
            done(now && now->short_of_room() ? airprint::cancel_result::storage_full
                                             : airprint::cancel_result::storage_busy,
                 0);
        });
    };
    rivlet::runloop::instance()->dispatch_after(storage_wait_limit_ms, [self, serial, job_oid](void*) {
        if (self->cancel_waits_.count(serial) == 0)
            return;
        RV_LOG(rivlet::log::warning,
               "the spooler has not told within %u s what became of job %lld: its cancel is not confirmed",
               storage_wait_limit_ms / 1000, static_cast<long long>(job_oid));
        // Told that nothing changed, the cancel asks nothing more of a run that sends its document on.
        const auto found = self->print_callbacks.find(job_oid);
        if (const print_entry* entry =
                found != self->print_callbacks.end() ? found->second.target<print_entry>() : nullptr) {
            std::vector<std::uint64_t>& waits = entry->run->cancel_waits;
            waits.erase(std::remove(waits.begin(), waits.end(), serial), waits.end());
        }
        self->settle_cancel_wait(serial, airprint::cancel_result::not_confirmed, 0);
    });
    return serial;
}

void daemon_impl::settle_cancel_wait(std::uint64_t serial, airprint::cancel_result result, int state) {
    const auto found = cancel_waits_.find(serial);
    if (found == cancel_waits_.end())
        return;
    const airprint::cancel_completion done = std::move(found->second);
    cancel_waits_.erase(found);
    if (done)
        done(result, state);
}

bool daemon_impl::store_cancel_end(const smart_ref<tavrel::printer::job>& row,
                                   const airprint::cancel_completion& done, bool& refused) {
    using airprint::cancel_result;
    // A client's change: stored, or nothing of it, never held in memory to be lost at a stop.
    const rivlet::status stored = tavrel::api::stored_change([&row](std::string& what) -> rivlet::status {
        what = "store the end of job " + std::to_string(row->oid);
        return row->save(false) ? rivlet::error::none : tavrel::api::write_refused;
    });
    refused = stored == tavrel::api::storage_busy;
    if (stored == rivlet::error::none || refused)
        return stored == rivlet::error::none;
    done(stored == tavrel::api::storage_full      ? cancel_result::storage_full
         : stored == tavrel::api::storage_failing ? cancel_result::storage_failing
                                                  : cancel_result::failed,
         0);
    return false;
}

void daemon_impl::spooler_cancel_looked(std::int64_t job_oid, const void* tag, std::uint32_t error,
                                        std::uint32_t status) {
    const std::optional<print_entry> current = current_entry(print_callbacks, job_oid, tag);
    if (!current || current->run->ended)
        return; // ended meanwhile, which told the cancels
    const print_entry& entry = *current;
    if (error != winapi::ERROR_SUCCESS && error != winapi::ERROR_INVALID_PARAMETER) {
        // The spooler does not say: the task's own reports will, and a later cancel asks again.
        entry.run->cancel_sent = false;
        entry.settle_cancels(airprint::cancel_result::not_confirmed, 0);
        return;
    }
    // Printed before the deletion came: the job is done, and the cancel too late.
    if (error == winapi::ERROR_SUCCESS && (status & winapi::JOB_STATUS_PRINTED) != 0) {
        entry.end(tavrel::completed, entry.run->last_native_id);
        return;
    }
    // Still in the queue: the deletion did not take, and the job may print yet.
    const std::uint32_t gone = winapi::JOB_STATUS_DELETED | winapi::JOB_STATUS_ERROR;
    if (error == winapi::ERROR_SUCCESS && (status & gone) == 0) {
        RV_LOG(rivlet::log::warning, "spooler job %d of job %lld is still queued after its deletion",
               entry.run->last_native_id, static_cast<long long>(job_oid));
        entry.run->cancel_sent = false;
        entry.settle_cancels(airprint::cancel_result::not_confirmed, 0);
        return;
    }
    entry.end(entry.run->cancel_state, entry.run->last_native_id);
}

daemon_impl::task_ender daemon_impl::exec_print_task(const std::vector<std::string>& arguments,
                                                     const smart_ref<user_token>& user, bool interactive,
                                                     file_hand_over, std::uint64_t,
                                                     std::function<void(int)> completion) {
    exec(arguments, user, interactive, std::move(completion));
    return {};
}

namespace {

// What became of a spooler job whose task the earlier run lost; aborted when the spooler cannot say.
// A document still waiting there is deleted: no task follows it any more, and an aborted job must
// not print later.
int spooler_outcome(const std::string& printer_name, std::int32_t native_id,
                    std::map<std::string, winapi::printer*>& printers) {
    winapi::printer*& handle = printers[printer_name];
    if (handle == nullptr && winapi::open_printer(printer_name, handle) != winapi::ERROR_SUCCESS) {
        handle = nullptr;
        return tavrel::aborted;
    }
    winapi::job_info found;
    if (winapi::get_job(handle, static_cast<std::uint32_t>(native_id), found) != winapi::ERROR_SUCCESS)
        return tavrel::aborted;
    if ((found.status & winapi::JOB_STATUS_PRINTED) != 0)
        return tavrel::completed;
    if ((found.status & (winapi::JOB_STATUS_DELETED | winapi::JOB_STATUS_ERROR)) == 0 &&
        winapi::set_job(handle, static_cast<std::uint32_t>(native_id), 0, nullptr,
                        winapi::JOB_CONTROL_DELETE) != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "Unable to delete job %d of printer '%s'", native_id,
               printer_name.c_str());
    return tavrel::aborted;
}

void settle_earlier_job(tavrel::printer::job& row, int state) {
    RV_LOG(rivlet::log::info, "job %lld of the earlier run ends %s", static_cast<long long>(row.oid),
           state == tavrel::completed ? "completed" : "aborted");
    row.set_state(state);
    if (row.end_time() == 0)
        row.set_end_time(static_cast<std::int64_t>(std::time(nullptr)));
    row.save(false);
}

// Where an earlier run's job file is, and which file it is: its folder is the one it was made in.
tavrel::folder_files::reach earlier_file(const tavrel::printer::job& row) {
    const std::string& path = row.filename();
    const std::size_t slash = path.find_last_of('/');
    return {0, slash == 0 ? "/" : path.substr(0, slash == std::string::npos ? 0 : slash), name_of(path),
            tavrel::folder_files::file_id::parse(row.file_id())};
}

// A folder printer's job of the earlier run is done when the very file made for it is in the folder for
// its reader (a secure printer's file went to its job user at its task's start, and one that nobody was
// handed goes). The folder is looked at off the start, which serves meanwhile, with its owner's rights as
// its links lead there now, and the job keeps its state until the folder answers, however long it takes:
// only the answer can tell how the job ended.
void settle_by_its_file(const tavrel::printer::job& job, bool secure) {
    const std::int64_t oid = job.oid;
    const tavrel::folder_files::reach where = earlier_file(job);
    const std::string folder = where.folder;
    const std::shared_ptr<bool> answered = std::make_shared<bool>(false);
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    const auto looked = [loop, oid, answered, secure, folder](const tavrel::folder_helper::fields& answer) {
        const bool there = answer.size() > 1 && answer[0] == "1" && (!secure || answer[1] == "1");
        const bool looked_at = !answer.empty();
        loop->dispatch([oid, answered, there, looked_at, folder] {
            *answered = true;
            // No answer (the folder helper ended under the look) tells nothing: the next start looks again.
            if (!looked_at) {
                RV_LOG(rivlet::log::error,
                       "unable to look in the folder %s: job %lld of the earlier run is settled at the next "
                       "start",
                       folder.c_str(), static_cast<long long>(oid));
                return;
            }
            const smart_ref<tavrel::printer::job> row = tavrel::printer::job::find(oid);
            // Deleted meanwhile, or ended another way.
            if (row && !tavrel::is_final_state(row->state()))
                settle_earlier_job(*row, there ? tavrel::completed : tavrel::aborted);
        });
    };
    tavrel::folder_helper::fields asked = where.encode();
    // A secure printer's file that nobody was handed goes with its aborted job.
    asked.insert(asked.end(), {secure ? "1" : "0", secure ? "1" : "0"});
    if (!tavrel::folder_helper::call(folder, std::string(), tavrel::folder_files::kinds::settle,
                                     std::move(asked), looked)) {
        RV_LOG(rivlet::log::error,
               "unable to look in the folder %s: job %lld of the earlier run is settled at the next start",
               folder.c_str(), static_cast<long long>(oid));
        return;
    }
    const std::uint32_t limit_seconds = daemon_impl::folder_limit_seconds();
    loop->dispatch_after(1000ull * limit_seconds, [answered, folder, oid, limit_seconds](void*) {
        if (*answered)
            return;
        if (const std::int64_t silent_ms = helper_silent_ms(limit_seconds))
            RV_LOG(
                rivlet::log::warning,
                "the process that makes the calls on printers' folders has not answered for %lld s: job %lld "
                "of the earlier run ends once it does",
                static_cast<long long>(silent_ms / 1000), static_cast<long long>(oid));
        else
            RV_LOG(
                rivlet::log::warning,
                "the folder %s has not answered within %u s: job %lld of the earlier run ends once it does",
                folder.c_str(), limit_seconds, static_cast<long long>(oid));
    });
}

} // namespace

void daemon_impl::settle_unfinished_jobs() {
    // Read the rows first: a save while the query still walks the table could meet it again.
    std::list<smart_ref<tavrel::printer::job>> jobs;
    for (tavrel::printer::job::cursor rows = tavrel::jobs::unfinished(); rows.get(); rows.next())
        jobs.push_back(rows.get());
    std::map<std::string, winapi::printer*> printers;
    for (const smart_ref<tavrel::printer::job>& row : jobs) {
        const smart_ref<tavrel::printer> target = tavrel::printer::find(row->printer_id());
        if (target && done_by_its_file(*target, *row)) {
            settle_by_its_file(*row, target->secure);
            continue;
        }
        int state = tavrel::aborted;
        if (target && target->virtual_kind() == tavrel::printer::spooler && row->native_id() > 0)
            state = spooler_outcome(target->name, row->native_id(), printers);
        // A program printer's file goes with its aborted job unless its task was let open it: handed to
        // the desktop's user or not, no program had it before the task's first report.
        if (target && target->virtual_kind() == tavrel::printer::open_with_program &&
            !row->filename().empty() && row->state() != tavrel::processing) {
            const tavrel::folder_files::reach where = earlier_file(*row);
            tavrel::folder_helper::fields asked = where.encode();
            asked.insert(asked.end(), {"0", "2"});
            tavrel::folder_helper::call(where.folder, std::string(), tavrel::folder_files::kinds::settle,
                                        std::move(asked), nullptr);
        }
        // A pending job's document went with the spool folder of the earlier run, like the others'.
        settle_earlier_job(*row, state);
    }
    for (const auto& [name, handle] : printers)
        if (handle != nullptr)
            winapi::close_printer(handle);
}

void daemon_impl::remove_spool_leftovers() {
    const std::string spool = spool_folder();
    if (spool.empty())
        return;
    // A spooler printer's job file only waits for its task; any other job's file is a document kept
    // for a user (also when its printer is gone). Only the files found are looked up.
    std::error_code failure;
    std::vector<std::filesystem::path> leftovers;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator entry(spool, failure), end; !failure && entry != end;
         entry.increment(failure)) {
        std::error_code ignored;
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored))
            continue;
        leftovers.push_back(entry->path());
        names.push_back(entry->path().string());
    }
    if (leftovers.empty())
        return;
    std::set<std::string> kept;
    for (const auto& [name, printer_oid] : tavrel::jobs::files_named(names)) {
        const smart_ref<tavrel::printer> target = tavrel::printer::find(printer_oid);
        if (!target || target->virtual_kind() != tavrel::printer::spooler)
            kept.insert(name);
    }
    leftovers.erase(
        std::remove_if(leftovers.begin(), leftovers.end(),
                       [&kept](const std::filesystem::path& path) { return kept.count(path.string()) != 0; }),
        leftovers.end());
    for (const std::filesystem::path& path : leftovers) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}
