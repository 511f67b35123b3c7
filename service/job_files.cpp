// A job's file on the service's side: the steps the folder helper is asked for (folder_files.h) to make
// it in its printer's folder, the job's row that names it, the limits the folder is given, and the
// later hand-over, looks and removal, each reaching only the file made. What a helper that ended under a
// step left goes once that helper is gone.
#include "job_files.h"

#include "configuration.h"
#include "daemon.h"
#include "folder_files.h"
#include "folder_helper.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/files.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

using rivlet::smart_ref;
namespace folder_files = tavrel::folder_files;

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

namespace tavrel::job_files {

namespace {
// How long the process that makes the calls on folders may keep silent before a call that waits on a
// folder is taken as failed by it: a helper that serves answers at once, so a quarter of the folder's
// limit is plenty where that is less.
constexpr std::int64_t helper_silence_ms = 5000;
} // namespace

std::string peer_key_of(const tavrel::printer::job& job) {
    const smart_ref<rivlet::ip::endpoint> source = job.addr();
    sockaddr_storage address{};
    if (!source || source->to_sockaddr(address) == 0)
        return std::string();
    return rivlet::ip::peer_key(reinterpret_cast<const sockaddr*>(&address));
}

std::string folder_of(const tavrel::printer& printer, const std::string& spool_folder) {
    return printer.directory.empty() ? spool_folder : printer.directory;
}

bool is_in_folder(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() + 1 &&
           path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/' &&
           path.find('/', folder.size() + 1) == std::string::npos;
}

bool done_by_its_file(const tavrel::printer& printer, const tavrel::printer::job& job) {
    return printer.virtual_kind() == tavrel::printer::keep_in_folder && !job.filename().empty();
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int64_t helper_silent_ms(std::uint32_t folder_limit_seconds) {
    const std::int64_t silent_ms = tavrel::folder_helper::silent_for_ms();
    return silent_ms != 0 &&
                   silent_ms >= std::min<std::int64_t>(helper_silence_ms, 250ll * folder_limit_seconds)
               ? silent_ms
               : 0;
}

} // namespace tavrel::job_files

using namespace tavrel::job_files;

namespace {

// What a job whose name leaves nothing is stored as.
const char* const unnamed_job_file = "untitled";
// The most the record of what failed job files may leave, kept for the next start, holds.
constexpr std::size_t max_leftovers_bytes = 1 << 20;
// What a client hears when the printer's folder does not answer.
const char* const folder_silent_failure = "the printer's folder does not answer";
// What a client hears while the process that makes the calls on printers' folders is being made again,
// or does not answer.
const char* const folders_unreachable_failure = "the printers' folders cannot be reached now";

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

// What the service knows of a job's file work in the folder helper: what it asked, and what the last
// step found. Only the run loop touches it.
struct job_file_work {
    folder_files::making asked;
    std::string peer;          // whose steps they are in the helper
    bool asked_helper = false; // a step of it was asked for
    folder_files::standing state;
    bool unreachable = false; // the last step could not be asked, or its answer never came
    std::uintmax_t document_bytes = 0;

    const std::string& folder() const { return asked.folder; }
    std::string file() const { return asked.folder + "/" + state.name; }
    folder_files::reach reached() const { return {asked.work, asked.folder, state.name, state.id}; }

