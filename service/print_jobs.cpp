// Print jobs in the daemon: the job file a spooled document is moved to, the print task's options,
// the completion that takes the states the task reports, and the end of the task.
#include "daemon.h"
#include "job_queries.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

#include "winapi/files.h"
#include "winapi/spooler.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

using rivlet::smart_ref;

namespace {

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

// A job file held open from the start of its task: while it is held its identity cannot pass to
// another file, so the end of the task removes the file only when the name still shows it.
struct held_file {
    int descriptor = -1;
    explicit held_file(const std::string& path)
        : descriptor(path.empty() ? -1 : ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {}
    ~held_file() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;

    // Removes path when it is still the file that was held.
    void remove_if_same(const std::string& path) const {
        struct stat held {};
        struct stat named {};
        if (descriptor < 0 || ::fstat(descriptor, &held) != 0 || ::lstat(path.c_str(), &named) != 0)
            return;
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlink(path.c_str());
    }
};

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

// What one run of a job's print task has done so far; shared by the copies the map makes of its entry.
struct print_run {
    bool reported = false;    // the task's first report arrived
    bool cancel_sent = false; // the cancel task for its spooler job was started
};

// The account a job's tasks run as: the job's user when the job carries credentials, else the service's
// (both empty).
void task_account(daemon_impl& daemon, const tavrel::printer::job& job, std::string& user,
                  std::string& password) {
    user.clear();
    password.clear();
    if (job.username().empty() || job.password().empty())
        return;
    password = job.password();
    user = job.username().find('@') != std::string::npos ? job.username()
                                                         : daemon.qualify_user(job.username(), password);
}

// The entry of print_callbacks for one run of a job's print task.
struct print_entry {
    daemon_impl* daemon = nullptr; // owns the map the entry lives in
    smart_ref<tavrel::printer> printer;
    smart_ref<tavrel::printer::job> job;
    daemon_impl::print_completion completion;
    std::shared_ptr<print_run> run;

    void operator()(int state, int native_job_id) const {
        run->reported = true;
        const int stored_state = record_state(job, state, native_job_id);
        // Canceled before the task had handed the document to the spooler: its spooler job goes now.
        if (stored_state == tavrel::canceled && !tavrel::is_final_state(state))
            cancel_spooler_job();
        if (completion)
            completion(stored_state, native_job_id);
    }

    // Deletes the job's document from the spooler queue with the cancel task, once, as the account the
    // print task runs as; the print task then sees it go. Nothing while the spooler job is not known.
    void cancel_spooler_job() const {
        if (run->cancel_sent || job->native_id() <= 0 || printer->virtual_kind() != tavrel::printer::spooler)
            return;
        run->cancel_sent = true;
        std::string user;
        std::string password;
        task_account(*daemon, *job, user, password);
        const std::int64_t oid = job->oid;
        RV_LOG(rivlet::log::info, "canceling spooler job %d of job %lld", job->native_id(),
               static_cast<long long>(oid));
        daemon->exec(
            {"--cancel-job", "--dest", printer->name, "--native-id", std::to_string(job->native_id())}, user,
            password, false, [oid](int exit_code) {
                if (exit_code != 0)
                    RV_LOG(rivlet::log::error, "cancel task for job %lld failed: %d",
                           static_cast<long long>(oid), exit_code);
            });
    }

