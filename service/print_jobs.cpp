// Print jobs in the daemon: the job file a spooled document is moved to, the print task's options,
// the completion that takes the states the task reports, and the end of the task.
#include "daemon.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

#include <filesystem>
#include <memory>
#include <system_error>

using rivlet::smart_ref;

namespace {

// The longest file name the file systems take, in bytes.
constexpr std::size_t max_file_name_bytes = 255;
// The last counter tried for a free file name, and the bytes its "(99)" adds.
constexpr int last_candidate = 99;
constexpr std::size_t max_counter_bytes = 4;
// What a job whose name leaves nothing is stored as.
const char* const unnamed_job_file = "untitled";

bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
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
        if (!tavrel::is_final_state(row->state()))
            row->set_state(state);
        row->set_native_id(native_job_id);
        row->save(false);
        job->set_state(row->state());
        job->set_native_id(native_job_id);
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
    const std::size_t limit = extension.size() + max_counter_bytes < max_file_name_bytes
                                  ? max_file_name_bytes - extension.size() - max_counter_bytes
                                  : 1;
    const std::string base = folder + "/" + job_file_base_name(job->name(), limit);

    std::string candidate = base + extension;
    bool free = !exists(candidate);
    for (int n = 2; !free && n <= last_candidate; ++n) {
        candidate = base + "(" + std::to_string(n) + ")" + extension;
        free = !exists(candidate);
    }
    if (!free) {
        RV_LOG(rivlet::log::error, "rename(%s, %s) failed", source_path.c_str(), candidate.c_str());
        return false;
    }

    const std::string previous = job->filename();
    job->set_filename(candidate);
    RV_LOG(rivlet::log::info, "setting job filename to '%s'", candidate.c_str());
    if (rename(source_path, candidate))
        return true;
    RV_LOG(rivlet::log::error, "rename(%s, %s) failed", source_path.c_str(), candidate.c_str());
    // A name taken meanwhile is another document: the job must not point at it.
    if (exists(source_path))
        job->set_filename(previous);
    return false;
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
    const bool remove_file = kind == tavrel::printer::spooler && !preflight;
    const smart_ref<daemon_impl> self(this);
    exec_print_task(arguments, user, password, interactive, job->filename(),
                    [self, job, tag, remove_file](int exit_code) {
                        // A task that was replaced leaves the file to the job's newer task.
                        const auto found = self->print_callbacks.find(job->oid);
                        const bool current =
                            found != self->print_callbacks.end() && entry_tag(found->second) == tag;
                        self->print_task_ended(job, tag, exit_code);
                        std::error_code ignored;
                        if (remove_file && current && !job->filename().empty())
                            std::filesystem::remove(job->filename(), ignored);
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