    job_file_work() = default;
    job_file_work(const job_file_work&) = delete;
    job_file_work& operator=(const job_file_work&) = delete;
    // What the helper keeps of it goes after the steps asked before.
    ~job_file_work() {
        if (asked_helper)
            tavrel::folder_helper::call(folder(), peer, folder_files::kinds::forget,
                                        {std::to_string(asked.work)}, nullptr);
    }
};

// What a step found, as the helper answered; a step that could not run (the helper ended under it)
// failed for want of the folders.
void take_answer(job_file_work& work, const tavrel::folder_helper::fields& answer) {
    folder_files::standing found;
    if (!folder_files::standing::decode(answer, found)) {
        work.state.failed = true;
        work.unreachable = true;
        work.state.failure = folders_unreachable_failure;
        return;
    }
    work.unreachable = false;
    work.state = found;
}

// The ids of the works, for the whole process: a test's daemons follow one another in it.
std::atomic<std::uint64_t> next_work_id{1};

// Whether the process that makes the calls on folders has kept silent long enough that a job waiting
// on its folder is failed by it, not by the folder; says so in one line a second at most.
bool helper_fails(const std::string& job_name, std::uint32_t folder_limit_seconds) {
    const std::int64_t silent_ms = helper_silent_ms(folder_limit_seconds);
    if (silent_ms == 0)
        return false;
    RV_LOG_LIMITED(
        rivlet::log::error,
        "the process that makes the calls on printers' folders has not answered for %lld s: job '%s' "
        "fails",
        static_cast<long long>(silent_ms / 1000), rivlet::log_text(job_name).c_str());
    return true;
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
    std::string previous;    // the job's file name before
    std::string previous_id; // and the file's id
    // Whose work each step back on the run loop is: it waits for that peer's turn.
    std::string peer_key;
    bool new_row = false;
    bool row_stored = false;
    airprint::job_file_completion done; // null once the job was told how it ended
    std::shared_ptr<job_file_work> work;
    job_file_step step = job_file_step::prepare; // the step under way in the folder, or run last
    bool in_folder = false;
    bool move_asked = false;       // a move step was asked: the file may have its name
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
    run->previous_id = job->file_id();
    run->peer_key = peer_key_of(*job);
    run->new_row = job->oid == 0;
    run->done = std::move(done);
    run->end_by = job_files_end_by_;
    run->folder_limit_seconds = folder_limit_seconds();
    run->folder_left_ms = 1000ll * run->folder_limit_seconds;

    const auto work = std::make_shared<job_file_work>();
    folder_files::making& asked = work->asked;
    asked.work = next_work_id++;
    asked.folder = folder_of(*printer, spool_folder());
    asked.source = source_path;
    asked.extension = extension;
    asked.staged_name = folder_files::new_staged_name();
    // A folder printer's file in a folder of its own is its owner's; a secure printer's goes to its job
    // user alone when the task starts, and a program printer's to whoever the program runs as; the spool
    // folder's files stay the service's.
    if (printer->directory.empty())
        asked.kept = folder_files::making::keeping::own_folder;
    else if (printer->virtual_kind() == tavrel::printer::keep_in_folder && !printer->secure)
        asked.kept = folder_files::making::keeping::folder_owners;
    else
        asked.kept = folder_files::making::keeping::private_until_handed;
    work->peer = run->peer_key;
    struct stat document {};
    if (::stat(source_path.c_str(), &document) == 0)
        work->document_bytes = static_cast<std::uintmax_t>(document.st_size);
    // A client that names the job after its file ("report.pdf") already gave it the extension.
    asked.job_name = job->name();
    if (asked.job_name.size() > extension.size() && !extension.empty() &&
        std::equal(extension.rbegin(), extension.rend(), asked.job_name.rbegin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
        asked.job_name.resize(asked.job_name.size() - extension.size());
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
    if (helper_fails(run->job->name(), run->folder_limit_seconds)) {
        end_job_file(run, airprint::job_file_result::storage_busy, folders_unreachable_failure);
        return;
    }
    // A folder whose work has not answered within the whole limit will not answer this job in time.
    const std::int64_t silent_ms = tavrel::folder_helper::busy_for_ms(run->work->folder());
    if (silent_ms >= 1000ll * run->folder_limit_seconds) {
        RV_LOG_LIMITED(rivlet::log::error,
                       "the folder %s of printer '%s' has not answered for %lld s: a job fails at once",
                       run->work->folder().c_str(), run->printer->name.c_str(),
                       static_cast<long long>(silent_ms / 1000));
        end_job_file(run, airprint::job_file_result::folder_silent, folder_silent_failure);
        return;
    }
    job_file_to_folder(run, job_file_step::prepare);
}

bool daemon_impl::job_file_to_folder(const std::shared_ptr<job_file_run>& run, job_file_step step) {
    run->step = step;
    run->in_folder = true;
    run->step_started = rivlet::runloop::clock();
    if (step == job_file_step::move)
        run->move_asked = true;
    const std::shared_ptr<job_file_work> work = run->work;
    const std::uint64_t serial = run->serial;
    // The run loop lives as long as the process: the worker may hand back whenever its call returns.
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    const auto back = [loop, serial, key = run->peer_key](const tavrel::folder_helper::fields& answer) {
        loop->dispatch([serial, key, answer] {
            rivlet::peers::run_at_turn(
                key, [serial, answer] { daemon_impl::instance()->job_file_back(serial, answer); });
        });
    };
    const char* kind = step == job_file_step::prepare ? folder_files::kinds::prepare
                       : step == job_file_step::move  ? folder_files::kinds::move
                                                      : folder_files::kinds::clean;
    tavrel::folder_helper::fields asked =
        step == job_file_step::prepare ? work->asked.encode()
                                       : tavrel::folder_helper::fields{std::to_string(work->asked.work)};
    work->asked_helper = true;
    const bool queued =
        tavrel::folder_helper::call(work->folder(), run->peer_key, kind, std::move(asked), back);
    if (!queued) {
        run->in_folder = false;
        // The process that makes the calls on folders is being made again: the client may try again.
        // What an earlier step of it made there goes once a helper serves.
        if (step != job_file_step::prepare)
            note_job_file_leftovers(*run);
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

void daemon_impl::job_file_back(std::uint64_t serial, const tavrel::folder_helper::fields& answer) {
    const auto found = job_file_runs_.find(serial);
    if (found == job_file_runs_.end())
        return;
    const std::shared_ptr<job_file_run> run = found->second;
    job_file_work& work = *run->work;
    take_answer(work, answer);
    run->in_folder = false;
    run->folder_left_ms -= rivlet::runloop::clock() - run->step_started;
    ++run->generation;
    // The helper ended under the step: what it made there goes once it is gone, by a helper of its own.
    if (work.unreachable)
        note_job_file_leftovers(*run);
    if (!run->done) {
        // The job was told it failed while this step ran: what the step made goes.
        if (run->step != job_file_step::clean && !work.state.failed) {
            job_file_to_folder(run, job_file_step::clean);
            return;
        }
        if (work.state.late_file_removed)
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
    if (work.state.failed) {
        end_job_file(run,
                     work.unreachable ? airprint::job_file_result::storage_busy
                                      : airprint::job_file_result::failed,
                     work.state.failure);
        return;
    }
    if (!work.state.moved) {
        store_job_file_row(run);
        return;
    }
    RV_LOG(rivlet::log::info, "setting job filename to '%s'", rivlet::log_text(work.file()).c_str());
    job_file_bytes_[run->job->oid] = work.state.bytes;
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
    // The very file made: nothing else of that name is ever taken for it.
    job->set_file_id(run->work->state.id.text());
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
        // On from where it waited: before the folder was asked anything, or at the row.
        if (!run->work->asked_helper)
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
               run->work->folder().c_str(), run->printer->name.c_str(),
               stopping ? "before the stop"
                        : ("within " + std::to_string(run->folder_limit_seconds) + " s").c_str(),
               rivlet::log_text(run->job->name()).c_str());
        tell_job_file(*run, run->pending.value_or(airprint::job_file_outcome{}));
        return;
    }
    if (run->in_folder && !stopping && helper_fails(run->job->name(), run->folder_limit_seconds)) {
        end_job_file(run, airprint::job_file_result::storage_busy, folders_unreachable_failure);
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
        RV_LOG_LIMITED(rivlet::log::error,
                       "the folder %s of printer '%s' has not answered %s: job '%s' fails%s",
                       work.folder().c_str(), run->printer->name.c_str(), when.c_str(),
                       rivlet::log_text(run->job->name()).c_str(), file.c_str());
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
    // What a job that failed made in its folder goes first, while the folder answers: nothing of the job
    // is left when it is told.
    if (run->done && !run->in_folder && result != airprint::job_file_result::made && work.asked_helper &&
        !work.unreachable && !work.state.failed && !work.state.moved && run->step != job_file_step::clean) {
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
    if (outcome.result != airprint::job_file_result::made && run.work->asked_helper)
        tavrel::folder_helper::tell(folder_files::kinds::abandon, {std::to_string(run.work->asked.work)});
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
    job->set_file_id(run.previous_id);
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
            run->step == job_file_step::move || (run->step == job_file_step::clean && work.state.moved);
        RV_LOG(rivlet::log::warning,
               "stopping: %s of printer '%s' could not be finished: its folder %s has not answered for %lld "
               "s%s%s%s",
               job.c_str(), run->printer->name.c_str(), work.folder().c_str(), silent_s,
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

// ---- what a helper that ended left

void daemon_impl::note_job_file_leftovers(const job_file_run& run, bool told) {
    const job_file_work& work = *run.work;
    if (work.asked.kept == folder_files::making::keeping::own_folder)
        return; // the service's own folder: the next start's look at the spool takes what is left there
    // The staged name is the service's own choice: a file there that is as the making left it is its.
    folder_leftover staged;
    staged.where = {0, work.folder(), work.asked.staged_name,
                    work.state.staged_named ? work.state.id : folder_files::file_id{}};
    staged.most_bytes = std::max(work.document_bytes, work.state.bytes);
    folder_leftovers_.push_back(staged);
    // A move under way may have given the file its name: only that very file goes from it.
    if (run.move_asked && work.state.id.known()) {
        folder_leftover named;
        named.where = {0, work.folder(), name_of(run.moving_to), work.state.id};
        named.most_bytes = staged.most_bytes;
        folder_leftovers_.push_back(named);
    }
    if (!told)
        return;
    RV_LOG(rivlet::log::warning,
           "what job '%s' was making in the folder %s when the process that makes the calls on printers' "
           "folders ended goes once that process is gone",
           rivlet::log_text(run.job->name()).c_str(), work.folder().c_str());
    watch_for_ended_helpers();
    remove_job_file_leftovers();
}

void daemon_impl::watch_for_ended_helpers() {
    if (watching_ended_helpers_)
        return;
    watching_ended_helpers_ = true;
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    tavrel::folder_helper::when_ended_helpers_gone(
        [loop] { loop->dispatch([] { daemon_impl::instance()->remove_job_file_leftovers(); }); });
}

void daemon_impl::remove_job_file_leftovers() {
    // A helper that ended may still be in the call that makes the file: only once it is gone is what it
    // made all there is.
    if (folder_leftovers_.empty() || tavrel::folder_helper::ended_helpers_held())
        return;
    std::vector<folder_leftover> asked;
    asked.swap(folder_leftovers_);
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    for (const folder_leftover& leftover : asked) {
        tavrel::folder_helper::fields request = leftover.where.encode();
        request.push_back(std::to_string(leftover.most_bytes));
        // Unanswered (that helper ended too): kept for the next.
        const auto back = [loop, leftover](const tavrel::folder_helper::fields& answer) {
            if (!answer.empty())
                return;
            loop->dispatch([leftover] { daemon_impl::instance()->folder_leftovers_.push_back(leftover); });
        };
        if (!tavrel::folder_helper::call(leftover.where.folder, std::string(), folder_files::kinds::leftover,
                                         std::move(request), back))
            folder_leftovers_.push_back(leftover);
    }
}

std::string daemon_impl::job_file_leftovers_path() const {
    const std::size_t slash = database_path_.find_last_of('/');
    return slash == std::string::npos ? std::string() : database_path_.substr(0, slash) + "/folder-leftovers";
}

void daemon_impl::keep_job_file_leftovers_for_next_start() {
    for (const auto& [serial, run] : job_file_runs_)
        if (run->in_folder && run->step != job_file_step::clean)
            note_job_file_leftovers(*run, false);
    const std::string path = job_file_leftovers_path();
    if (folder_leftovers_.empty() || path.empty())
        return;
    const smart_ref<rivlet::json::value> kept = rivlet::json::make_array();
    std::size_t written = 0;
    for (const folder_leftover& leftover : folder_leftovers_) {
        // A share that holds thousands of calls at a stop: the first are kept, the rest said in the line.
        if (written + leftover.where.folder.size() + leftover.where.name.size() + 100 > max_leftovers_bytes)
            break;
        written += leftover.where.folder.size() + leftover.where.name.size() + 100;
        const smart_ref<rivlet::json::value> entry = rivlet::json::make_object();
        (*entry)["folder"]->assign(rivlet::json::value(leftover.where.folder));
        (*entry)["name"]->assign(rivlet::json::value(leftover.where.name));
        (*entry)["file-id"]->assign(rivlet::json::value(leftover.where.id.text()));
        (*entry)["bytes"]->assign(rivlet::json::value(static_cast<long long>(leftover.most_bytes)));
        kept->push_back(entry);
    }
    if (winapi::write_file_replacing(path, kept->to_string(), 0600) != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "unable to keep what failed jobs may leave in printers' folders in %s: %s",
               path.c_str(), std::strerror(errno));
    else
        RV_LOG(
            rivlet::log::warning,
            "what %zu failed job files may still leave in printers' folders is removed at the next start%s",
            kept->size(),
            kept->size() < folder_leftovers_.size()
                ? (" (" + std::to_string(folder_leftovers_.size() - kept->size()) + " more are not kept)")
                      .c_str()
                : "");
    folder_leftovers_.clear();
}

void daemon_impl::take_job_file_leftovers_of_earlier_run() {
    const std::string path = job_file_leftovers_path();
    std::ifstream file(path);
    if (path.empty() || !file)
        return;
    // The service's own file, bounded all the same as a reader of stored text is: the most a stop writes
    // (its text escaped at most twice as long).
    std::string text(2 * max_leftovers_bytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    file.close();
    winapi::delete_file(path);
    const auto parsed = rivlet::json::value::parse(text);
    if (!parsed)
        return;
    const smart_ref<rivlet::json::value> kept = *parsed;
    for (std::size_t i = 0; kept && i < kept->size(); ++i) {
        const smart_ref<rivlet::json::value> entry = kept->element(i);
        folder_leftover leftover;
        leftover.where.folder = (*entry)["folder"]->as_string();
        leftover.where.name = (*entry)["name"]->as_string();
        leftover.where.id = folder_files::file_id::parse((*entry)["file-id"]->as_string());
        leftover.most_bytes = static_cast<std::uintmax_t>((*entry)["bytes"]->as_integer());
        if (!leftover.where.folder.empty() && !leftover.where.name.empty())
            folder_leftovers_.push_back(leftover);
    }
    remove_job_file_leftovers();
}

// ---- the file once made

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
        const std::string why = answer.size() > 1 ? answer[1] : "the printers' folders cannot be reached";
        loop->dispatch([work, job_oid, handed, done, why] {
            if (!done)
                RV_LOG(rivlet::log::error, "unable to hand the file %s of job %lld to its account: %s",
                       rivlet::log_text(work->file()).c_str(), static_cast<long long>(job_oid), why.c_str());
            handed(done);
        });
    };
    tavrel::folder_helper::fields asked = work->reached().encode();
    asked.insert(asked.end(), {std::to_string(uid), std::to_string(gid)});
    if (!tavrel::folder_helper::call(work->folder(), work->peer, folder_files::kinds::hand, std::move(asked),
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
            // A helper that ended under the removal: the next one removes that very file.
            if (!answered) {
                folder_leftover leftover;
                leftover.where = hold->work->reached();
                leftover.where.work = 0;
                leftover.most_bytes = hold->work->state.bytes;
                daemon_impl& self = *daemon_impl::instance();
                self.folder_leftovers_.push_back(leftover);
                self.watch_for_ended_helpers();
                self.remove_job_file_leftovers();
            }
            if (then)
                then();
        });
    };
    if (!tavrel::folder_helper::call(work->folder(), work->peer, folder_files::kinds::remove,
                                     work->reached().encode(), back))
        back({});
}

void daemon_impl::release_held_file(std::int64_t job_oid) {
    job_file_holds_.erase(job_oid);
}

void daemon_impl::discard_job_file(std::int64_t job_oid) {
    job_file_bytes_.erase(job_oid);
    remove_held_file(job_oid, nullptr);
}

void daemon_impl::look_for_job_file(const smart_ref<tavrel::printer>& printer,
                                    const smart_ref<tavrel::printer::job>& job,
                                    std::function<void(bool there)> then) {
    const std::string folder = folder_of(*printer, spool_folder());
    const std::uint64_t serial = next_file_look_++;
    file_looks_[serial] = std::move(then);
    const auto held = job_file_holds_.find(job->oid);
    folder_files::reach where{0, folder, name_of(job->filename()),
                              folder_files::file_id::parse(job->file_id())};
    if (held != job_file_holds_.end())
        where = held->second->work->reached();
    const std::string path = job->filename();
    ask_for_job_file(serial, where, peer_key_of(*job));
    const smart_ref<daemon_impl> self(this);
    const std::uint32_t limit_seconds = folder_limit_seconds();
    rivlet::runloop::instance()->dispatch_after(1000ull * limit_seconds, [self, serial, folder, path,
                                                                          limit_seconds](void*) {
        if (self->file_looks_.count(serial) == 0)
            return;
        if (const std::int64_t silent_ms = helper_silent_ms(limit_seconds))
            RV_LOG(rivlet::log::warning,
                   "the process that makes the calls on printers' folders has not answered for %lld s: %s is "
                   "taken as not there",
                   static_cast<long long>(silent_ms / 1000), rivlet::log_text(path).c_str());
        else
            RV_LOG(rivlet::log::warning,
                   "the folder %s has not answered within %u s: %s is taken as not there", folder.c_str(),
                   limit_seconds, rivlet::log_text(path).c_str());
        self->file_look_back(serial, false);
    });
}

void daemon_impl::ask_for_job_file(std::uint64_t serial, const folder_files::reach& where,
                                   const std::string& peer_key) {
    rivlet::runloop* const target = rivlet::runloop::instance().get();
    // No answer at all (the folder helper ended, or none serves now): asked again, by where the file is
    // and which it is, until the look's limit.
    folder_files::reach walked = where;
    walked.work = 0;
    const auto again = [target, serial, walked, peer_key] {
        target->dispatch_after(retry_look_ms, [serial, walked, peer_key](void*) {
            const smart_ref<daemon_impl> self = daemon_impl::instance();
            if (self->file_looks_.count(serial) != 0)
                self->ask_for_job_file(serial, walked, peer_key);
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
    if (!tavrel::folder_helper::call(where.folder, peer_key, folder_files::kinds::look, where.encode(),
                                     std::move(look)))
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