    // Stores a state of the task in the job's row and returns the state the row then holds. The row
    // may have moved on since the task started (a client canceled the job): a report never takes a
    // job out of a final state, and never writes the older copy over the row.
    static int record_state(const smart_ref<tavrel::printer::job>& job, int state, int native_job_id) {
        const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(job->oid);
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

bool daemon_impl::make_job_filename(const smart_ref<tavrel::printer>& printer,
                                    const smart_ref<tavrel::printer::job>& job,
                                    const std::string& source_path, const std::string& extension) {
    const std::string folder = printer->directory.empty() ? spool_folder() : printer->directory;
    const std::string previous = job->filename();

    // A rename cannot leave the file system: the document is first copied into the folder under a
    // hidden name and reaches the disk there, so its job name only ever shows a whole document.
    std::string staged = source_path;
    if (!same_file_system(source_path, folder)) {
        if (winapi::get_temp_file_name(folder, staging_prefix, staged) != winapi::ERROR_SUCCESS ||
            winapi::copy_file(source_path, staged) != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::error, "unable to copy %s into %s: %d", source_path.c_str(), folder.c_str(),
                   errno);
            if (staged != source_path)
                winapi::delete_file(staged);
            return false;
        }
    }

    std::map<std::size_t, std::string> bases; // by the room the suffix needs
    std::string candidate;
    bool moved = false;
    for (int attempt = 1; attempt <= last_counter + random_suffix_attempts; ++attempt) {
        const std::string suffix = name_suffix(attempt);
        const std::size_t room = std::max(max_counter_bytes, suffix.size());
        std::string& base = bases[room];
        if (base.empty()) {
            const std::size_t limit = extension.size() + room < max_file_name_bytes
                                          ? max_file_name_bytes - extension.size() - room
                                          : 1;
            base = folder + "/" + job_file_base_name(job->name(), limit);
        }
        candidate = base + suffix + extension;
        if (exists(candidate))
            continue;
        job->set_filename(candidate);
        if (rename(staged, candidate)) {
            moved = true;
            break;
        }
        // Taken between the look and the move: the next name. Anything else is a failure.
        if (!exists(staged) || !exists(candidate))
            break;
    }
    if (!moved) {
        RV_LOG(rivlet::log::error, "rename(%s, %s) failed", source_path.c_str(), candidate.c_str());
        // The job must not point at a name that is another document.
        job->set_filename(previous);
        if (staged != source_path)
            winapi::delete_file(staged);
        return false;
    }
    RV_LOG(rivlet::log::info, "setting job filename to '%s'", candidate.c_str());
    if (staged != source_path && winapi::delete_file(source_path) != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "DeleteFile('%s') failed: %d", source_path.c_str(), errno);
    return true;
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

    std::string user;
    std::string password;
    task_account(*this, *job, user, password);

    print_entry entry{this, printer, job, std::move(completion), std::make_shared<print_run>()};
    const void* tag = entry.run.get();
    print_callbacks[job->oid] = std::move(entry);

    // A spooler job's task may run as a job user, who cannot remove files from the spool folder: the
    // service removes the job file once the task has ended (the other destinations keep it).
    // The task itself may have removed it by then, and the next job of the same name taken the name:
    // only the file this task was given goes.
    const bool remove_file = kind == tavrel::printer::spooler && !preflight;
    const std::string job_file = job->filename();
    const std::shared_ptr<held_file> held = std::make_shared<held_file>(remove_file ? job_file : "");
    const smart_ref<daemon_impl> self(this);
    exec_print_task(
        arguments, user, password, interactive, job_file, [self, job, tag, held, job_file](int exit_code) {
            // A task that was replaced leaves the file to the job's newer task.
            const auto found = self->print_callbacks.find(job->oid);
            const bool current = found != self->print_callbacks.end() && entry_tag(found->second) == tag;
            self->print_task_ended(job, tag, exit_code);
            if (current)
                held->remove_if_same(job_file);
        });
}

void daemon_impl::print_task_ended(const smart_ref<tavrel::printer::job>& job, const void* tag,
                                   int exit_code) {
    const auto found = print_callbacks.find(job->oid);
    if (found == print_callbacks.end() || entry_tag(found->second) != tag)
        return;
    const print_entry* entry = found->second.target<print_entry>();
    const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(job->oid);
    const bool failed = exit_code != 0 && !tavrel::is_final_state(stored ? stored->state() : job->state());
    // The client would otherwise wait for a job that nobody prints any more.
    const bool silent = exit_code == 0 && !entry->run->reported;
    // A task that died leaves its document in the spooler queue: an aborted job must not print later.
    if (failed)
        entry->cancel_spooler_job();
    if (failed || silent) {
        if (silent)
            RV_LOG(rivlet::log::warning, "print task for job %lld ended without reporting",
                   static_cast<long long>(job->oid));
        // A copy: the caller's completion may start the job again, which replaces the entry.
        const print_completion call = found->second;
        call(tavrel::aborted, 0);
    }
    const auto still = print_callbacks.find(job->oid);
    if (still != print_callbacks.end() && entry_tag(still->second) == tag)
        print_callbacks.erase(still);
}

void daemon_impl::cancel_print(std::int64_t job_oid) {
    const auto found = print_callbacks.find(job_oid);
    if (found == print_callbacks.end())
        return;
    if (const print_entry* entry = found->second.target<print_entry>())
        entry->cancel_spooler_job();
}

void daemon_impl::exec_print_task(const std::vector<std::string>& arguments, const std::string& user,
                                  const std::string& password, bool interactive, const std::string&,
                                  std::function<void(int)> completion) {
    exec(arguments, user, password, interactive, std::move(completion));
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

} // namespace

void daemon_impl::settle_unfinished_jobs() {
    // Read the rows first: a save while the query still walks the table could meet it again.
    std::list<smart_ref<tavrel::printer::job>> jobs;
    for (tavrel::printer::job::cursor rows = tavrel::jobs::unfinished(); rows.get(); rows.next())
        jobs.push_back(rows.get());
    std::map<std::string, winapi::printer*> printers;
    for (const smart_ref<tavrel::printer::job>& row : jobs) {
        int state = tavrel::aborted;
        const smart_ref<tavrel::printer> target = tavrel::printer::find(row->printer_id());
        if (target && target->virtual_kind() == tavrel::printer::spooler && row->native_id() > 0) {
            state = spooler_outcome(target->name, row->native_id(), printers);
        } else if (target && target->virtual_kind() == tavrel::printer::keep_in_folder &&
                   !row->filename().empty() && exists(row->filename())) {
            // A job file gets its name only once the whole document is in it.
            state = tavrel::completed;
        }
        // A pending job's document went with the spool folder of the earlier run, like the others'.
        RV_LOG(rivlet::log::info, "job %lld of the earlier run ends %s", static_cast<long long>(row->oid),
               state == tavrel::completed ? "completed" : "aborted");
        row->set_state(state);
        if (row->end_time() == 0)
            row->set_end_time(static_cast<std::int64_t>(std::time(nullptr)));
        row->save(false);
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
