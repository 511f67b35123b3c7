// Print jobs in the daemon: the job file a spooled document is moved to, the print task's options,
// the completion that takes the states the task reports, and the end of the task.
#include "configuration.h"
#include "daemon.h"
#include "folder_helper.h"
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

bool move_no_replace(const std::string& from, const std::string& to) {
    const winapi::error_code moved = winapi::move_file_no_replace(from, to);
    // A name another file took meanwhile is its caller's to answer (the next name): no failure. Jobs of
    // one name that clients send at once race for it all the time.
    if (moved == winapi::ERROR_ALREADY_EXISTS || moved == winapi::ERROR_FILE_EXISTS)
        return false;
    if (moved != winapi::ERROR_SUCCESS) {
        RV_LOG_LIMITED(rivlet::log::error, "unable to move %s to %s: %s", from.c_str(),
                       rivlet::log_text(to).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

// The key of the peer that sent job; empty for none.
std::string peer_key_of(const tavrel::printer::job& job) {
    const smart_ref<rivlet::ip::endpoint> source = job.addr();
    sockaddr_storage address{};
    if (!source || source->to_sockaddr(address) == 0)
        return std::string();
    return rivlet::ip::peer_key(reinterpret_cast<const sockaddr*>(&address));
}

// The longest file name the file systems take, in bytes.
constexpr std::size_t max_file_name_bytes = 255;
// Room kept after the name for a counter up to "(99)"; larger counters and the random suffix cut the
// name further.
constexpr std::size_t max_counter_bytes = 4;
// Counters are tried up to here; past it a random suffix: each job checks a bounded number of names,
// however many documents of one name a folder holds.
constexpr int last_counter = 999;
constexpr int random_suffix_attempts = 16;
// What a job whose name leaves nothing is stored as.
const char* const unnamed_job_file = "untitled";

bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The suffix of the attempt'th name tried for a job file: none, then "(2)" to the last counter, then
// eight random hexadecimal digits.
std::string name_suffix(int attempt) {
    if (attempt <= 1)
        return std::string();
    if (attempt <= last_counter)
        return "(" + std::to_string(attempt) + ")";
    std::uint32_t random = 0;
    if (::getentropy(&random, sizeof random) != 0)
        random = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(attempt);
    char text[16];
    std::snprintf(text, sizeof text, "(%08x)", random);
    return text;
}

// Whether a file can be renamed into a folder; what cannot be looked at is left to the rename to find.
bool same_file_system(const std::string& file, const std::string& folder) {
    struct stat file_info {};
    struct stat folder_info {};
    return ::stat(file.c_str(), &file_info) != 0 || ::stat(folder.c_str(), &folder_info) != 0 ||
           file_info.st_dev == folder_info.st_dev;
}

// The name of a document being copied into a folder on another file system.
const char* const staging_prefix = ".tavrel-";
// A folder printer's file: its folder's owner reads and writes it, the folder's group reads it.
constexpr unsigned folder_file_mode = 0640;
// A job file before it is handed over: the service's alone.
constexpr unsigned private_file_mode = 0600;
// What a client hears when the printer's folder does not answer.
const char* const folder_silent_failure = "the printer's folder does not answer";
// The failure a client hears when nothing more can be said.
const char* const rename_failure = "unable to rename job file";
// What a client hears when the printer's folder refuses the job's file (no permission, a read-only or
// failing disk).
const char* const folder_unwritable_failure = "the printer's folder cannot be written";
// What a client hears while the process that makes the calls on printers' folders is being made again.
const char* const folders_unreachable_failure = "the printers' folders cannot be reached now";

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

// A copy staged in a printer's folder goes from the folder held open, never by a path that the folder's
// owner may have turned into a link meanwhile.
void remove_staged(const winapi::held_folder& folder, const std::string& inside, const std::string& staged) {
    if (staged.compare(0, inside.size(), inside) != 0)
        return; // the spooled document itself, which its caller removes
    const winapi::error_code removed = folder.delete_file(staged.substr(inside.size()));
    if (removed != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "unable to remove %s: %d", staged.c_str(), static_cast<int>(removed));
}

// The length of the UTF-8 sequence at text[at], or 0 when none starts there.
std::size_t utf8_sequence_length(const std::string& text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

// Whether a folder printer's job is done once its file is in the folder, as a job file gets its name
// only once the whole document is in it.
bool done_by_its_file(const tavrel::printer& printer, const tavrel::printer::job& job) {
    return printer.virtual_kind() == tavrel::printer::keep_in_folder && !job.filename().empty();
}

// The folder a printer's job files go to.
std::string folder_of(const tavrel::printer& printer, const std::string& spool_folder) {
    return printer.directory.empty() ? spool_folder : printer.directory;
}

// Whether path names a file directly in folder.
bool is_in_folder(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() + 1 &&
           path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/' &&
           path.find('/', folder.size() + 1) == std::string::npos;
}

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
        daemon->look_for_job_file(
            printer, job->oid, job->filename(), peer_key_of(*job),
            [then = std::move(then)](bool there) { then(there ? tavrel::completed : tavrel::aborted); });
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

std::string daemon_impl::job_file_base_name(const std::string& job_name, std::size_t limit) {
    const std::string safe = rivlet::platform::safe_file_name(job_name);
    std::string name;
    for (std::size_t at = 0; at < safe.size();) {
        const unsigned char byte = static_cast<unsigned char>(safe[at]);
        const std::size_t length = utf8_sequence_length(safe, at);
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            name += '_';
            ++at;
            continue;
        }
        if (name.size() + length > limit)
            break;
        name.append(safe, at, length);
        at += length;
    }
    if (name.size() > limit)
        name.resize(limit);
    // A leading dot would hide the file, or make "." and "..".
    if (!name.empty() && name[0] == '.')
        name[0] = '_';
    return name.empty() ? std::string(unnamed_job_file).substr(0, limit) : name;
}

// ---- a job's file

namespace {

// What a job's file work holds and finds in the printer's folder. While a step of it runs on the
// folder's worker, only that worker touches it; between the steps, only the run loop.
struct job_file_work {
    std::string folder;   // as the printer names it
    std::string source;   // the spooled document
    std::string job_name; // without the extension the client may have named it with
    std::string extension;
    bool folder_owners = false; // the file goes to the owner of the folder
    // Which work this is to the folder helper, which makes its calls and keeps what it holds there (the
    // folder, the staged document) from one step to the next; whose steps they are there.
    std::uint64_t id = 0;
    std::string peer;
    bool asked = false; // a step of it was asked for (the service's copy)

    winapi::held_folder reached;
    std::string inside; // reached.path() + "/"; empty until the folder was reached
    std::string staged; // the document on the folder's file system: a hidden copy, or the source
    std::unique_ptr<held_file> identity;      // the staged document: only it is ever removed by its name
    std::unique_ptr<held_file> document;      // the same, readable, for the hand-over to the folder's owner
    std::map<std::size_t, std::string> bases; // by the room the suffix needs
    int attempt = 1;
    std::string name; // the free name found last
    bool moved = false;
    std::uintmax_t bytes = 0;

    // Set once the job was told it failed: a step that has not begun by then only cleans up.
    std::atomic<bool> abandoned{false};

    // What the last step found.
    bool failed = false;
    bool unreachable = false; // the step could not be asked, or its answer never came
    std::string failure;      // in words for the client
    bool late_file_removed = false;

    std::string file() const { return folder + "/" + name; }

    job_file_work() = default;
    job_file_work(const job_file_work&) = delete;
    job_file_work& operator=(const job_file_work&) = delete;
    // What the helper keeps of it goes after the steps asked before.
    ~job_file_work() {
        if (asked)
            tavrel::folder_helper::call(folder, peer, "job-file-forget", {std::to_string(id)}, nullptr);
    }
};

// The first name, from work.attempt on, that the folder does not hold; false when none is free.
bool find_free_name(job_file_work& work) {
    for (; work.attempt <= last_counter + random_suffix_attempts; ++work.attempt) {
        const std::string suffix = name_suffix(work.attempt);
        const std::size_t room = std::max(max_counter_bytes, suffix.size());
        std::string& base = work.bases[room];
        if (base.empty()) {
            const std::size_t limit = work.extension.size() + room < max_file_name_bytes
                                          ? max_file_name_bytes - work.extension.size() - room
                                          : 1;
            base = daemon_impl::job_file_base_name(work.job_name, limit);
        }
        work.name = base + suffix + work.extension;
        if (!exists(work.inside + work.name))
            return true;
    }
    return false;
}

void fail_in_folder(job_file_work& work, const char* failure) {
    work.failed = true;
    work.failure = failure;
    remove_staged(work.reached, work.inside, work.staged);
}

// The first step, in the folder: reached as its links lead (everything after goes into the folder
// reached now, whatever its path leads to meanwhile), the document staged on its file system and held,
// and the first free name.
void prepare_job_file(job_file_work& work) {
    std::uint32_t link_owner = 0;
    errno = 0;
    const winapi::error_code opened =
        winapi::open_folder_through_links(work.folder, work.reached, link_owner);
    const int cause = errno != 0 ? errno : EACCES;
    if (opened != winapi::ERROR_SUCCESS) {
        if (link_owner != 0)
            RV_LOG(rivlet::log::error,
                   "refusing the folder %s: a link of user %u on its way leads where that user cannot write",
                   work.folder.c_str(), link_owner);
        else
            RV_LOG_LIMITED(rivlet::log::error, "unable to open the folder %s: %s", work.folder.c_str(),
                           std::strerror(cause));
        work.failed = true;
        work.failure = folder_unwritable_failure;
        return;
    }
    work.inside = work.reached.path() + "/";
    // A rename cannot leave the file system: the document is first copied into the folder under a
    // hidden name and reaches the disk there, so its job name only ever shows a whole document.
    work.staged = work.source;
    if (!same_file_system(work.source, work.reached.path())) {
        winapi::error_code copied =
            winapi::get_temp_file_name(work.reached.path(), staging_prefix, work.staged);
        int cause = errno;
        if (copied == winapi::ERROR_SUCCESS) {
            copied = winapi::copy_file(work.source, work.staged);
            cause = errno;
        }
        if (copied == winapi::ERROR_DISK_FULL) {
            RV_LOG_LIMITED(rivlet::log::error, "unable to copy %s into %s: the folder is full",
                           work.source.c_str(), work.folder.c_str());
            return fail_in_folder(work, "the printer's folder is full");
        }
        if (copied != winapi::ERROR_SUCCESS) {
            RV_LOG_LIMITED(rivlet::log::error, "unable to copy %s into %s: %s", work.source.c_str(),
                           work.folder.c_str(), std::strerror(cause));
            return fail_in_folder(work, folder_unwritable_failure);
        }
    }
    work.identity = std::make_unique<held_file>(work.staged);
    // What is printed into a user's folder is that user's to read: handed over through the file itself,
    // which the folder's owner may rename or replace by a link once it is there.
    if (work.folder_owners)
        work.document = std::make_unique<held_file>(work.staged, O_RDONLY);
    struct stat staged {};
    if (work.identity->descriptor >= 0 && ::fstat(work.identity->descriptor, &staged) == 0)
        work.bytes = static_cast<std::uintmax_t>(staged.st_size);
    if (!find_free_name(work)) {
        RV_LOG_LIMITED(rivlet::log::error, "rename(%s, %s) failed", work.source.c_str(),
                       rivlet::log_text(work.file()).c_str());
        fail_in_folder(work, rename_failure);
    }
}

// After the move: the spooled original goes when a copy moved, and the folder's owner gets the file.
void finish_move(job_file_work& work) {
    if (work.staged != work.source && winapi::delete_file(work.source) != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "DeleteFile('%s') failed: %d", work.source.c_str(), errno);
    if (!work.folder_owners)
        return;
    // The document is in the folder whatever: a file its owner cannot read is logged, not undone.
    struct stat owner {};
    const char* failed = nullptr;
    const int descriptor = work.document ? work.document->descriptor : -1;
    int error = work.document ? work.document->open_error : 0;
    if (descriptor < 0)
        failed = "open";
    else if (::stat(work.reached.path().c_str(), &owner) != 0)
        failed = "stat";
    else if (::fchown(descriptor, owner.st_uid, owner.st_gid) != 0)
        failed = "fchown";
    else if (::fchmod(descriptor, folder_file_mode) != 0)
        failed = "fchmod";
    if (failed != nullptr && descriptor >= 0)
        error = errno;
    if (failed != nullptr)
        RV_LOG(rivlet::log::error, "unable to hand %s to the owner of %s: %s() failed: %s",
               rivlet::log_text(work.file()).c_str(), work.folder.c_str(), failed, std::strerror(error));
}

// Moves a document to its name, private to the service until the folder's owner gets it (finish_move),
// never replacing a file. A name another file took meanwhile is no failure: its caller takes the next one
// (jobs of one name that clients send at once race for it all the time).
bool move_private_no_replace(const std::string& from, const std::string& to) {
    const winapi::error_code secured = winapi::set_file_security(
        from, private_file_mode, static_cast<long>(::geteuid()), static_cast<long>(::getegid()));
    if (secured != winapi::ERROR_SUCCESS) {
        RV_LOG_LIMITED(rivlet::log::error, "unable to make %s the service's own: %s", from.c_str(),
                       std::strerror(errno));
        return false;
    }
    return move_no_replace(from, to);
}

// The second step: the staged document takes the name found, never replacing a file. A name taken
// between the look and the move gives the next free one, which the job's row names first (moved stays
// false); anything else is a failure.
void move_job_file(job_file_work& work) {
    if (move_private_no_replace(work.staged, work.inside + work.name)) {
        work.moved = true;
        finish_move(work);
        return;
    }
    if (exists(work.staged) && exists(work.inside + work.name)) {
        ++work.attempt;
        if (find_free_name(work))
            return;
    }
    fail_in_folder(work, folder_unwritable_failure);
}

// After the job was told it failed while its folder still held a step: what the step left goes, the
// staged copy or, when the file was moved after all, the file (only while its name still shows it).
void clean_job_file(job_file_work& work) {
    if (work.moved) {
        work.late_file_removed = work.identity && work.identity->remove_if_same(work.inside + work.name);
        return;
    }
    remove_staged(work.reached, work.inside, work.staged);
}

// The job's file, held since it was made, handed to the account its task runs as: its owner, readable by
// it alone. Through the file itself: its folder's owner may have swapped the folder for a link to
// another's by now, where a path would lead.
tavrel::folder_helper::fields hand_over_held_file(const job_file_work& work, std::uint32_t uid,
                                                  std::uint32_t gid) {
    const int descriptor = work.identity ? work.identity->descriptor : -1;
    if (!work.moved || descriptor < 0)
        return {"0", "the job's file is not held"};
    if (::fchownat(descriptor, "", uid, gid, AT_EMPTY_PATH) != 0 ||
        ::chmod(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), private_file_mode) != 0)
        return {"0", std::strerror(errno)};
    return {"1"};
}

// Whether the held file still shows at the name it was given, in the folder held since.
bool held_file_there(const job_file_work& work) {
    struct stat held {};
    struct stat named {};
    return work.moved && work.identity && work.identity->descriptor >= 0 &&
           ::fstat(work.identity->descriptor, &held) == 0 &&
           ::lstat((work.inside + work.name).c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// A job file an earlier run left, looked at as its folder's links lead there now: whether it is there
// ("1"), and whether it went to its reader ("1": it is no longer the service's own, owner-only file). A
// file still the service's own is removed when asked: nobody was handed it. Not in a folder where others
// may not remove what they did not make (the sticky bit): a name there may be another's file.
tavrel::folder_helper::fields settle_left_file(const std::string& path, bool remove_private) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return {"0", "0"};
    winapi::held_folder folder;
    std::uint32_t link_owner = 0;
    if (winapi::open_folder_through_links(slash == 0 ? "/" : path.substr(0, slash), folder, link_owner) !=
        winapi::ERROR_SUCCESS)
        return {"0", "0"};
    const std::string name = path.substr(slash + 1);
    struct stat file {};
    struct stat reached {};
    if (::stat(folder.path().c_str(), &reached) != 0 ||
        ::lstat((folder.path() + "/" + name).c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        return {"0", "0"};
    const bool private_file =
        file.st_uid == ::geteuid() && (file.st_mode & 07777) == private_file_mode && file.st_nlink == 1;
    if (!private_file)
        return {"1", "1"};
    if (remove_private && (reached.st_mode & S_ISVTX) == 0 &&
        folder.delete_file(name) == winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::info, "removed %s: an earlier run's job file that nobody was handed",
               rivlet::log_text(path).c_str());
    return {"1", "0"};
}

// ---- the folder helper's side of a job's file: the work of each job as it stands between its steps

enum class folder_step { prepare, move, clean };

struct kept_works {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<job_file_work>> works;
};

kept_works& helper_works() {
    static kept_works* shared = new kept_works;
    return *shared;
}

std::uint64_t work_id_of(const tavrel::folder_helper::fields& asked) {
    return asked.empty() ? 0 : std::strtoull(asked[0].c_str(), nullptr, 10);
}

// The work of id, made when make says so; null when there is none.
std::shared_ptr<job_file_work> kept_work(std::uint64_t id, bool make) {
    kept_works& shared = helper_works();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    std::shared_ptr<job_file_work>& work = shared.works[id];
    if (!work && make)
        work = std::make_shared<job_file_work>();
    if (!work)
        shared.works.erase(id);
    return work;
}

tavrel::folder_helper::fields answer_of(const job_file_work& work) {
    return {work.failed ? "1" : "0",
            work.failure,
            work.moved ? "1" : "0",
            work.name,
            std::to_string(work.bytes),
            work.late_file_removed ? "1" : "0",
            work.inside};
}

// What a step found, as the helper answered; a step that could not run (the helper ended under it)
// failed for want of the folders.
void take_answer(job_file_work& work, const tavrel::folder_helper::fields& answer) {
    if (answer.size() < 7) {
        work.failed = true;
        work.unreachable = true;
        work.failure = folders_unreachable_failure;
        return;
    }
    work.unreachable = false;
    work.failed = answer[0] == "1";
    work.failure = answer[1];
    work.moved = answer[2] == "1";
    work.name = answer[3];
    work.bytes = std::strtoull(answer[4].c_str(), nullptr, 10);
    work.late_file_removed = answer[5] == "1";
    work.inside = answer[6];
}

// One step in the folder, on its worker in the helper. A job told it failed while the step waited only
// cleans up.
tavrel::folder_helper::fields job_file_step_here(folder_step step,
                                                 const tavrel::folder_helper::fields& asked) {
    const std::shared_ptr<job_file_work> work = kept_work(work_id_of(asked), step == folder_step::prepare);
    if (!work)
        return {};
    if (step == folder_step::prepare && asked.size() >= 6) {
        work->folder = asked[1];
        work->source = asked[2];
        work->job_name = asked[3];
        work->extension = asked[4];
        work->folder_owners = asked[5] == "1";
    }
    if (work->abandoned && step != folder_step::clean) {
        if (step == folder_step::move)
            clean_job_file(*work);
        work->failed = true;
        return answer_of(*work);
    }
    switch (step) {
    case folder_step::prepare:
        prepare_job_file(*work);
        break;
    case folder_step::move:
        move_job_file(*work);
        break;
    case folder_step::clean:
        clean_job_file(*work);
        break;
    }
    return answer_of(*work);
}

[[maybe_unused]] const bool job_file_requests_handled = [] {
    using tavrel::folder_helper::fields;
    using tavrel::folder_helper::handle;
    handle("job-file-prepare",
           [](const fields& asked) { return job_file_step_here(folder_step::prepare, asked); });
    handle("job-file-move", [](const fields& asked) { return job_file_step_here(folder_step::move, asked); });
    handle("job-file-clean",
           [](const fields& asked) { return job_file_step_here(folder_step::clean, asked); });
    handle("job-file-forget", [](const fields& asked) {
        kept_works& shared = helper_works();
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.works.erase(work_id_of(asked));
        return fields();
    });
    // Told at once, beside a step that may hang: the steps not begun yet only clean up.
    handle(
        "job-file-abandon",
        [](const fields& asked) {
            if (const std::shared_ptr<job_file_work> work = kept_work(work_id_of(asked), true))
                work->abandoned = true;
            return fields();
        },
        true);
    // On a job's file held since it was made: {id, uid, gid}, {id} and {id}. A helper that holds no
    // such work (one started after the one that made the file ended) answers nothing, as an unreachable
    // folder does: its "no" would be taken for the file's.
    handle("job-file-hand", [](const fields& asked) {
        const std::shared_ptr<job_file_work> work = kept_work(work_id_of(asked), false);
        if (!work || asked.size() < 3)
            return fields();
        return hand_over_held_file(*work,
                                   static_cast<std::uint32_t>(std::strtoul(asked[1].c_str(), nullptr, 10)),
                                   static_cast<std::uint32_t>(std::strtoul(asked[2].c_str(), nullptr, 10)));
    });
    handle("job-file-remove", [](const fields& asked) {
        const std::shared_ptr<job_file_work> work = kept_work(work_id_of(asked), false);
        if (!work)
            return fields();
        if (!work->moved || !work->identity)
            return fields{"0"};
        return fields{work->identity->remove_if_same(work->inside + work->name) ? "1" : "0"};
    });
    handle("job-file-look", [](const fields& asked) {
        const std::shared_ptr<job_file_work> work = kept_work(work_id_of(asked), false);
        if (!work)
            return fields();
        return fields{held_file_there(*work) ? "1" : "0"};
    });
    // An earlier run's file, by its path: {path, "1" to remove it when nobody was handed it}.
    handle("job-file-settle", [](const fields& asked) {
        return asked.size() == 2 ? settle_left_file(asked[0], asked[1] == "1") : fields{"0", "0"};
    });
    return true;
}();

// The ids of the works, for the whole process: a test's daemons follow one another in it.
std::atomic<std::uint64_t> next_work_id{1};

// A line that clients can cause, written once a second at most with the count of those left out.
struct rated_line {
    std::time_t last = 0;
    unsigned long left_out = 0;

    // Whether the line may be written now; more then says how many were left out before it.
    bool allows(std::string& more) {
        const std::time_t now = std::time(nullptr);
        if (now == last) {
            ++left_out;
            return false;
        }
        last = now;
        more = left_out != 0 ? " (" + std::to_string(left_out) + " more left out)" : std::string();
        left_out = 0;
        return true;
    }
};
// One each for a job that fails at its folder's limit and one that fails at once: a line of one kind
// never hides the other.
rated_line folder_silent_line;
rated_line folder_silent_at_once_line;

} // namespace

// A made job's file as the folder helper holds it: its folder held open, the file itself.
struct daemon_impl::job_file_hold {
    std::shared_ptr<job_file_work> work;
};

// One job's file on its way: the run loop's side (the job, the row, the client's completion) and the
// folder's (job_file_work).
struct daemon_impl::job_file_run {
    std::uint64_t serial = 0;
    smart_ref<tavrel::printer> printer;
    smart_ref<tavrel::printer::job> job;
    std::string previous; // the job's file name before
    // Whose work each step back on the run loop is: it waits for that peer's turn.
    std::string peer_key;
    bool new_row = false;
    bool row_stored = false;
    airprint::job_file_completion done; // null once the job was told how it ended
    std::shared_ptr<job_file_work> work;
    job_file_step step = job_file_step::prepare; // the step under way in the folder, or run last
    bool in_folder = false;
    std::int64_t step_started = 0; // run-loop clock
    std::uint32_t folder_limit_seconds = 0;
    std::int64_t folder_left_ms = 0; // of the folder limit, which all steps share
    std::int64_t end_by = 0;         // a stop's deadline (run-loop clock); 0 for none
    std::int64_t storage_deadline = 0;
    bool waiting_for_storage = false;
    std::uint64_t generation = 0; // only the limit armed last counts
    std::string moving_to;        // the file the move step gives the document, as the row names it
    // How the job ends, told once what it staged in the folder is gone.
    std::optional<airprint::job_file_outcome> pending;
};

void daemon_impl::make_job_filename(const smart_ref<tavrel::printer>& printer,
                                    const smart_ref<tavrel::printer::job>& job,
                                    const std::string& source_path, const std::string& extension,
                                    airprint::job_file_completion done) {
    const auto run = std::make_shared<job_file_run>();
    run->serial = next_job_file_run_++;
    run->printer = printer;
    run->job = job;
    run->previous = job->filename();
    run->peer_key = peer_key_of(*job);
    run->new_row = job->oid == 0;
    run->done = std::move(done);
    run->end_by = job_files_end_by_;
    run->folder_limit_seconds = folder_limit_seconds();
    run->folder_left_ms = 1000ll * run->folder_limit_seconds;

    const auto work = std::make_shared<job_file_work>();
    work->folder = folder_of(*printer, spool_folder());
    work->source = source_path;
    work->extension = extension;
    work->id = next_work_id++;
    work->peer = run->peer_key;
    // A secure printer's file goes to its job user alone when the task starts; the spool folder's files
    // stay the service's.
    work->folder_owners = printer->virtual_kind() == tavrel::printer::keep_in_folder &&
                          !printer->directory.empty() && !printer->secure;
    // A client that names the job after its file ("report.pdf") already gave it the extension.
    work->job_name = job->name();
    if (work->job_name.size() > extension.size() && !extension.empty() &&
        std::equal(extension.rbegin(), extension.rend(), work->job_name.rbegin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
        work->job_name.resize(work->job_name.size() - extension.size());
    run->work = work;
    job_file_runs_[run->serial] = run;
    start_job_file(run);
}

void daemon_impl::start_job_file(const std::shared_ptr<job_file_run>& run) {
    // The job's row goes before its file: while the database holds changes back, the job waits, but
    // for changes it keeps for want of room, which no wait makes.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (database && database->commit_held() && database->short_of_room()) {
        refuse_job_without_room(run);
        return;
    }
    if (database && database->commit_held()) {
        RV_LOG(rivlet::log::info, "a job waits for the busy database before its row and file are made");
        wait_for_job_file_storage(run, false);
        return;
    }
    // A folder whose work has not answered within the whole limit will not answer this job in time.
    const std::int64_t silent_ms = tavrel::folder_helper::busy_for_ms(run->work->folder);
    if (silent_ms >= 1000ll * run->folder_limit_seconds) {
        std::string more;
        if (folder_silent_at_once_line.allows(more))
            RV_LOG(rivlet::log::error,
                   "the folder %s of printer '%s' has not answered for %lld s: a job fails at once%s",
                   run->work->folder.c_str(), run->printer->name.c_str(),
                   static_cast<long long>(silent_ms / 1000), more.c_str());
        end_job_file(run, airprint::job_file_result::folder_silent, folder_silent_failure);
        return;
    }
    job_file_to_folder(run, job_file_step::prepare);
}

bool daemon_impl::job_file_to_folder(const std::shared_ptr<job_file_run>& run, job_file_step step) {
    run->step = step;
    run->in_folder = true;
    run->step_started = rivlet::runloop::clock();
    const std::shared_ptr<job_file_work> work = run->work;
    const std::uint64_t serial = run->serial;
    // The run loop lives as long as the process: the worker may hand back whenever its call returns.
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    const auto back = [loop, serial, key = run->peer_key] {
        loop->dispatch([serial, key] {
            rivlet::peers::run_at_turn(key, [serial] { daemon_impl::instance()->job_file_back(serial); });
        });
    };
    const char* kind = step == job_file_step::prepare ? "job-file-prepare"
                       : step == job_file_step::move  ? "job-file-move"
                                                      : "job-file-clean";
    tavrel::folder_helper::fields asked{std::to_string(work->id)};
    if (step == job_file_step::prepare)
        asked.insert(asked.end(), {work->folder, work->source, work->job_name, work->extension,
                                   work->folder_owners ? "1" : "0"});
    work->asked = true;
    const bool queued =
        tavrel::folder_helper::call(work->folder, run->peer_key, kind, std::move(asked),
                                    [work, back](const tavrel::folder_helper::fields& answer) {
                                        take_answer(*work, answer);
                                        back();
                                    });
    if (!queued) {
        run->in_folder = false;
        // The process that makes the calls on folders is being made again: the client may try again.
        if (run->done)
            end_job_file(run, airprint::job_file_result::storage_busy, folders_unreachable_failure);
        else
            job_file_runs_.erase(serial);
        return false;
    }
    if (run->done)
        arm_job_file_limit(run);
    return true;
}

void daemon_impl::arm_job_file_limit(const std::shared_ptr<job_file_run>& run) {
    const std::int64_t now = rivlet::runloop::clock();
    std::int64_t interval = -1;
    if (run->in_folder)
        interval = std::max<std::int64_t>(run->folder_left_ms - (now - run->step_started), 0);
    if (run->end_by != 0)
        interval = std::max<std::int64_t>(
            interval < 0 ? run->end_by - now : std::min(interval, run->end_by - now), 0);
    if (interval < 0)
        return;
    const std::uint64_t generation = ++run->generation;
    const std::uint64_t serial = run->serial;
    const smart_ref<daemon_impl> self(this);
    rivlet::runloop::instance()->dispatch_after(
        static_cast<std::uint64_t>(interval),
        [self, serial, generation](void*) { self->job_file_overdue(serial, generation); });
}

void daemon_impl::job_file_back(std::uint64_t serial) {
    const auto found = job_file_runs_.find(serial);
    if (found == job_file_runs_.end())
        return;
    const std::shared_ptr<job_file_run> run = found->second;
    job_file_work& work = *run->work;
    run->in_folder = false;
    run->folder_left_ms -= rivlet::runloop::clock() - run->step_started;
    ++run->generation;
    if (!run->done) {
        // The job was told it failed while this step ran: what the step made goes.
        if (run->step != job_file_step::clean && !work.failed && !work.inside.empty()) {
            job_file_to_folder(run, job_file_step::clean);
            return;
        }
        if (work.late_file_removed)
            RV_LOG(rivlet::log::warning,
                   "the file %s of job '%s' of printer '%s' appeared after the job had failed: removed",
                   rivlet::log_text(work.file()).c_str(), rivlet::log_text(run->job->name()).c_str(),
                   run->printer->name.c_str());
        job_file_runs_.erase(found);
        return;
    }
    if (run->step == job_file_step::clean) {
        tell_job_file(*run, run->pending.value_or(airprint::job_file_outcome{}));
        job_file_runs_.erase(found);
        return;
    }
    if (work.failed) {
        end_job_file(run,
                     work.unreachable ? airprint::job_file_result::storage_busy
                                      : airprint::job_file_result::failed,
                     work.failure);
        return;
    }
    if (!work.moved) {
        store_job_file_row(run);
        return;
    }
    RV_LOG(rivlet::log::info, "setting job filename to '%s'", rivlet::log_text(work.file()).c_str());
    job_file_bytes_[run->job->oid] = work.bytes;
    const auto hold = std::make_shared<job_file_hold>();
    hold->work = run->work;
    job_file_holds_[run->job->oid] = hold;
    end_job_file(run, airprint::job_file_result::made, std::string());
}

void daemon_impl::store_job_file_row(const std::shared_ptr<job_file_run>& run) {
    const smart_ref<tavrel::printer::job>& job = run->job;
    // Read here, between the steps: the worker may change the name once the move has begun.
    run->moving_to = run->work->file();
    job->set_filename(run->moving_to);
    // A run killed after this leaves a job whose file is missing, which the next start ends; never a
    // file that no job names.
    switch (try_write([&job] { return job->save(false); })) {
    case write_outcome::stored:
        run->row_stored = true;
        job_file_to_folder(run, job_file_step::move);
        return;
    case write_outcome::held:
        // Held, not yet on the disk: the file waits with the job.
        run->row_stored = true;
        forget_new_job_row(*run);
        RV_LOG(rivlet::log::info, "a job waits for the busy database before its row and file are made");
        wait_for_job_file_storage(run, false);
        return;
    case write_outcome::refused:
        forget_new_job_row(*run);
        wait_for_job_file_storage(run, true);
        return;
    case write_outcome::full:
        refuse_job_without_room(run);
        return;
    case write_outcome::failed:
        RV_LOG(rivlet::log::error, "unable to save job");
        end_job_file(run, airprint::job_file_result::failed, "unable to save job");
        return;
    }
}

void daemon_impl::refuse_job_without_room(const std::shared_ptr<job_file_run>& run) {
    RV_LOG_LIMITED(rivlet::log::warning,
                   "the database's disk is full: new jobs are refused until it has room");
    end_job_file(run, airprint::job_file_result::storage_busy, airprint::storage_full_message);
}

void daemon_impl::wait_for_job_file_storage(const std::shared_ptr<job_file_run>& run, bool refused) {
    const std::int64_t now = rivlet::runloop::clock();
    if (run->storage_deadline == 0)
        run->storage_deadline = now + storage_wait_limit_ms;
    std::int64_t left = run->storage_deadline - now;
    if (run->end_by != 0)
        left = std::min(left, run->end_by - now);
    if (left <= 0) {
        end_job_file(run, airprint::job_file_result::storage_busy, airprint::storage_busy_message);
        return;
    }
    run->waiting_for_storage = true;
    const std::uint64_t serial = run->serial;
    const smart_ref<daemon_impl> self(this);
    wait_for_storage(static_cast<std::uint32_t>(left), refused, [self, serial](bool free) {
        const auto found = self->job_file_runs_.find(serial);
        if (found == self->job_file_runs_.end() || !found->second->done)
            return; // told meanwhile, by a stop
        const std::shared_ptr<job_file_run> run = found->second;
        run->waiting_for_storage = false;
        if (!free) {
            self->end_job_file(run, airprint::job_file_result::storage_busy, airprint::storage_busy_message);
            return;
        }
        // On from where it waited: before the folder was reached, or at the row.
        if (run->work->inside.empty())
            self->start_job_file(run);
        else
            self->store_job_file_row(run);
    });
}

void daemon_impl::job_file_overdue(std::uint64_t serial, std::uint64_t generation) {
    const auto found = job_file_runs_.find(serial);
    if (found == job_file_runs_.end() || found->second->generation != generation || !found->second->done)
        return;
    const std::shared_ptr<job_file_run> run = found->second;
    const bool stopping = run->end_by != 0 && rivlet::runloop::clock() >= run->end_by;
    if (run->in_folder && run->step == job_file_step::clean) {
        RV_LOG(rivlet::log::error,
               "the folder %s of printer '%s' has not answered %s: what job '%s' staged there stays",
               run->work->folder.c_str(), run->printer->name.c_str(),
               stopping ? "before the stop"
                        : ("within " + std::to_string(run->folder_limit_seconds) + " s").c_str(),
               rivlet::log_text(run->job->name()).c_str());
        tell_job_file(*run, run->pending.value_or(airprint::job_file_outcome{}));
        return;
    }
    if (run->in_folder) {
        const job_file_work& work = *run->work;
        const std::string when =
            stopping ? "before the stop" : "within " + std::to_string(run->folder_limit_seconds) + " s";
        const std::string file =
            run->step == job_file_step::move
                ? "; its file " + rivlet::log_text(run->moving_to) + " is removed should it appear"
                : std::string();
        std::string more;
        if (folder_silent_line.allows(more))
            RV_LOG(rivlet::log::error,
                   "the folder %s of printer '%s' has not answered %s: job '%s' fails%s%s",
                   work.folder.c_str(), run->printer->name.c_str(), when.c_str(),
                   rivlet::log_text(run->job->name()).c_str(), file.c_str(), more.c_str());
        end_job_file(run, airprint::job_file_result::folder_silent,
                     stopping ? "the service is stopping, and the printer's folder does not answer"
                              : folder_silent_failure);
        return;
    }
    if (run->waiting_for_storage)
        end_job_file(run, airprint::job_file_result::storage_busy, airprint::storage_busy_message);
}

void daemon_impl::end_job_file(const std::shared_ptr<job_file_run>& run, airprint::job_file_result result,
                               const std::string& message) {
    ++run->generation;
    run->waiting_for_storage = false;
    if (result != airprint::job_file_result::made)
        forget_new_job_row(*run);
    const job_file_work& work = *run->work;
    // What a job that failed staged in its folder goes first, while the folder answers: nothing of the
    // job is left when it is told.
    if (run->done && !run->in_folder && result != airprint::job_file_result::made && !work.inside.empty() &&
        !work.failed && !work.moved && run->step != job_file_step::clean) {
        run->pending = airprint::job_file_outcome{result, message};
        job_file_to_folder(run, job_file_step::clean);
        return;
    }
    tell_job_file(*run, airprint::job_file_outcome{result, message});
    // A step still in the folder cleans up when it comes back.
    if (!run->in_folder)
        job_file_runs_.erase(run->serial);
}

void daemon_impl::tell_job_file(job_file_run& run, const airprint::job_file_outcome& outcome) {
    ++run.generation;
    if (outcome.result != airprint::job_file_result::made) {
        run.work->abandoned = true;
        if (run.work->asked)
            tavrel::folder_helper::tell("job-file-abandon", {std::to_string(run.work->id)});
    }
    airprint::job_file_completion done = std::move(run.done);
    run.done = nullptr;
    if (done)
        rivlet::runloop::instance()->dispatch([done = std::move(done), outcome, key = run.peer_key] {
            rivlet::peers::run_at_turn(key, [done, outcome] { done(outcome); });
        });
}

void daemon_impl::forget_new_job_row(job_file_run& run) {
    // The job must not point at a name that is another document, nor stay without its file.
    const smart_ref<tavrel::printer::job>& job = run.job;
    job->set_filename(run.previous);
    if (!run.new_row) {
        job->save(false);
        return;
    }
    if (run.row_stored || job->oid != 0)
        job->remove();
    run.row_stored = false;
    job->oid = 0;
    job->dirty = true;
}

void daemon_impl::end_job_files_by(std::int64_t deadline) {
    job_files_end_by_ = deadline;
    for (const auto& [serial, run] : job_file_runs_) {
        if (!run->done)
            continue;
        run->end_by = deadline;
        arm_job_file_limit(run);
    }
}

void daemon_impl::tell_unfinished_job_files() const {
    for (const auto& [serial, run] : job_file_runs_) {
        if (!run->in_folder)
            continue;
        const job_file_work& work = *run->work;
        const long long silent_s = (rivlet::runloop::clock() - run->step_started) / 1000;
        const std::string job = run->job->oid != 0 ? "job " + std::to_string(run->job->oid) + " ('" +
                                                         rivlet::log_text(run->job->name()) + "')"
                                                   : "job '" + rivlet::log_text(run->job->name()) + "'";
        // A move under way may still give the file its name.
        const bool may_appear =
            run->step == job_file_step::move || (run->step == job_file_step::clean && work.moved);
        RV_LOG(rivlet::log::warning,
               "stopping: %s of printer '%s' could not be finished: its folder %s has not answered for %lld "
               "s%s%s%s",
               job.c_str(), run->printer->name.c_str(), work.folder.c_str(), silent_s,
               may_appear ? "; should " : "", may_appear ? rivlet::log_text(run->moving_to).c_str() : "",
               may_appear ? " appear, no job names it" : "");
    }
}

std::uint32_t daemon_impl::folder_limit_seconds() {
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    return std::min(default_folder_limit_seconds,
                    settings ? settings->seconds_value(folder_limit_key, default_folder_limit_seconds)
                             : default_folder_limit_seconds);
}

void daemon_impl::hand_over_held_file(std::int64_t job_oid, std::uint32_t uid, std::uint32_t gid,
                                      std::function<void(bool handed)> handed) {
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    const auto found = job_file_holds_.find(job_oid);
    if (found == job_file_holds_.end()) {
        loop->dispatch([handed = std::move(handed)] { handed(false); });
        return;
    }
    const std::shared_ptr<job_file_work> work = found->second->work;
    const auto back = [loop, work, job_oid, handed](const tavrel::folder_helper::fields& answer) {
        const bool done = !answer.empty() && answer[0] == "1";
        const std::string why = answer.size() > 1 ? answer[1] : "the folders cannot be reached";
        loop->dispatch([work, job_oid, handed, done, why] {
            if (!done)
                RV_LOG(rivlet::log::error, "unable to hand the file %s of job %lld to its account: %s",
                       rivlet::log_text(work->file()).c_str(), static_cast<long long>(job_oid), why.c_str());
            handed(done);
        });
    };
    if (!tavrel::folder_helper::call(work->folder, work->peer, "job-file-hand",
                                     {std::to_string(work->id), std::to_string(uid), std::to_string(gid)},
                                     back))
        back({});
}

void daemon_impl::remove_held_file(std::int64_t job_oid, std::function<void()> then) {
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    const auto found = job_file_holds_.find(job_oid);
    if (found == job_file_holds_.end()) {
        if (then)
            loop->dispatch(std::move(then));
        return;
    }
    // Out of the map at once: the hold lives on in the call, and goes once the file has.
    const std::shared_ptr<job_file_hold> hold = found->second;
    job_file_holds_.erase(found);
    const std::shared_ptr<job_file_work> work = hold->work;
    const auto back = [loop, hold, job_oid, then](const tavrel::folder_helper::fields& answer) {
        const bool answered = !answer.empty();
        loop->dispatch([hold, job_oid, then, answered] {
            if (!answered)
                RV_LOG(rivlet::log::error, "the file %s of job %lld stays: its folder could not be reached",
                       rivlet::log_text(hold->work->file()).c_str(), static_cast<long long>(job_oid));
            if (then)
                then();
        });
    };
    if (!tavrel::folder_helper::call(work->folder, work->peer, "job-file-remove", {std::to_string(work->id)},
                                     back))
        back({});
}

void daemon_impl::release_held_file(std::int64_t job_oid) {
    job_file_holds_.erase(job_oid);
}

void daemon_impl::discard_job_file(std::int64_t job_oid) {
    job_file_bytes_.erase(job_oid);
    remove_held_file(job_oid, nullptr);
}

void daemon_impl::look_for_job_file(const smart_ref<tavrel::printer>& printer, std::int64_t job_oid,
                                    const std::string& path, const std::string& peer_key,
                                    std::function<void(bool there)> then) {
    const std::string folder = folder_of(*printer, spool_folder());
    const std::uint64_t serial = next_file_look_++;
    file_looks_[serial] = std::move(then);
    const auto held = job_file_holds_.find(job_oid);
    ask_for_job_file(serial, folder, path, peer_key,
                     held != job_file_holds_.end() ? held->second : std::shared_ptr<job_file_hold>());
    const smart_ref<daemon_impl> self(this);
    const std::uint32_t limit_seconds = folder_limit_seconds();
    rivlet::runloop::instance()->dispatch_after(1000ull * limit_seconds, [self, serial, folder, path,
                                                                          limit_seconds](void*) {
        if (self->file_looks_.count(serial) == 0)
            return;
        RV_LOG(rivlet::log::warning, "the folder %s has not answered within %u s: %s is taken as not there",
               folder.c_str(), limit_seconds, rivlet::log_text(path).c_str());
        self->file_look_back(serial, false);
    });
}

void daemon_impl::ask_for_job_file(std::uint64_t serial, const std::string& folder, const std::string& path,
                                   const std::string& peer_key, const std::shared_ptr<job_file_hold>& hold) {
    rivlet::runloop* const target = rivlet::runloop::instance().get();
    // No answer at all (the folder helper ended, or none serves now): asked again by its path, as the
    // folder's links lead there now, until the look's limit.
    const auto again = [target, serial, folder, path, peer_key] {
        target->dispatch_after(retry_look_ms, [serial, folder, path, peer_key](void*) {
            const smart_ref<daemon_impl> self = daemon_impl::instance();
            if (self->file_looks_.count(serial) != 0)
                self->ask_for_job_file(serial, folder, path, peer_key, nullptr);
        });
    };
    auto look = [serial, target, peer_key, again](const tavrel::folder_helper::fields& answer) {
        if (answer.empty()) {
            target->dispatch(again);
            return;
        }
        const bool there = answer[0] == "1";
        target->dispatch([serial, there, peer_key] {
            rivlet::peers::run_at_turn(
                peer_key, [serial, there] { daemon_impl::instance()->file_look_back(serial, there); });
        });
    };
    // The file held since it was made, at the name it was given; else by its path.
    const bool queued =
        hold ? tavrel::folder_helper::call(hold->work->folder, peer_key, "job-file-look",
                                           {std::to_string(hold->work->id)}, std::move(look))
             : tavrel::folder_helper::call(folder, peer_key, "job-file-settle", {path, "0"}, std::move(look));
    if (!queued)
        again();
}

void daemon_impl::file_look_back(std::uint64_t serial, bool there) {
    const auto found = file_looks_.find(serial);
    if (found == file_looks_.end())
        return;
    const std::function<void(bool)> then = std::move(found->second);
    file_looks_.erase(found);
    then(there);
}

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
    const bool interactive =
        !preflight && (kind == tavrel::printer::open_with_program || kind == tavrel::printer::keep_in_folder);

    const std::shared_ptr<print_run> run = std::make_shared<print_run>();
    run->preflight = preflight;
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    run->first_report_ms = 1000ull * (settings ? settings->seconds_value(first_report_limit_key,
                                                                         default_first_report_limit_seconds)
                                               : default_first_report_limit_seconds);
    run->silence_ms =
        1000ull * (settings ? settings->seconds_value(silence_limit_key, default_silence_limit_seconds)
                            : default_silence_limit_seconds);
    // The size the file had when it was made; a file the service made elsewhere (a preflight's) is in
    // its own spool folder.
    const auto made = job_file_bytes_.find(job->oid);
    struct stat document {};
    if (made != job_file_bytes_.end()) {
        run->document_bytes = made->second;
        job_file_bytes_.erase(made);
    } else if (::stat(job->filename().c_str(), &document) == 0) {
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
    const std::string job_file = job->filename();
    const bool in_spool_folder = is_in_folder(job_file, spool_folder());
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
            job_file, private_file_mode, static_cast<long>(uid), static_cast<long>(gid));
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
        }
    };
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
    refused = false;
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database) {
        done(cancel_result::failed, 0);
        return false;
    }
    // A client's change: stored, or nothing of it, never held in memory to be lost at a stop.
    int result = 0;
    std::string cause;
    {
        const rivlet::database::quiet_failures quiet(database);
        rivlet::database::write_set writes;
        result = writes.begun();
        if (result == 0 && !row->save(false)) {
            result = writes.drop();
            if (result == 0)
                result = 1; // SQLITE_ERROR
        }
        if (result == 0)
            result = writes.commit();
        if (result != 0)
            database->last_failure(cause);
    }
    if (result == 0)
        return true;
    const long long oid = static_cast<long long>(row->oid);
    if (another_programs_lock(result)) {
        refused = true;
        return false;
    }
    if (database->short_of_room() || (result & 0xff) == 13 /* SQLITE_FULL */) {
        RV_LOG(rivlet::log::error, "unable to store the end of job %lld: %s (%s)", oid,
               airprint::storage_full_message, cause.c_str());
        done(cancel_result::storage_full, 0);
        return false;
    }
    RV_LOG(rivlet::log::error, "unable to store the end of job %lld: %s (%s)", oid,
           airprint::storage_failing_message, cause.c_str());
    done(cancel_result::storage_failing, 0);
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

// A folder printer's job of the earlier run is done when its whole file is in the folder for its reader
// (a secure printer's file went to its job user at its task's start, and one that nobody was handed
// goes).
// The folder is looked at off the start, which serves meanwhile, as its links lead there now, and the job
// keeps its state until the folder answers, however long it takes: only the answer can tell how the job
// ended.
void settle_by_its_file(std::int64_t oid, const std::string& folder, const std::string& path, bool secure) {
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
    if (!tavrel::folder_helper::call(folder, std::string(), "job-file-settle", {path, secure ? "1" : "0"},
                                     looked)) {
        RV_LOG(rivlet::log::error,
               "unable to look in the folder %s: job %lld of the earlier run is settled at the next start",
               folder.c_str(), static_cast<long long>(oid));
        return;
    }
    const std::uint32_t limit_seconds = daemon_impl::folder_limit_seconds();
    loop->dispatch_after(1000ull * limit_seconds, [answered, folder, oid, limit_seconds](void*) {
        if (!*answered)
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
            settle_by_its_file(row->oid, folder_of(*target, spool_folder()), row->filename(), target->secure);
            continue;
        }
        int state = tavrel::aborted;
        if (target && target->virtual_kind() == tavrel::printer::spooler && row->native_id() > 0)
            state = spooler_outcome(target->name, row->native_id(), printers);
        // A program printer's file that nobody was handed goes with its aborted job.
        if (target && target->virtual_kind() == tavrel::printer::open_with_program &&
            !row->filename().empty())
            tavrel::folder_helper::call(folder_of(*target, spool_folder()), std::string(), "job-file-settle",
                                        {row->filename(), "1"}, nullptr);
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
